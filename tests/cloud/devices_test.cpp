/*
 * Checks the commands that register, list, read and delete an account's devices, fetch a claim
 * code or a LAN key, and manage hardware tokens. The tests hand rows to run(), which sets the
 * row's route, makes the call and compares the answer before it looks at the request. A list that
 * can't be read ends in a text made for the page, while a single record that can't be read ends in
 * the plain decoding error. Rows of a test share one server and often one target, so a row depends
 * on its own reply being the one in force when its call goes out.
 */
#include "command_table.hpp"

#include <fmt/format.h>

namespace qorvi::cloud::test {
namespace {

// Leaves out updated_at, so that the tests can tell whether the back end fills it in.
constexpr const char* kDevice =
    R"({"device_id":"d1","label":"L","model":"M","serial_number":"S","firmware":"1.0","controller_name":"C",)"
    R"("registered_at":5})";
// The page gets an explicit null for the member the cloud left out, not a record with a missing
// key.
constexpr const char* kDeviceAnswer =
    R"({"device_id":"d1","label":"L","model":"M","serial_number":"S","firmware":"1.0","controller_name":"C",)"
    R"("registered_at":5,"updated_at":null})";

// Builds balanced brackets: nested(3) is [[[]]]. The text is valid JSON, so when a reply holding
// it is refused, the depth is the reason. The depth must not be negative, since it is converted to
// an unsigned length.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// What the page shows for a list whose answer could not be read.
constexpr const char* kDevicesUnreadable = "Could not read the account's device list from the cloud.";
// The same text covers a missing tokens key, a member of the wrong type, a member left out and a
// body cut short.
constexpr const char* kTokensUnreadable = "Could not read the account's hardware token list from the cloud.";

// GoogleTest builds a new fixture object for each test, so the request totals checked below count
// only that test's own calls.
class DevicesTest : public CloudCommandTest {};

// The page passes controller and system as JSON texts, and the request must carry them as values:
// the text "\t7\r\n" becomes the number 7, and keys are sorted at each depth, which makes the body
// bytes predictable. The status is judged before the body. A 409 counts as an answer to be read,
// so with a record it succeeds and with an empty body it is a decoding error, not an HTTP error. A
// 400 is refused even though its body is a complete record.
TEST_F(DevicesTest, Registration) {
    run({
        {"keys b before a, spacing dropped, an empty label", "cloud_register_device",
         R"({"label":"","controllerJson":" {\"b\":1, \"a\":{\"d\":2,\"c\":3}} \n","systemJson":"\t7\r\n"})", "POST",
         "/api/devices", Reply::json(200, kDevice), R"({"controller":{"a":{"c":3,"d":2},"b":1},"label":"","system":7})",
         ok(kDeviceAnswer)},
        {"null controller, an array system", "cloud_register_device",
         R"({"label":"Lab","controllerJson":"null","systemJson":"[1, \"x\"]"})", "POST", "/api/devices",
         Reply::json(201, kDevice), R"({"controller":null,"label":"Lab","system":[1,"x"]})", ok(kDeviceAnswer)},
        {"409 with a record is the record", "cloud_register_device",
         R"({"label":"A","controllerJson":"{}","systemJson":"{}"})", "POST", "/api/devices",
         Reply::json(409, kDevice, "Conflict"), R"({"controller":{},"label":"A","system":{}})", ok(kDeviceAnswer)},
        {"409 with an empty body", "cloud_register_device", R"({"label":"B","controllerJson":"{}","systemJson":"{}"})",
         "POST", "/api/devices", Reply::json(409, ""), R"({"controller":{},"label":"B","system":{}})", err(kDecode)},
        {"400", "cloud_register_device", R"({"label":"C","controllerJson":"{}","systemJson":"{}"})", "POST",
         "/api/devices", Reply::json(400, kDevice), R"({"controller":{},"label":"C","system":{}})",
         err("HTTP 400 Bad Request")},
    });
}

// The controller text is parsed first, then the system text, and a failure in either ends the
// command before a request is made. No route is set here, because no call may get that far.
TEST_F(DevicesTest, RegistrationTextsAreParsedBeforeAnythingIsSent) {
    // In the first case both texts are broken, and the error must name the controller, which pins
    // the order. The third shows that an empty text is an error and isn't taken as null. The
    // expected tail comes from the parser itself, so a change in its wording needs no edit here.
    const struct {
        const char* controller;
        const char* system;
        std::string want;
    } cases[] = {
        {"{", "x", "Invalid controller JSON: " + core::parse_json_reporting("{").error()},
        {"{} x", "{}", "Invalid controller JSON: " + core::parse_json_reporting("{} x").error()},
        {"", "{}", "Invalid controller JSON: " + core::parse_json_reporting("").error()},
        {"{}", R"({"a":)", "Invalid system JSON: " + core::parse_json_reporting(R"({"a":)").error()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.controller);
        // Checks the expected text itself: it is built from the parser's own message, so the
        // comparison below would still pass if that message lost its position.
        EXPECT_TRUE(c.want.find("line 1, column") != std::string::npos) << c.want;
        // Goes to the back end directly, without call(), so the token has to be given by hand. In
        // return the broken texts are passed as plain strings and need no second layer of JSON
        // escaping.
        EXPECT_EQ(
            backend.call(
                "cloud_register_device",
                {{"label", "L"}, {"controllerJson", c.controller}, {"systemJson", c.system}, {"accessToken", kToken}}),
            err(c.want));
    }
    // One check after the loop is enough, since the log covers all the cases of this test.
    EXPECT_EQ(server.requests().size(), 0u);
}

// The empty string as the row's body demands that a request arrives and carries nothing; nullopt
// would demand that none arrives.
TEST_F(DevicesTest, ClaimCodeIsAPostWithALengthOfZeroAndNoContentType) {
    run({{"claim code",
          "cloud_devices_claim_code",
          "{}",
          "POST",
          "/api/devices/tokens",
          Reply::json(200, R"({"claim_code":"QX-7","expires_in_days":3})"),
          "",
          ok(R"({"claim_code":"QX-7","expires_at":null,"expires_in_days":3})"),
          {{"Content-Type", std::nullopt}, {"Content-Length", "0"}}}});
    // The row compares only a header's value, so a repeated header needs a count of its own.
    EXPECT_EQ(server.requests().back().count("Content-Length"), 1u);
    EXPECT_EQ(server.requests().back().count("Transfer-Encoding"), 0u);
}

// An id is encoded as one path segment: "a/b c" becomes a%2Fb%20c, so its slash can't add a level
// to the path. The list command unwraps the devices array and drops its neighbours, such as next.
// Delete goes by the status alone, so a 200 with "<html>" still gives null. A token with a line
// break can't become a header value, and the command must fail before anything is sent.
TEST_F(DevicesTest, ListReadDeleteAndLanKey) {
    // Doubled braces in the fmt::format text come out as single ones, and ok() parses its argument
    // at once, so the temporary string behind c_str() lives long enough. The UTF-8 row uses an
    // ordinary literal because a raw one would keep \xff as four characters instead of one invalid
    // byte.
    run({
        {"an empty list", "cloud_list_devices", "{}", "GET", "/api/devices", Reply::json(200, R"({"devices":[]})"), "",
         ok("[]")},
        {"one device without updated_at", "cloud_list_devices", R"({"accessToken":"tok-1"})", "GET", "/api/devices",
         Reply::json(200, fmt::format(R"({{"devices":[{}],"next":1}})", kDevice)), "",
         ok(fmt::format("[{}]", kDeviceAnswer).c_str())},
        {"no devices key", "cloud_list_devices", "{}", "GET", "/api/devices", Reply::json(200, R"({"items":[]})"), "",
         err(kDevicesUnreadable)},
        {"a body that breaks off", "cloud_list_devices", "{}", "GET", "/api/devices",
         Reply{.body = R"({"devices":[)", .fault = Reply::Fault::short_body}, "", err(kDevicesUnreadable)},
        {"detail without memory or peripherals", "cloud_get_device", R"({"deviceId":"d1"})", "GET", "/api/devices/d1",
         Reply::json(200, R"({"device_id":"d","label":"l","serial_number":"s","model":"m","firmware":"f",)"
                          R"("controller_name":"c","registered_at":1})"),
         "",
         ok(R"({"device_id":"d","label":"l","serial_number":"s","model":"m","firmware":"f","controller_id":null,)"
            R"("controller_name":"c","memory":null,"peripherals":null,"release_date":null,"company":null,)"
            R"("registered_at":1,"updated_at":null})")},
        {"detail with memory and peripherals, an id with a slash and a blank", "cloud_get_device",
         R"({"deviceId":"a/b c"})", "GET", "/api/devices/a%2Fb%20c",
         Reply::json(200, R"({"peripherals":{"b":1,"a":[2]},"memory":{"flash":"4MB"},"device_id":"d","label":"l",)"
                          R"("serial_number":"s","model":"m","firmware":"f","controller_name":"c",)"
                          R"("registered_at":1,"updated_at":2})"),
         "",
         ok(R"({"device_id":"d","label":"l","serial_number":"s","model":"m","firmware":"f","controller_id":null,)"
            R"("controller_name":"c","memory":{"flash":"4MB","psram":null},"peripherals":{"a":[2],"b":1},)"
            R"("release_date":null,"company":null,"registered_at":1,"updated_at":2})")},
        {"detail nested too deep", "cloud_get_device", R"({"deviceId":"deep"})", "GET", "/api/devices/deep",
         Reply::json(200, R"({"peripherals":)" + nested(200) +
                              R"(,"device_id":"d","label":"l","serial_number":"s","model":"m","firmware":"f",)"
                              R"("controller_name":"c","registered_at":1})"),
         "", err(kDecode)},
        {"detail with invalid UTF-8 in a text", "cloud_get_device", R"({"deviceId":"utf"})", "GET", "/api/devices/utf",
         Reply::json(200,
                     "{\"device_id\":\"\xff\",\"label\":\"l\",\"serial_number\":\"s\",\"model\":\"m\","
                     "\"firmware\":\"f\",\"controller_name\":\"c\",\"registered_at\":1}"),
         "", err(kDecode)},
        {"delete answered 204", "cloud_delete_device", R"({"deviceId":"a/b c"})", "DELETE", "/api/devices/a%2Fb%20c",
         Reply{.status = 204, .reason = "No Content"}, "", ok("null")},
        {"delete answered 200 with a body that is not JSON", "cloud_delete_device", R"({"deviceId":"d2"})", "DELETE",
         "/api/devices/d2", Reply::json(200, "<html>"), "", ok("null")},
        {"delete answered 404", "cloud_delete_device", R"({"deviceId":"d3"})", "DELETE", "/api/devices/d3",
         Reply::json(404, "{}"), "", err("HTTP 404 Not Found")},
        {"LAN key, other keys dropped", "cloud_get_device_lan_key", R"({"deviceId":"d1"})", "GET",
         "/api/devices/d1/lan-key", Reply::json(200, R"({"x":1,"lan_key":"QUJD"})"), "", ok(R"({"lan_key":"QUJD"})")},
        {"a token that is not a header value", "cloud_get_device_lan_key",
         R"({"deviceId":"d1","accessToken":"tok\r\nX-Evil: 1"})", "GET", "/api/devices/d1/lan-key",
         Reply::json(200, R"({"lan_key":"QUJD"})"), std::nullopt, err("builder error")},
    });
}

// The token itself is passed on only when it is created: the list reply holds "token":"never", and
// the answer must not. One bad entry refuses the whole list, and created_at given as "3" isn't
// converted to a number. For a revocation a 409 counts as done, whereas a 404 is an error.
TEST_F(DevicesTest, HardwareTokens) {
    run({
        {"list", "cloud_hardware_list_tokens", "{}", "GET", "/api/hardware/tokens",
         Reply::json(200, R"({"tokens":[{"created_at":3,"label":"L","token_id":"t1","token":"never"}]})"), "",
         ok(R"([{"token_id":"t1","label":"L","created_at":3}])")},
        {"an empty list", "cloud_hardware_list_tokens", "{}", "GET", "/api/hardware/tokens",
         Reply::json(200, R"({"tokens":[]})"), "", ok("[]")},
        {"no tokens key", "cloud_hardware_list_tokens", "{}", "GET", "/api/hardware/tokens", Reply::json(200, "{}"), "",
         err(kTokensUnreadable)},
        {"created_at as a text", "cloud_hardware_list_tokens", "{}", "GET", "/api/hardware/tokens",
         Reply::json(200, R"({"tokens":[{"token_id":"t","label":"L","created_at":"3"}]})"), "", err(kTokensUnreadable)},
        {"a token without label", "cloud_hardware_list_tokens", "{}", "GET", "/api/hardware/tokens",
         Reply::json(200, R"({"tokens":[{"token_id":"t","created_at":3}]})"), "", err(kTokensUnreadable)},
        {"a body that breaks off", "cloud_hardware_list_tokens", "{}", "GET", "/api/hardware/tokens",
         Reply{.body = R"({"tokens":[)", .fault = Reply::Fault::short_body}, "", err(kTokensUnreadable)},
        {"create with an empty label, answered in another order", "cloud_hardware_create_token", R"({"label":""})",
         "POST", "/api/hardware/tokens", Reply::json(201, R"({"label":"Device","token":"s3cr3t","token_id":"t9"})"),
         R"({"label":""})", ok(R"({"token_id":"t9","token":"s3cr3t","label":"Device"})")},
        {"create with a label kept as given", "cloud_hardware_create_token", R"({"label":" Stage \u00fc "})", "POST",
         "/api/hardware/tokens", Reply::json(200, R"({"token_id":"t","token":"v","label":"x"})"),
         "{\"label\":\" Stage \xc3\xbc \"}", ok(R"({"token_id":"t","token":"v","label":"x"})")},
        {"revoke answered 204", "cloud_hardware_revoke_token", R"({"tokenId":"a/b c"})", "DELETE",
         "/api/hardware/tokens/a%2Fb%20c", Reply{.status = 204}, "", ok("null")},
        {"revoke answered 409", "cloud_hardware_revoke_token", R"({"tokenId":"t1"})", "DELETE",
         "/api/hardware/tokens/t1", Reply::json(409, "already"), "", ok("null")},
        {"revoke answered 404", "cloud_hardware_revoke_token", R"({"tokenId":"t2"})", "DELETE",
         "/api/hardware/tokens/t2", Reply::json(404, ""), "", err("HTTP 404 Not Found")},
    });
}

}  // namespace
}  // namespace qorvi::cloud::test
