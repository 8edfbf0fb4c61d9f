// Every cloud and sound command through the qorvi-harness program, against
// a stand-in that knows no route: each builds its request and judges the
// 404 by its own rule.

#include "core/json.hpp"
#include "sim/cloud/server.hpp"
#include "support/cloud_env.hpp"
#include "support/harness_process.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace qorvi::testing {
namespace {

// Runs all commands in one harness process and then matches the answers to the table by id. A new
// row needs arguments complete enough for the command to reach the server, or the request count at
// the end falls short.
TEST(CloudThroughHarness, EveryCommandJudgesA404ByItsOwnRule) {
    clear_proxy_environment();
    TempDir dir;
    const auto file = dir / "effect.mp3";
    // The upload command reads its file before it asks for an address, so without this file its
    // row would fail locally and send nothing.
    std::ofstream(file) << "x";
    const std::string t = R"("accessToken":"t")";
    // Both fragments leave out the braces so that rows can put their own fields in front; this one
    // already includes the token.
    const std::string d = R"("deviceId":"d",)" + t;
    // Most commands report the status alone, while a few add the body, here the server's "no
    // route" for a target it does not know.
    const std::string plain = "HTTP 404 Not Found", shown = "HTTP 404 Not Found: no route";
    const struct {
        const char* command;
        std::string args;
        std::string err;  // empty: answers null
    } cases[] = {
        {"cloud_devices_claim_code", "{" + t + "}", plain},
        {"cloud_register_device", R"({"label":"l","controllerJson":"{}","systemJson":"{}",)" + t + "}", plain},
        {"cloud_list_devices", "{" + t + "}", plain},
        {"cloud_delete_device", "{" + d + "}", plain},
        {"cloud_get_device", "{" + d + "}", plain},
        {"cloud_get_device_lan_key", "{" + d + "}", plain},
        {"cloud_hardware_list_tokens", "{" + t + "}", plain},
        {"cloud_hardware_create_token", R"({"label":"l",)" + t + "}", plain},
        {"cloud_hardware_revoke_token", R"({"tokenId":"x",)" + t + "}", plain},
        {"cloud_list_files", R"({"prefix":"p",)" + t + "}", plain},
        {"cloud_get_upload_url", R"({"path":"p","contentType":"c",)" + t + "}", plain},
        {"cloud_get_download_url", R"({"key":"k",)" + t + "}", plain},
        {"cloud_upload_file_from_path", R"({"filePath":")" + file.string() + R"(","s3Key":"k",)" + t + "}",
         "Failed to get upload URL (HTTP 404 Not Found): no route"},
        {"cloud_list_library", "{" + t + "}", plain},
        {"cloud_get_library_download_url", R"({"itemId":"i",)" + t + "}", plain},
        {"fetch_mp3_list", "{}", plain},
        {"cloud_submit_diagnostic", R"({"payloadJson":"{}",)" + d + "}", plain},
        {"cloud_list_diagnostics", "{" + d + "}", plain},
        {"cloud_get_diagnostic", R"({"diagnosticId":"g",)" + d + "}", plain},
        {"cloud_get_alert_config", "{" + d + "}", plain},
        {"cloud_update_alert_config", "{" + d + "}", shown},
        {"cloud_list_alerts", "{" + d + "}", plain},
        {"cloud_get_alert", R"({"alertId":"a",)" + d + "}", plain},
        {"cloud_provision_iot_credentials", "{" + d + "}", plain},
        {"cloud_get_device_shadow", "{" + d + "}", plain},
        {"cloud_update_device_shadow", R"({"desired":{},)" + d + "}", plain},
        {"cloud_iot_deprovision", "{" + d + "}", ""},
        {"cloud_iot_status", "{" + d + "}", plain},
        {"cloud_iot_live_control_grant", R"({"identityId":"i",)" + t + "}", shown},
        {"cloud_device_command_send", R"({"command":"c","args":null,)" + d + "}", shown},
        {"cloud_device_command_status", R"({"commandId":"c",)" + d + "}", plain},
        {"cloud_device_command_list", "{" + d + "}", plain},
        {"elevenlabs_generate_sound", R"({"prompt":"a door creaks"})", "Generation failed (HTTP 404 Not Found)."},
    };
    std::vector<std::string> lines;
    int id = 0;
    // Ids run from 1 in table order, and the checking loop counts the same way, so row n is judged
    // by answer n.
    for (const auto& c : cases) lines.push_back(harness_call(++id, c.command, c.args));

    sim::cloud::Server server;
    ::setenv("ELEVEN_LABS_API_KEY", "k", 1);
    // All three origins lead to the one server, so its log sees every request. The sound key is
    // set before the harness starts, for the child to inherit, and removed afterwards so that
    // later tests in this process do not see it.
    auto run = run_harness(lines, {"--origin", "cloud=" + server.origin(), "--origin", "storage=" + server.origin(),
                                   "--origin", "sound=" + server.origin(), "--data-dir", (dir / "data").string()});
    ::unsetenv("ELEVEN_LABS_API_KEY");
    EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
    id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const auto answer = run.answer(++id);
        if (c.err.empty()) {
            // The whole answer is compared, so "ok" must be present as null with no other field
            // beside it. The deprovision row takes this branch: for it a 404 counts as success.
            EXPECT_EQ(answer, core::parse_json(fmt::format(R"({{"id":{},"ok":null}})", id)).value());
        } else {
            EXPECT_EQ(answer["err"], c.err) << core::compact(answer);
        }
    }
    // One request per row in total: the upload stops at its refused address, and a retry by any
    // command would raise the count.
    EXPECT_EQ(server.requests().size(), std::size(cases));
}

}  // namespace
}  // namespace qorvi::testing
