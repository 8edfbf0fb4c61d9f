// The LAN commands through the qorvi-harness program, as outside checks
// drive them, against the simulated controller in this test process.

#include "lan_support.hpp"
#include "sim/lan/lane_server.hpp"
#include "sim/lan/line_server.hpp"
#include "sim/lan/mdns_responder.hpp"
#include "sim/lan/udp_peers.hpp"
#include "support/free_port.hpp"
#include "support/harness_process.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <thread>

namespace qorvi::lan_client {
namespace {

using test::parse;

// Runs the harness program with JSON request lines and checks its answers, its output streams and
// what the simulated controller received. The simulators live in this test process on loopback
// ports, and those ports and the key are written into the request lines or the program's
// arguments. Answers are looked up by request id, so their order on the output does not matter.
// The first test covers the request lane and the staged write, the second covers status reports,
// live output, discovery and provisioning in one run.
TEST(LanHarness, SendCommandAndStagedWriteAnswerAgainstTheSimulatedController) {
    sim::lan::LaneServer lane{test::sim_key()};
    lane.set_write_file(sim::lan::WriteFileBehaviour{core::Value(4)});
    // Quotes and multi-byte characters make the content sensitive to any slip in escaping or
    // encoding on its way to the controller.
    const std::string content = "{\"show\":\"é—x\"}";
    // Doubled braces are fmt's escape for literal ones. The content's placeholder has no quotes
    // around it because core::compact already yields a quoted JSON string. The third request fails
    // on its five-character key.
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
    // A request that fails is reported in its own answer and leaves the exit code at 0.
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    EXPECT_EQ(run.answer(1), parse(R"({"id":1,"ok":{"id":"r1","status":"ok","data":{}}})"));
    EXPECT_EQ(run.answer(2)["ok"]["md5"], "86f47ba3ac50651e458b02a8da1edafb");
    EXPECT_EQ(run.answer(3), parse(R"({"id":3,"err":"bad LAN key base64: Invalid input length: 5"})"));
    const auto transfers = lane.transfers();
    ASSERT_EQ(transfers.size(), 1u);
    std::string stored;
    // The file may arrive in several chunks; joined in order they must give back the same bytes.
    for (const auto& piece : transfers[0].chunks) stored += piece;
    EXPECT_EQ(stored, content);
    // The two calls ran side by side; each took the lane in turn.
    for (const auto& r : lane.requests()) {
        // The staged write puts its own requests on the same lane, so the arguments are compared
        // for this command alone.
        if (r.command == "get_status") {
            EXPECT_EQ(r.args, parse(R"({"verbose":true})"));
        }
    }
    // A key never reaches a line of the program's output.
    EXPECT_EQ(run.stdout_text.find(test::kKeyB64), std::string::npos);
    EXPECT_EQ(run.stderr_text.find(test::kKeyB64), std::string::npos);
}

std::uint16_t free_udp_port() { return qorvi::testing::free_loopback_port(SOCK_DGRAM); }

TEST(LanHarness, LiveOutputStatusDiscoveryAndProvisioningAnswerAgainstTheSimulatedController) {
    sim::lan::LiveReceiver receiver{test::sim_key()};
    sim::lan::LineServer provisioning;
    provisioning.answer(sim::lan::LineServer::Mode::reply, "{\"ok\":true}\r\n");
    sim::lan::MdnsResponder responder;
    // The instance announces port 5886 but its text record says tcp=5999, and the expected answer
    // below has 5999: the text record wins.
    responder.set_instances(
        {sim::lan::MdnsInstance{"qorvi-H1", "qorvi-h1.local.", 5886, {"tcp=5999"}, {"127.0.0.9"}, true}});
    // Chosen before the program starts, because the program's arguments and the reporter thread
    // both need it.
    const std::uint16_t status_port = free_udp_port();

    // A controller that keeps reporting while the harness runs.
    std::atomic<bool> stop{false};
    std::thread reporter([&] {
        sim::lan::StatusSender sender(test::sim_key(), "127.0.0.2", "127.0.0.1", status_port);
        // Repeats with a rising counter, since a datagram sent before the program has opened its
        // port is lost.
        for (std::uint64_t counter = 1; !stop; ++counter) {
            sender.send(R"({"uptime":1})", counter);
            // A controller's own pacing of its status reports.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    // The 800 ms given as --linger-ms span about sixteen reports at the reporter's 50 ms pace.
    auto run = testing::run_harness(
        {
            fmt::format(
                R"({{"id":1,"cmd":"lan_status_listen","args":{{"peers":[{{"deviceId":"dev-h","ip":"127.0.0.1","keyB64":"{}"}}]}}}})",
                test::kKeyB64),
            fmt::format(
                R"({{"id":2,"cmd":"lan_live_output","args":{{"ip":"127.0.0.1","udpPort":{},"keyB64":"{}","output":"output2","state":false}}}})",
                receiver.port(), test::kKeyB64),
            R"({"id":3,"cmd":"lan_discover","args":{"timeoutMs":10000,"expectSerial":"h1"}})",
            fmt::format(
                R"({{"id":4,"cmd":"lan_provision","args":{{"ip":"127.0.0.1","port":{},"fields":{{"ssid":"s"}}}}}})",
                provisioning.port()),
        },
        {"--linger-ms", "800", "--lan-status-listen", fmt::format("127.0.0.1:{}", status_port), "--mdns-target",
         fmt::format("127.0.0.1:{}", responder.port())});
    // The thread is stopped and joined before the first ASSERT: a failed ASSERT returns from the
    // test, and destroying a thread that is still joinable ends the process.
    stop = true;
    reporter.join();

    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    EXPECT_EQ(run.answer(1), parse(R"({"id":1,"ok":null})"));
    EXPECT_EQ(run.answer(2), parse(R"({"id":2,"ok":null})"));
    EXPECT_EQ(run.answer(3),
              parse(R"({"id":3,"ok":[{"name":"qorvi-H1","serial":"H1","ip":"127.0.0.9",)"
                    R"("addresses":["127.0.0.9"],"tcpPort":5999,"udpPort":5885,"hostname":"qorvi-h1.local."}]})"));
    // The outer "ok" is the harness's own wrapper, the inner object is the provisioning port's
    // reply.
    EXPECT_EQ(run.answer(4), parse(R"({"id":4,"ok":{"ok":true}})"));
    const auto statuses = run.events("lan-status");
    ASSERT_FALSE(statuses.empty()) << run.stderr_text;
    // How many reports get through depends on timing, so one is compared. The payload is passed on
    // as text, not as a parsed object.
    EXPECT_EQ(statuses[0],
              parse(R"({"event":"lan-status","payload":{"deviceId":"dev-h","payload":"{\"uptime\":1}"}})"));
    EXPECT_NE(run.stderr_text.find("[lan-status] 127.0.0.2 is dev-h, not <unregistered> — binding corrected"),
              std::string::npos);
    EXPECT_EQ(receiver.plaintexts(), (std::vector<std::string>{R"({"o":"output2","s":0})"}));
    EXPECT_EQ(provisioning.lines(), (std::vector<std::string>{R"({"ssid":"s"})"}));
}

}  // namespace
}  // namespace qorvi::lan_client
