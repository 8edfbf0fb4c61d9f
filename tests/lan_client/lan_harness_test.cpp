// The LAN commands through the qorvi-harness program, as outside checks
// drive them, against the simulated controller in this test process.

#include "lan_support.hpp"
#include "sim/lan/lane_server.hpp"
#include "support/harness_process.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace qorvi::lan_client {
namespace {

using test::parse;

TEST(LanHarness, SendCommandAndStagedWriteAnswerAgainstTheSimulatedController) {
    sim::lan::LaneServer lane{test::sim_key()};
    lane.set_write_file(sim::lan::WriteFileBehaviour{core::Value(4)});
    const std::string content = "{\"show\":\"é—x\"}";
    auto run = testing::run_harness({
        fmt::format(R"({{"id":1,"cmd":"lan_send_command","args":{{"ip":"127.0.0.1","tcpPort":{},"keyB64":"{}",)"
                    R"("id":"r1","command":"get_status","args":{{"verbose":true}}}}}})",
                    lane.port(), test::kKeyB64),
        fmt::format(R"({{"id":2,"cmd":"lan_write_file_staged","args":{{"ip":"127.0.0.1","tcpPort":{},"keyB64":"{}",)"
                    R"("file":"/show.json","content":{}}}}})",
                    lane.port(), test::kKeyB64, core::compact(core::Value(content))),
        fmt::format(R"({{"id":3,"cmd":"lan_send_command","args":{{"ip":"127.0.0.1","tcpPort":{},"keyB64":"short",)"
                    R"("command":"get_status"}}}})",
                    lane.port()),
    });
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    EXPECT_EQ(run.answer(1), parse(R"({"id":1,"ok":{"id":"r1","status":"ok","data":{}}})"));
    EXPECT_EQ(run.answer(2)["ok"]["md5"], "86f47ba3ac50651e458b02a8da1edafb");
    EXPECT_EQ(run.answer(3), parse(R"({"id":3,"err":"bad LAN key base64: Invalid input length: 5"})"));
    const auto transfers = lane.transfers();
    ASSERT_EQ(transfers.size(), 1u);
    std::string stored;
    for (const auto& piece : transfers[0].chunks) stored += piece;
    EXPECT_EQ(stored, content);
    // The two calls ran side by side; each took the lane in turn.
    for (const auto& r : lane.requests()) {
        if (r.command == "get_status") {
            EXPECT_EQ(r.args, parse(R"({"verbose":true})"));
        }
    }
    // A key never reaches a line of the program's output.
    EXPECT_EQ(run.stdout_text.find(test::kKeyB64), std::string::npos);
    EXPECT_EQ(run.stderr_text.find(test::kKeyB64), std::string::npos);
}

}  // namespace
}  // namespace qorvi::lan_client
