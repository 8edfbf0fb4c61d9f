// The application's command table: every name the page may call, with its
// parameters in extraction order and its handler.

#include "adoption/commands.hpp"
#include "adoption/cloud/calls.hpp"
#include "app/capabilities.hpp"
#include "app/dispatcher.hpp"
#include "cloud/auth_callback.hpp"
#include "cloud/devices.hpp"
#include "cloud/firmware.hpp"
#include "cloud/iot.hpp"
#include "cloud/library.hpp"
#include "cloud/monitoring.hpp"
#include "cloud/pick_upload.hpp"
#include "cloud/storage.hpp"
#include "device_service/connection.hpp"
#include "device_service/file_cache.hpp"
#include "device_service/registry.hpp"
#include "device_service/text_command.hpp"
#include "files/commands.hpp"
#include "firmware_flash/commands.hpp"
#include "lan_client/commands.hpp"
#include "lan_client/discovery.hpp"
#include "media_upload/commands.hpp"
#include "show_container/commands.hpp"
#include "sound/generate.hpp"
#include "v1_transport/protocol_reference.hpp"

#include <fmt/format.h>

namespace qorvi::app {

namespace {

using core::Outcome;
using core::Value;
using namespace param;

using StatusPeers = Page<std::vector<lan_client::StatusPeerArg>, &lan_client::read_status_peers, "status_peers">;
// Makes a page argument like the ones in param, but with a reader supplied by the LAN client. For
// status_peers("peers"), extraction looks up the member "peers" in the call's JSON object and
// hands it to read_status_peers, which gets a null pointer as the member when it is absent and so
// decides what that means. As the value type is not a std::optional, the parameter is listed for
// the page as required, with the kind "status_peers". The name is kept as a view, so pass a string
// literal or other text that outlives the table.
constexpr StatusPeers status_peers(std::string_view n) { return {n}; }
/// The device service (the `service` and `ble` parameters).
constexpr auto service() { return state<device_service::DeviceService>("the device service"); }
// Gives the same parameter as service(), down to the words of the rejection, so swapping one for
// the other in the table changes nothing at run time. A call to read_device_rssi with a valid
// peripheralId that arrives before the service is registered is answered with "read_device_rssi:
// the device service is not set up". Because that command lists its text argument first, a bad
// peripheralId would be reported instead of the missing service.
constexpr auto ble() { return service(); }
// Names a member of Services at compile time, from which Place also works out the type the handler
// must accept. Each call reads the member anew when its parameters are extracted and hands the
// handler a copy of what it holds then. Unlike service(), this extraction has no "not set up"
// rejection of its own, so a handler has to cope with whatever the member holds at that moment. It
// is supplied by the host and therefore does not appear among the arguments listed for the page.
constexpr auto serial_ports() { return place<&Services::serial_ports>(); }
/// The slot of the one media server.
constexpr auto media_server() { return state<media_upload::MediaServerState>("the media server"); }
/// The cloud, object-storage and sound origins with the client's trust.
constexpr auto cloud() { return place<&Services::cloud>(); }
/// The host's file dialogs.
constexpr auto dialogs() { return place<&Services::dialogs>(); }

/// The protocol reference needs nothing of the device service, but like the
/// device commands it is answered only once the service is set up.
Outcome<Value> ble_protocol_info(std::shared_ptr<device_service::DeviceService> /*service*/) {
    // The check for the service has already happened by the time this line runs: run_in_place
    // extracts service() first and returns its rejection without calling the handler. The unused
    // parameter must stay as long as the table entry lists service(), since std::apply passes one
    // argument for each listed parameter. Removing both would let the command answer before the
    // setup hook has run. As an in-place handler it returns its outcome directly and not as an
    // awaitable, so it must not wait for anything.
    return v1_transport::get_ble_protocol_info();
}

}  // namespace

// Parameters reach a handler by position, not by name. A wrong type fails to compile, but two
// swapped text() entries compile and deliver the values crossed: save_ble_cache_entry takes four
// texts in a row. Neighbouring commands differ too: cloud_list_diagnostics takes the limit before
// the access token, cloud_list_alerts after it. The order also decides which error the page sees,
// because extraction stops at the first failure. Use in_place for short handlers that return an
// outcome, as they hold up the calling thread, and task for those that return an awaitable.
// Nothing here checks for duplicate names.
std::vector<Command> application_commands() {
    return {
        // Application shell
        in_place("debug_log", &debug_log, text("message")),
        task("get_app_capabilities", &get_app_capabilities, service()),
        // Device message protocol
        in_place("get_ble_protocol_info", &ble_protocol_info, service()),
        // BLE device registry and scanning
        task("initialize_ble", &device_service::initialize_ble, service()),
        task("start_ble_scan", &device_service::start_ble_scan, service()),
        task("stop_ble_scan", &device_service::stop_ble_scan, service()),
        task("get_ble_scan_snapshot", &device_service::get_ble_scan_snapshot, service()),
        task("list_known_devices", &device_service::list_known_devices, service()),
        task("unmanage_ble_device", &device_service::unmanage_ble_device, text("deviceId"), service()),
        task("read_device_rssi", &device_service::read_device_rssi, text("peripheralId"), ble()),
        task("save_ble_cache_entry", &device_service::save_ble_cache_entry, text("deviceId"), text("key"), text("md5"),
             text("content"), app()),
        task("load_ble_file_cache", &device_service::load_ble_file_cache, text("deviceId"), app()),
        // Device adoption and secure channel
        task("adoption_scan", &adoption::adoption_scan, opt_u64("timeoutSecs"), service()),
        task("probe_device_auth", &adoption::probe_device_auth, text("peripheralId"), service()),
        task("adopt_v3", &adoption::adopt_v3, text("peripheralId"), text("peerLabel"), service()),
        task("unlock_v3", &adoption::unlock_v3, text("peripheralId"), service()),
        task("adoption_reset_device", &adoption::adoption_reset_device, text("peripheralId"), ble(), app()),
        task("adoption_get_claim_info", &adoption::adoption_get_claim_info, text("claimCode"),
             place<&Services::cloud>()),
        task("adoption_redeem_claim", &adoption::adoption_redeem_claim, text("claimCode"), text("label"),
             text("accessToken"), place<&Services::cloud>()),
        task("adoption_register_device", &adoption::adoption_register_device, text("serialNumber"),
             text("provisioningId"), text("model"), text("label"), text("accessToken"), place<&Services::cloud>()),
        task("adoption_get_iot_credentials_public", &adoption::adoption_get_iot_credentials_public, text("deviceId"),
             text("accessToken"), place<&Services::cloud>()),
        task("adoption_post_event", &adoption::adoption_post_event, text("event"), opt_text("deviceId"),
             text("accessToken"), place<&Services::cloud>()),
        // BLE device connection and commands
        task("connect_ble_device", &device_service::connect_ble_device, text("deviceId"), service()),
        task("send_ble_command", &device_service::send_ble_command, text("deviceId"), text("commandText"), service()),
        task("send_ble_command_quick", &device_service::send_ble_command_quick, text("deviceId"), text("commandText"),
             service()),
        task("read_ble_system", &device_service::read_ble_system, text("deviceId"), service()),
        task("ble_ota_begin_url", &device_service::ble_ota_begin_url, text("deviceId"), text("url"), text("variant"),
             text("sha256"), u64("size"), service()),
        task("ble_iot_start_provisioning", &device_service::ble_iot_start_provisioning, text("deviceId"), service()),
        task("ble_set_hardware_token", &device_service::ble_set_hardware_token, text("deviceId"), text("token"),
             service()),
        task("ble_provision_lan_key", &device_service::ble_provision_lan_key, text("deviceId"), opt_text("keyB64"),
             service()),
        task("ble_iot_clear_credentials", &device_service::ble_iot_clear_credentials, text("deviceId"), service()),
        // LAN client
        task("lan_provision", &lan_client::lan_provision, text("ip"), opt_u16("port"), json("fields")),
        task("lan_status_listen", &lan_client::lan_status_listen, app(), status_peers("peers"),
             place<&Services::lan>()),
        task("lan_live_output", &lan_client::lan_live_output, text("ip"), opt_u16("udpPort"), text("keyB64"),
             text("output"), boolean("state")),
        task("lan_write_file_staged", &lan_client::lan_write_file_staged, text("ip"), opt_u16("tcpPort"),
             text("keyB64"), text("file"), text("content")),
        task("lan_send_command", &lan_client::lan_send_command, text("ip"), opt_u16("tcpPort"), text("keyB64"),
             opt_text("id"), text("command"), opt_json("args")),
        task("lan_discover", &lan_client::lan_discover, opt_u64("timeoutMs"), opt_text("expectSerial"), blocking_pool(),
             place<&Services::lan>()),
        // Cloud service client and sign-in
        task("cloud_submit_diagnostic", &cloud::cloud_submit_diagnostic, text("deviceId"), text("payloadJson"),
             text("accessToken"), cloud()),
        task("cloud_list_diagnostics", &cloud::cloud_list_diagnostics, text("deviceId"), opt_u32("limit"),
             text("accessToken"), cloud()),
        task("cloud_get_diagnostic", &cloud::cloud_get_diagnostic, text("deviceId"), text("diagnosticId"),
             text("accessToken"), cloud()),
        task("cloud_get_alert_config", &cloud::cloud_get_alert_config, text("deviceId"), text("accessToken"), cloud()),
        task("cloud_update_alert_config", &cloud::cloud_update_alert_config, text("deviceId"), text("accessToken"),
             opt_boolean("alertEnabled"), opt_text("alertEmail"), opt_json("thresholds"), cloud()),
        task("cloud_list_alerts", &cloud::cloud_list_alerts, text("deviceId"), text("accessToken"), opt_u32("limit"),
             cloud()),
        task("cloud_get_alert", &cloud::cloud_get_alert, text("deviceId"), text("alertId"), text("accessToken"),
             cloud()),
        task("cloud_provision_iot_credentials", &cloud::cloud_provision_iot_credentials, text("deviceId"),
             text("accessToken"), cloud()),
        task("cloud_get_device_shadow", &cloud::cloud_get_device_shadow, text("deviceId"), text("accessToken"),
             cloud()),
        task("cloud_update_device_shadow", &cloud::cloud_update_device_shadow, text("deviceId"), text("accessToken"),
             json("desired"), cloud()),
        task("cloud_list_library", &cloud::cloud_list_library, text("accessToken"), opt_text("itemType"), cloud()),
        task("cloud_get_library_download_url", &cloud::cloud_get_library_download_url, text("itemId"),
             text("accessToken"), cloud()),
        task("cloud_get_firmware_latest", &cloud::cloud_get_firmware_latest, text("variant"), cloud()),
        task("cloud_iot_deprovision", &cloud::cloud_iot_deprovision, text("deviceId"), text("accessToken"), cloud()),
        task("cloud_iot_status", &cloud::cloud_iot_status, text("deviceId"), text("accessToken"), cloud()),
        task("cloud_device_command_send", &cloud::cloud_device_command_send, text("deviceId"), text("command"),
             json("args"), text("accessToken"), cloud()),
        task("cloud_device_command_status", &cloud::cloud_device_command_status, text("deviceId"), text("commandId"),
             text("accessToken"), cloud()),
        task("cloud_device_command_list", &cloud::cloud_device_command_list, text("deviceId"), text("accessToken"),
             cloud()),
        task("cloud_iot_live_control_grant", &cloud::cloud_iot_live_control_grant, text("identityId"),
             text("accessToken"), cloud()),
        task("cloud_pick_and_upload_mp3", &cloud::cloud_pick_and_upload_mp3, text("accessToken"), dialogs(),
             blocking_pool(), cloud()),
        task("cloud_upload_file_from_path", &cloud::cloud_upload_file_from_path, text("filePath"), text("s3Key"),
             text("accessToken"), blocking_pool(), cloud()),
        task("cloud_list_files", &cloud::cloud_list_files, text("prefix"), text("accessToken"), cloud()),
        task("cloud_get_upload_url", &cloud::cloud_get_upload_url, text("path"), text("contentType"),
             text("accessToken"), cloud()),
        task("cloud_get_download_url", &cloud::cloud_get_download_url, text("key"), text("accessToken"), cloud()),
        task("cloud_devices_claim_code", &cloud::cloud_devices_claim_code, text("accessToken"), cloud()),
        task("cloud_hardware_list_tokens", &cloud::cloud_hardware_list_tokens, text("accessToken"), cloud()),
        task("cloud_hardware_create_token", &cloud::cloud_hardware_create_token, text("label"), text("accessToken"),
             cloud()),
        task("cloud_hardware_revoke_token", &cloud::cloud_hardware_revoke_token, text("tokenId"), text("accessToken"),
             cloud()),
        task("cloud_register_device", &cloud::cloud_register_device, text("label"), text("controllerJson"),
             text("systemJson"), text("accessToken"), cloud()),
        task("cloud_list_devices", &cloud::cloud_list_devices, text("accessToken"), cloud()),
        task("cloud_delete_device", &cloud::cloud_delete_device, text("deviceId"), text("accessToken"), cloud()),
        task("cloud_get_device", &cloud::cloud_get_device, text("deviceId"), text("accessToken"), cloud()),
        task("cloud_get_device_lan_key", &cloud::cloud_get_device_lan_key, text("deviceId"), text("accessToken"),
             cloud()),
        task("fetch_mp3_list", &cloud::fetch_mp3_list, cloud()),
        task("wait_for_cloud_auth_callback", &cloud::wait_for_cloud_auth_callback, u16("port"), u64("timeoutMs")),
        // Files, media and sound generation
        task("pick_media_file", &media_upload::pick_media_file, dialogs(), blocking_pool()),
        task("media_upload_start", &media_upload::media_upload_start, text("path"), text("deviceIp"), media_server(),
             blocking_pool()),
        in_place("media_upload_status", &media_upload::media_upload_status, media_server()),
        in_place("media_upload_stop", &media_upload::media_upload_stop, media_server()),
        task("save_show_container_to_disk", &show_container::save_show_container_to_disk, text("defaultName"),
             text("contents"), dialogs()),
        task("open_show_file_from_disk", &show_container::open_show_file_from_disk, opt_text("title"), dialogs()),
        task("save_file_to_disk", &files::save_file_to_disk, text("defaultName"), text("contents"), dialogs()),
        task("cloud_download_file_to_disk", &files::cloud_download_file_to_disk, text("downloadUrl"),
             text("defaultName"), cloud(), dialogs(), blocking_pool()),
        task("cloud_download_firmware_to_disk", &files::cloud_download_firmware_to_disk, text("downloadUrl"),
             text("defaultName"), cloud(), dialogs(), blocking_pool()),
        task("elevenlabs_generate_sound", &sound::elevenlabs_generate_sound, app(), text("prompt"),
             opt_f32("durationSeconds"), blocking_pool(), cloud()),
        // USB firmware flashing
        in_place("usb_list_ports", &firmware_flash::usb_list_ports, serial_ports()),
        in_place("usb_bundled_firmware", &firmware_flash::usb_bundled_firmware, app()),
        task("usb_read_serial", &firmware_flash::usb_read_serial, text("port"), serial_ports(), blocking_pool()),
        task("usb_read_fw_info", &firmware_flash::usb_read_fw_info, text("port"), serial_ports(), blocking_pool()),
        task("usb_flash_firmware", &firmware_flash::usb_flash_firmware, app(), text("port"), text("variant"),
             serial_ports(), blocking_pool()),
    };
}

}  // namespace qorvi::app
