/*
 * Turns command-line options into a running back end without a window. read_backend_option is
 * called once per argument and fills a BackendOptions, loading the fleet and dialog files as it
 * goes, so a bad file is reported before anything starts. The BackendHost constructor then lays
 * the given options over the services' defaults. After that, setup() runs the setup hook and
 * call() hands page calls to the shared dispatcher.
 */
#include "backend_host.hpp"

#include "app/setup.hpp"
#include "core/paths.hpp"
#include "platform/ble/bluez/central.hpp"
#include "sim/dialogs/scripted_dialogs.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>

namespace qorvi::tools {

namespace {
/// "ADDR:PORT", split at the last colon.
std::optional<lan_client::UdpPlace> udp_place(const std::string& text) {
    // The last colon counts, so an address may hold colons itself: "::1:5353" gives "::1" and
    // 5353.
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return std::nullopt;
    std::uint16_t port = 0;
    const char* first = text.data() + colon + 1;
    const char* last = text.data() + text.size();
    auto [end, ec] = std::from_chars(first, last, port);
    // The whole rest must be a number that fits 16 bits: "5353x" stops early, 65536 is out of
    // range, and both are refused. Port 0 passes.
    if (ec != std::errc{} || end != last || first == last) return std::nullopt;
    return lan_client::UdpPlace{text.substr(0, colon), port};
}
}  // namespace

OptionRead read_backend_option(const std::vector<std::string>& args, std::size_t& i, BackendOptions& options,
                               std::string& error) {
    const std::string& flag = args[i];
    if (flag != "--data-dir" && flag != "--sim" && flag != "--ble" && flag != "--lan-status-listen" &&
        flag != "--mdns-target" && flag != "--sysfs-root" && flag != "--dev-dir" && flag != "--resource-dir" &&
        flag != "--origin" && flag != "--ca-file" && flag != "--dialogs") {
        // Neither `i` nor `error` has been touched here, so the caller can try the same argument
        // against its own options.
        return OptionRead::not_mine;
    }
    if (i + 1 >= args.size()) {
        error = fmt::format("{} takes a value", flag);
        return OptionRead::bad;
    }
    // Leaves `i` on the value, not past it; the caller's loop increment steps to the next option.
    const std::string& value = args[++i];
    if (flag == "--lan-status-listen" || flag == "--mdns-target") {
        auto place = udp_place(value);
        if (!place) {
            error = fmt::format("{} takes ADDR:PORT, not {}", flag, value);
            return OptionRead::bad;
        }
        (flag == "--mdns-target" ? options.mdns_target : options.lan_status_listen) = std::move(*place);
        return OptionRead::read;
    }
    if (flag == "--origin") {
        const auto eq = value.find('=');
        // The services don't exist yet, so the pair is tried on throwaway settings; the
        // constructor applies it to the real ones.
        cloud::Settings probe;
        if (eq == std::string::npos || !cloud::set_origin(probe, value.substr(0, eq), value.substr(eq + 1))) {
            error = fmt::format("--origin takes cloud=URL, storage=URL or sound=URL, not {}", value);
            return OptionRead::bad;
        }
        // Cut at the first '=', so the URL may contain more of them.
        options.origins.emplace_back(value.substr(0, eq), value.substr(eq + 1));
        return OptionRead::read;
    }
    if (flag == "--dialogs") {
        auto answers = sim::ScriptedDialogs::load(value);
        if (!answers) {
            error = answers.error();
            return OptionRead::bad;
        }
        options.dialogs = std::move(*answers);
        return OptionRead::read;
    }
    if (flag == "--ca-file") {
        options.ca_file = value;
        return OptionRead::read;
    }
    if (flag == "--ble") {
        if (value != "system") {
            error = fmt::format("--ble takes system, not {}", value);
            return OptionRead::bad;
        }
        options.system_ble = true;
    }
    // Tested after --ble has set its flag and before --sim loads its file, so the clash is caught
    // in either order.
    if ((flag == "--ble" && options.fleet) || (flag == "--sim" && options.system_ble)) {
        error = "--sim and --ble system exclude each other";
        return OptionRead::bad;
    }
    if (flag == "--ble") return OptionRead::read;
    if (flag == "--sim") {
        auto fleet = sim::Fleet::load(value);
        if (!fleet) {
            error = fleet.error();
            return OptionRead::bad;
        }
        options.fleet = std::move(*fleet);
        return OptionRead::read;
    }
    if (flag == "--sysfs-root") {
        options.sysfs_root = value;
    } else if (flag == "--dev-dir") {
        options.dev_dir = value;
    } else if (flag == "--resource-dir") {
        options.resource_dir = value;
    } else {
        // Only --data-dir is left here. A flag added to the list at the top without a branch of
        // its own would overwrite the data directory.
        options.data_dir = value;
    }
    return OptionRead::read;
}

namespace {
core::AppHandle::DirResolver data_dir_of(const BackendOptions& options) {
    // The resolver holds its own copy of the path, so it does not depend on `options` staying
    // alive.
    if (options.data_dir) return [dir = *options.data_dir] { return dir; };
    return &core::app_data_dir;
}
core::AppHandle::DirResolver resource_dir_of(const BackendOptions& options) {
    const std::filesystem::path dir = options.resource_dir ? *options.resource_dir : app::build::kResourceDir;
    return [dir] { return std::optional<std::filesystem::path>(dir); };
}
}  // namespace

BackendHost::BackendHost(const BackendOptions& options, std::shared_ptr<core::EventSink> events)
    : services_{*runtime_, state_, core::AppHandle(std::move(events), data_dir_of(options), resource_dir_of(options))},
      dispatcher_(app::Dispatcher::standard()) {
    if (options.fleet) services_.central = options.fleet->central();
    if (options.system_ble) services_.central = ble::bluez::system_central();
    if (options.lan_status_listen) services_.lan.status_listen = *options.lan_status_listen;
    if (options.mdns_target) services_.lan.mdns_target = *options.mdns_target;
    if (options.sysfs_root) services_.serial_ports.places.sysfs_root = *options.sysfs_root;
    if (options.dev_dir) services_.serial_ports.places.dev_dir = *options.dev_dir;
    // Pairs are applied in command-line order, after the services have been built with their
    // defaults.
    for (const auto& [name, url] : options.origins) cloud::set_origin(services_.cloud, name, url);
    if (options.ca_file) services_.cloud.trust.extra_ca = *options.ca_file;
    // A host without a window shows its dialogs to a script.
    services_.dialogs = std::make_shared<sim::ScriptedDialogs>(options.dialogs, options.dialog_shown);
}

// Members are destroyed in reverse order of declaration, so without this reset the runtime would
// go last, after the services and state its tasks use.
BackendHost::~BackendHost() { runtime_.reset(); }

void BackendHost::setup() {
    if (auto ok = app::setup_hook(services_); !ok) {
        std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n", ok.error().c_str());
        // _Exit runs no destructors and need not flush open streams, so buffered output is written
        // out first.
        std::fflush(nullptr);
        std::_Exit(101);
    }
}

void BackendHost::call(std::string_view name, core::Value args, app::Reply reply) {
    app::call_command(dispatcher_, services_, name, std::move(args), std::move(reply));
}

}  // namespace qorvi::tools
