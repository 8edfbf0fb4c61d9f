/*
 * Checks the commands for a device's IoT credentials, shadow, connection status and remote
 * commands, and the grant for live control. Replies with a fixed shape are reduced to their known
 * members or filled up with null, while free-form ones are passed on as whatever JSON they hold,
 * with keys sorted. Refusals come in two forms: the grant and the sending of a command add the
 * reply's body to the error, and the other refusals tested here give the status alone. As in the
 * device tests, the rows go through run() in order against one server.
 */
#include "command_table.hpp"

#include <fmt/format.h>

namespace qorvi::cloud::test {
namespace {

// Has its members in a different order from the answer and one that doesn't belong, so the tests
// show that the back end picks out what it knows.
constexpr const char* kCredentials =
    R"({"port":8883,"endpoint":"e.example","ca_cert_pem":"CA","private_key_pem":"KEY","certificate_pem":"CERT",)"
    R"("certificate_id":"c1","thing_name":"t1","extra":true})";
// The seven known members; "extra" must be gone.
constexpr const char* kCredentialsAnswer =
    R"({"thing_name":"t1","certificate_id":"c1","certificate_pem":"CERT","private_key_pem":"KEY",)"
    R"("ca_cert_pem":"CA","endpoint":"e.example","port":8883})";

// What the page shows for a history whose answer could not be read.
constexpr const char* kCommandsUnreadable = "Could not read the device's command history from the cloud.";

class IotTest : public CloudCommandTest {};

// A 404 on deprovisioning counts as done, since nothing is left to remove, but a 500 is an error.
// In a shadow, a part that is missing and one that is null both reach the page as null. When
// desired is updated, its value keeps its type: null is sent as null, and a text that happens to
// hold JSON stays a text and isn't parsed. Provisioning needs all of its fields, so a reply
// without the private key is a decoding error and not a partial answer.
TEST_F(IotTest, CredentialsShadowStatusAndGrant) {
    // Valid JSON, 300 arrays deep. The status command accepts arrays and bare numbers alike, so
    // only the depth can make it refuse this reply.
    auto deep = std::string(300, '[') + std::string(300, ']');
    // Port 65536 is one more than 16 bits can hold, so it must be refused and not wrap round to 0.
    // Where a reply repeats a key, the last value wins: "a":2,"a":3 gives 3. The grant's identity
    // must not appear in the target, and its slash and blank go into the body unencoded. When a
    // refused grant has an empty body, the error keeps the colon and blank with nothing after
    // them.
    run({
        {"all seven fields, the private key included",
         "cloud_provision_iot_credentials",
         R"({"deviceId":"a/b c"})",
         "POST",
         "/api/devices/a%2Fb%20c/iot-credentials",
         Reply::json(200, kCredentials),
         "",
         ok(kCredentialsAnswer),
         {{"Content-Type", std::nullopt}}},
        {"no private key", "cloud_provision_iot_credentials", R"({"deviceId":"d"})", "POST",
         "/api/devices/d/iot-credentials",
         Reply::json(200, R"({"thing_name":"t","certificate_id":"c","certificate_pem":"p","ca_cert_pem":"a",)"
                          R"("endpoint":"e","port":1})"),
         "", err(kDecode)},
        {"a port beyond 16 bits", "cloud_provision_iot_credentials", R"({"deviceId":"e"})", "POST",
         "/api/devices/e/iot-credentials",
         Reply::json(200, R"({"thing_name":"t","certificate_id":"c","certificate_pem":"p","private_key_pem":"k",)"
                          R"("ca_cert_pem":"a","endpoint":"e","port":65536})"),
         "", err(kDecode)},
        {"a shadow with only reported", "cloud_get_device_shadow", R"({"deviceId":"d"})", "GET",
         "/api/devices/d/config", Reply::json(200, R"({"reported":{"b":2,"a":1}})"), "",
         ok(R"({"reported":{"a":1,"b":2},"desired":null})")},
        {"an empty shadow", "cloud_get_device_shadow", R"({"deviceId":"e"})", "GET", "/api/devices/e/config",
         Reply::json(200, "{}"), "", ok(R"({"reported":null,"desired":null})")},
        {"desired null is sent", "cloud_update_device_shadow", R"({"deviceId":"d","desired":null})", "PUT",
         "/api/devices/d/config", Reply::json(200, R"({"desired":null})"), R"({"desired":null})",
         ok(R"({"reported":null,"desired":null})")},
        {"a JSON text stays a text", "cloud_update_device_shadow", R"({"deviceId":"d","desired":"{\"a\":1}"})", "PUT",
         "/api/devices/d/config", Reply::json(200, R"({"desired":"{\"a\":1}"})"), R"({"desired":"{\"a\":1}"})",
         ok(R"({"reported":null,"desired":"{\"a\":1}"})")},
        {"an object out of order is sorted", "cloud_update_device_shadow",
         R"({"deviceId":"d","desired":{"z":{"y":1,"x":2},"a":[3]}})", "PUT", "/api/devices/d/config",
         Reply::json(200, "{}"), R"({"desired":{"a":[3],"z":{"x":2,"y":1}}})",
         ok(R"({"reported":null,"desired":null})")},
        {"deprovision answered 404", "cloud_iot_deprovision", R"({"deviceId":"a/b"})", "DELETE",
         "/api/devices/a%2Fb/iot", Reply::json(404, "{}"), "", ok("null")},
        {"deprovision answered 204", "cloud_iot_deprovision", R"({"deviceId":"d"})", "DELETE", "/api/devices/d/iot",
         Reply{.status = 204}, "", ok("null")},
        {"deprovision answered 200 with a body that is not JSON", "cloud_iot_deprovision", R"({"deviceId":"e"})",
         "DELETE", "/api/devices/e/iot", Reply::json(200, "not json"), "", ok("null")},
        {"deprovision answered 500", "cloud_iot_deprovision", R"({"deviceId":"f"})", "DELETE", "/api/devices/f/iot",
         Reply::json(500, "{}"), "", err("HTTP 500 Internal Server Error")},
        {"status as an array", "cloud_iot_status", R"({"deviceId":"d"})", "GET", "/api/devices/d/iot-status",
         Reply::json(200, R"([{"b":1,"a":2,"a":3}])"), "", ok(R"([{"a":3,"b":1}])")},
        {"status as a bare number", "cloud_iot_status", R"({"deviceId":"e"})", "GET", "/api/devices/e/iot-status",
         Reply::json(200, "12.5"), "", ok("12.5")},
        {"status with an empty body", "cloud_iot_status", R"({"deviceId":"f"})", "GET", "/api/devices/f/iot-status",
         Reply::json(200, ""), "", err(kDecode)},
        {"status nested too deep", "cloud_iot_status", R"({"deviceId":"g"})", "GET", "/api/devices/g/iot-status",
         Reply::json(200, deep), "", err(kDecode)},
        {"grant: the identity only in the body", "cloud_iot_live_control_grant", R"({"identityId":"eu:a/b c"})", "POST",
         "/api/iot/live-control", Reply::json(200, R"({"ok":true})"), R"({"identity_id":"eu:a/b c"})",
         ok(R"({"ok":true})")},
        {"grant refused with a body", "cloud_iot_live_control_grant", R"({"identityId":"i"})", "POST",
         "/api/iot/live-control", Reply::json(403, "denied"), R"({"identity_id":"i"})",
         err("HTTP 403 Forbidden: denied")},
        {"grant refused with an empty body", "cloud_iot_live_control_grant", R"({"identityId":"j"})", "POST",
         "/api/iot/live-control", Reply::json(403, ""), R"({"identity_id":"j"})", err("HTTP 403 Forbidden: ")},
    });
}

// Sending takes args of any JSON type and keeps the order of arrays, while the keys of objects
// inside them are sorted: {"state":"on","output":1} goes out with output first. The reply may also
// be any JSON, even null, but an empty body is a decoding error. The history has two kinds of
// failure: a refused request shows its status, and a 200 that can't be read shows the text made
// for the page.
TEST_F(IotTest, RemoteCommands) {
    // Device and command ids are encoded separately, so "a/b" and "c d" give a%2Fb/commands/c%20d,
    // with only the slashes of the route left bare. The two 409 rows differ on purpose: sending
    // shows the reason from the body, while asking for a status leaves the body out.
    run({
        {"args null is sent as null", "cloud_device_command_send",
         R"({"deviceId":"d","command":"request_telemetry","args":null})", "POST", "/api/devices/d/commands",
         Reply::json(201, R"({"status":"queued","command_id":"c1"})"), R"({"args":null,"command":"request_telemetry"})",
         ok(R"({"command_id":"c1","status":"queued"})")},
        {"args an empty object", "cloud_device_command_send", R"({"deviceId":"a/b c","command":"x","args":{}})", "POST",
         "/api/devices/a%2Fb%20c/commands", Reply::json(200, "null"), R"({"args":{},"command":"x"})", ok("null")},
        {"args an array, unchanged", "cloud_device_command_send",
         R"({"deviceId":"d","command":"set_output","args":[{"state":"on","output":1},"s",2]})", "POST",
         "/api/devices/d/commands", Reply::json(200, "[]"),
         R"({"args":[{"output":1,"state":"on"},"s",2],"command":"set_output"})", ok("[]")},
        {"send refused: the body shows", "cloud_device_command_send", R"({"deviceId":"e","command":"x","args":1})",
         "POST", "/api/devices/e/commands", Reply::json(409, R"({"error":"not provisioned"})"),
         R"({"args":1,"command":"x"})", err(R"(HTTP 409 Conflict: {"error":"not provisioned"})")},
        {"send answered with an empty body", "cloud_device_command_send", R"({"deviceId":"f","command":"x","args":1})",
         "POST", "/api/devices/f/commands", Reply::json(200, ""), R"({"args":1,"command":"x"})", err(kDecode)},
        {"status of one command, every member passed on", "cloud_device_command_status",
         R"({"deviceId":"a/b","commandId":"c d"})", "GET", "/api/devices/a%2Fb/commands/c%20d",
         Reply::json(200, R"({"status":"acked","ack_status":"ok","data":"AQI=","data_encoding":"base64","zz":1})"), "",
         ok(R"({"ack_status":"ok","data":"AQI=","data_encoding":"base64","status":"acked","zz":1})")},
        {"status refused: the status alone", "cloud_device_command_status", R"({"deviceId":"d","commandId":"c"})",
         "GET", "/api/devices/d/commands/c", Reply::json(409, "body"), "", err("HTTP 409 Conflict")},
        {"the history", "cloud_device_command_list", R"({"deviceId":"d"})", "GET", "/api/devices/d/commands",
         Reply::json(200, R"({"next":null,"commands":[{"command_id":"c1"}]})"), "",
         ok(R"({"commands":[{"command_id":"c1"}],"next":null})")},
        {"the history refused", "cloud_device_command_list", R"({"deviceId":"e"})", "GET", "/api/devices/e/commands",
         Reply::json(404, "body"), "", err("HTTP 404 Not Found")},
        {"a history that is not JSON", "cloud_device_command_list", R"({"deviceId":"f"})", "GET",
         "/api/devices/f/commands", Reply::json(200, "<html>"), "", err(kCommandsUnreadable)},
        {"a history that breaks off", "cloud_device_command_list", R"({"deviceId":"g"})", "GET",
         "/api/devices/g/commands", Reply{.body = R"({"commands":[)", .fault = Reply::Fault::short_body}, "",
         err(kCommandsUnreadable)},
    });
    // Leaving args out is an error, unlike giving null, which the first row sends as it is. This
    // stands outside the table because a row needs the exact error text, and here only the
    // presence of an error is checked.
    EXPECT_TRUE(call("cloud_device_command_send", R"({"deviceId":"d","command":"x"})").err.has_value());
}

}  // namespace
}  // namespace qorvi::cloud::test
