/*
 * Checks the diagnostics, alert and alert configuration commands against a scripted server, by the
 * request sent and the result handed back. Reports and alerts keep members the record does not
 * name, placed after the named ones in key order, while a configuration fills its absent optional
 * members with null. The two list commands treat their limit differently: diagnostics caps it at
 * 100, alerts passes it on. Arguments that cannot be used are refused before a request goes out,
 * which a separate test proves by counting the server's requests.
 */
#include "command_table.hpp"

#include <fmt/format.h>

namespace qorvi::cloud::test {
namespace {

// alpha and zeta are not named members of a report. They stand between the named ones here to show
// that they are kept, moved to the end and sorted, down to the x and y inside alpha.
constexpr const char* kReport = R"({"submitted_at":9,"zeta":1,"account_id":"a","device_id":"d",)"
                                R"("alpha":{"y":1,"x":2},"diagnostic_id":"g"})";
constexpr const char* kReportAnswer =
    R"({"diagnostic_id":"g","device_id":"d","account_id":"a","submitted_at":9,"alpha":{"x":2,"y":1},"zeta":1})";
// Covers a negative time and an extra member that is null: "a" has to come back as null and not
// vanish.
constexpr const char* kAlert = R"({"triggered_at":-1,"b":[1],"alert_type":"over","account_id":"a","device_id":"d",)"
                               R"("alert_id":"x","a":null})";
constexpr const char* kAlertAnswer =
    R"({"alert_id":"x","device_id":"d","account_id":"a","alert_type":"over","triggered_at":-1,"a":null,"b":[1]})";
constexpr const char* kConfig = R"({"alert_enabled":true})";
// One member in the reply becomes five in the answer, the four absent ones as null.
constexpr const char* kConfigAnswer = R"({"alert_enabled":true,"alert_email":null,"effective_email":null,)"
                                      R"("thresholds":null,"sns_subscription_arn":null})";

// What the page shows for a list whose answer could not be read.
constexpr const char* kDiagnosticsUnreadable = "Could not read the device's diagnostics list from the cloud.";
// Also expected when a single alert in the list lacks a required member, since one bad entry
// spoils the whole list.
constexpr const char* kAlertsUnreadable = "Could not read the device's alert list from the cloud.";

class MonitoringTest : public CloudCommandTest {};

TEST_F(MonitoringTest, Diagnostics) {
    // fmt turns the doubled braces into single ones, and only the {} in the middle takes the
    // report.
    const std::string list = fmt::format(R"({{"diagnostics":[{}],"count":1}})", kReport);
    const std::string list_answer = fmt::format("[{}]", kReportAnswer);
    // Builds a row whose label is its own argument text, so a failure shows which limit was given.
    // `sent` is the limit expected in the query, which may differ from the one in the arguments.
    auto limited = [&](const char* args, int sent) {
        return Row{args,
                   "cloud_list_diagnostics",
                   args,
                   "GET",
                   fmt::format("/api/devices/d/diagnostics?limit={}", sent),
                   Reply::json(200, list),
                   "",
                   ok(list_answer.c_str())};
    };
    // payloadJson is a text that holds JSON; it is parsed and written afresh, so blanks go and
    // keys are sorted, and a bare 42 or null is as good as an object. A missing or null limit
    // becomes 20, and 0 stays 0. Above 100 the limit is cut down: 101 and 4294967295 both send
    // 100. A list needs its count even though the caller never sees it.
    run({
        {"an object given with blanks and keys out of order", "cloud_submit_diagnostic",
         R"({"deviceId":"a/b c","payloadJson":" {\"b\":1,\n \"a\":[true, 2.5]}\n"})", "POST",
         "/api/devices/a%2Fb%20c/diagnostics", Reply::json(201, kReport), R"({"a":[true,2.5],"b":1})",
         ok(kReportAnswer)},
        {"a bare number", "cloud_submit_diagnostic", R"({"deviceId":"d","payloadJson":"42"})", "POST",
         "/api/devices/d/diagnostics", Reply::json(200, kReport), "42", ok(kReportAnswer)},
        {"null", "cloud_submit_diagnostic", R"({"deviceId":"d","payloadJson":"null"})", "POST",
         "/api/devices/d/diagnostics", Reply::json(200, kReport), "null", ok(kReportAnswer)},
        {"a report without submitted_at", "cloud_submit_diagnostic", R"({"deviceId":"d","payloadJson":"[]"})", "POST",
         "/api/devices/d/diagnostics", Reply::json(200, R"({"diagnostic_id":"g","device_id":"d","account_id":"a"})"),
         "[]", err(kDecode)},
        limited(R"({"deviceId":"d"})", 20),
        limited(R"({"deviceId":"d","limit":null})", 20),
        limited(R"({"deviceId":"d","limit":0})", 0),
        limited(R"({"deviceId":"d","limit":99})", 99),
        limited(R"({"deviceId":"d","limit":100})", 100),
        limited(R"({"deviceId":"d","limit":101})", 100),
        limited(R"({"deviceId":"d","limit":4294967295})", 100),
        {"an empty list", "cloud_list_diagnostics", R"({"deviceId":"e"})", "GET", "/api/devices/e/diagnostics?limit=20",
         Reply::json(200, R"({"diagnostics":[],"count":0})"), "", ok("[]")},
        {"a list without count", "cloud_list_diagnostics", R"({"deviceId":"f"})", "GET",
         "/api/devices/f/diagnostics?limit=20", Reply::json(200, R"({"diagnostics":[]})"), "",
         err(kDiagnosticsUnreadable)},
        {"a body that breaks off", "cloud_list_diagnostics", R"({"deviceId":"g"})", "GET",
         "/api/devices/g/diagnostics?limit=20", Reply{.body = R"({"diagnostics":[)", .fault = Reply::Fault::short_body},
         "", err(kDiagnosticsUnreadable)},
        {"one report", "cloud_get_diagnostic", R"({"deviceId":"a/b","diagnosticId":"c d"})", "GET",
         "/api/devices/a%2Fb/diagnostics/c%20d", Reply::json(200, kReport), "", ok(kReportAnswer)},
        {"one report refused", "cloud_get_diagnostic", R"({"deviceId":"d","diagnosticId":"g"})", "GET",
         "/api/devices/d/diagnostics/g", Reply::json(404, "missing"), "", err("HTTP 404 Not Found")},
    });
}

TEST_F(MonitoringTest, BadPayloadsAndLimitsSendNothing) {
    for (const char* payload : {"", "{} x", "[1,", "tru"}) {
        SCOPED_TRACE(payload);
        // The parser's own message is taken as the expected tail, so this pins the prefix and
        // leaves the parser free to word its errors.
        const auto want = "Invalid diagnostic JSON: " + core::parse_json_reporting(payload).error();
        // Without this check a parser message that lost its position would still match itself. The
        // payloads have no line break, so the line is 1 in each case.
        EXPECT_NE(want.find("line 1, column"), std::string::npos) << want;
        EXPECT_EQ(backend.call("cloud_submit_diagnostic",
                               {{"deviceId", "d"}, {"payloadJson", payload}, {"accessToken", kToken}}),
                  err(want));
    }
    // These are spliced into the arguments as raw JSON, so "\"5\"" arrives as a text and not as
    // the number 5. 4294967296 is one more than 32 unsigned bits can hold.
    for (const char* limit : {"2.5", "-1", "4294967296", "\"5\"", "true"}) {
        SCOPED_TRACE(limit);
        for (const char* command : {"cloud_list_diagnostics", "cloud_list_alerts"}) {
            auto args = core::parse_json(fmt::format(R"({{"deviceId":"d","accessToken":"t","limit":{}}})", limit));
            // Only the presence of an error is checked here, not its wording.
            EXPECT_TRUE(backend.call(command, *args).err.has_value()) << command;
        }
    }
    // Counts over both loops: neither a bad payload nor a bad limit may have reached the server by
    // now.
    EXPECT_EQ(server.requests().size(), 0u);
}

TEST_F(MonitoringTest, Alerts) {
    const std::string list = fmt::format(R"({{"alerts":[{}],"count":1}})", kAlert);
    const std::string list_answer = fmt::format("[{}]", kAlertAnswer);
    // Takes the sent limit as text, as the alerts command passes it on without a cap: 1000 stays
    // 1000, and 4294967295 goes out whole. Only a missing limit is filled in, with 20.
    auto limited = [&](const char* args, const char* sent) {
        return Row{args,
                   "cloud_list_alerts",
                   args,
                   "GET",
                   fmt::format("/api/devices/d/alerts?limit={}", sent),
                   Reply::json(200, list),
                   "",
                   ok(list_answer.c_str())};
    };
    // The reply is the same for each of these rows, so what they tell apart is the body sent in
    // the PUT.
    auto update = [](const char* what, const char* args, const char* body) {
        return Row{what,
                   "cloud_update_alert_config",
                   args,
                   "PUT",
                   "/api/devices/d/alert-config",
                   Reply::json(200, kConfig),
                   body,
                   ok(kConfigAnswer)};
    };
    // An update sends just the settings that were given: missing and null ones are left out, down
    // to a plain {}. Clearing the e-mail address therefore needs its own sign, the empty text,
    // which is sent as null; other texts go out untrimmed. Keys are sorted, which puts alert_email
    // before alert_enabled. A refused update adds the reply's body after the status, keeping ": "
    // even when the body is empty, whereas a refused read gives the status alone.
    run({
        {"a configuration with only alert_enabled", "cloud_get_alert_config", R"({"deviceId":"d"})", "GET",
         "/api/devices/d/alert-config", Reply::json(200, kConfig), "", ok(kConfigAnswer)},
        {"a configuration without alert_enabled", "cloud_get_alert_config", R"({"deviceId":"e"})", "GET",
         "/api/devices/e/alert-config", Reply::json(200, R"({"alert_email":"a@b"})"), "", err(kDecode)},
        {"a configuration refused", "cloud_get_alert_config", R"({"deviceId":"f"})", "GET",
         "/api/devices/f/alert-config", Reply::json(401, "who"), "", err("HTTP 401 Unauthorized")},
        update("no setting", R"({"deviceId":"d"})", "{}"),
        update("everything null", R"({"deviceId":"d","alertEnabled":null,"alertEmail":null,"thresholds":null})", "{}"),
        update("alerts off", R"({"deviceId":"d","alertEnabled":false})", R"({"alert_enabled":false})"),
        update("an empty e-mail address clears it", R"({"deviceId":"d","alertEmail":""})", R"({"alert_email":null})"),
        update("an e-mail address unchanged", R"({"deviceId":"d","alertEmail":" A@b "})", R"({"alert_email":" A@b "})"),
        update("thresholds of any type, sorted", R"({"deviceId":"d","thresholds":{"z":1,"output_amperage_max":2.5}})",
               R"({"thresholds":{"output_amperage_max":2.5,"z":1}})"),
        update("all three", R"({"deviceId":"d","alertEnabled":true,"alertEmail":"x","thresholds":"t"})",
               R"({"alert_email":"x","alert_enabled":true,"thresholds":"t"})"),
        {"an update refused with an empty body", "cloud_update_alert_config", R"({"deviceId":"g"})", "PUT",
         "/api/devices/g/alert-config", Reply::json(400, ""), "{}", err("HTTP 400 Bad Request: ")},
        {"an update refused with a body", "cloud_update_alert_config", R"({"deviceId":"h"})", "PUT",
         "/api/devices/h/alert-config", Reply::json(422, "bad email", "Whatever"), "{}",
         err("HTTP 422 Unprocessable Entity: bad email")},
        limited(R"({"deviceId":"d"})", "20"),
        limited(R"({"deviceId":"d","limit":0})", "0"),
        limited(R"({"deviceId":"d","limit":1000})", "1000"),
        limited(R"({"deviceId":"d","limit":4294967295})", "4294967295"),
        {"a list without count", "cloud_list_alerts", R"({"deviceId":"e"})", "GET", "/api/devices/e/alerts?limit=20",
         Reply::json(200, R"({"alerts":[]})"), "", err(kAlertsUnreadable)},
        {"a body that breaks off", "cloud_list_alerts", R"({"deviceId":"g"})", "GET", "/api/devices/g/alerts?limit=20",
         Reply{.body = R"({"alerts":[)", .fault = Reply::Fault::short_body}, "", err(kAlertsUnreadable)},
        {"an alert without alert_type", "cloud_list_alerts", R"({"deviceId":"f"})", "GET",
         "/api/devices/f/alerts?limit=20",
         Reply::json(200, R"({"alerts":[{"alert_id":"x","device_id":"d","account_id":"a","triggered_at":1}],)"
                          R"("count":1})"),
         "", err(kAlertsUnreadable)},
        {"one alert", "cloud_get_alert", R"({"deviceId":"d","alertId":"x/y"})", "GET", "/api/devices/d/alerts/x%2Fy",
         Reply::json(200, kAlert), "", ok(kAlertAnswer)},
    });
}

}  // namespace
}  // namespace qorvi::cloud::test
