// The media upload through qorvi-harness: the five commands' answers and the four
// "[media-upload]" lines on standard output, with a device that first
// misbehaves and then downloads.

#include "core/files.hpp"
#include "sim/media/device_client.hpp"
#include "support/harness_process.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

namespace qorvi::media_upload {
namespace {

using core::Value;
using sim::media::RawConnection;

// Runs the harness as a separate process and plays the device from inside the callback that sees
// each answer. The start call's answer supplies the URL, and three connections follow: one closes
// unused, one asks for the wrong path, one downloads the file. The later status and stop answers,
// and finally the log lines, are checked against exactly that sequence, so the order of calls and
// connections matters.
TEST(MediaHarness, CommandsAndTheirLinesThroughTheHarness) {
    testing::TempDir dir;
    const auto song = dir / "song.mp3";
    ASSERT_TRUE(core::write_file_atomic(song, "abc"));
    Value start = Value::object();
    start["path"] = song.string();
    start["deviceIp"] = "127.0.0.1";

    // The file picker takes its answer from this list, passed with --dialogs, so no real dialog is
    // needed.
    Value answers = Value::array();
    answers.push_back(Value::object({{"path", song.string()}}));
    ASSERT_TRUE(core::write_file_atomic(dir / "dialogs.json", core::compact(answers)));

    std::string url;
    const auto run = testing::run_harness_in_turn(
        {testing::harness_call(6, "pick_media_file"), testing::harness_call(1, "media_upload_status"),
         testing::harness_call(2, "media_upload_start", core::compact(start)),
         testing::harness_call(3, "media_upload_status"), testing::harness_call(4, "media_upload_stop"),
         testing::harness_call(5, "media_upload_status")},
        {"--dialogs", (dir / "dialogs.json").string()}, [&](const Value& answer) {
            // Only a successful start carries an offer; the other answers pass through untouched.
            if (answer["id"] != 2 || !answer.contains("ok")) return;
            const Value& offer = answer["ok"];
            url = offer["url"].get<std::string>();
            // The connection closes as soon as its scope ends, without sending a byte, which
            // yields the "bad request" line.
            const auto at = sim::media::parse_http_url(url).value();
            { RawConnection gone(at.host, at.port); }
            {
                RawConnection lost(at.host, at.port);
                lost.send("GET / HTTP/1.1\r\n\r\n");
                // Reading to the end lets the server finish its 404 before the download connects,
                // keeping the log lines in order.
                lost.read_to_end();
            }
            EXPECT_EQ(sim::media::fetch_offer(url, offer["sha256"].get<std::string>(), 3).problem, "");
            // The server has ended (and said so) once its port is gone.
            // The harness is another process that closes the port at its own pace.
            for (int i = 0; i < 2000 && !sim::media::refuses_connections(at.host, at.port); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        });
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    EXPECT_EQ(run.answer(6)["ok"]["name"], "song.mp3");
    EXPECT_EQ(run.answer(6)["ok"]["sha256"], "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    const Value none =
        core::parse_json(R"({"listening":false,"connections":0,"served":false,"bytesSent":0,"error":null})").value();
    EXPECT_EQ(run.answer(1)["ok"], none);
    // Three connections are counted, including the two that failed, but bytesSent is 3 because
    // only the body "abc" counts, not the 404 or the response head.
    EXPECT_EQ(
        run.answer(3)["ok"],
        core::parse_json(R"({"listening":false,"connections":3,"served":true,"bytesSent":3,"error":null})").value());
    EXPECT_EQ(run.answer(4)["ok"], nullptr);
    // After the stop the record is back to its initial state, the same as before any start.
    EXPECT_EQ(run.answer(5)["ok"], none);

    // An empty URL means the callback never saw a successful start, so its checks did not run.
    ASSERT_FALSE(url.empty());
    const std::string peer = R"(127\.0\.0\.1:[0-9]+)";
    // The path is escaped so that its characters match literally: "song.mp3" becomes "song\.mp3".
    // Peer ports vary, so they match as any digits.
    const std::regex lines(fmt::format(
        "\\[media-upload\\] serving {} on {}\n"
        "\\[media-upload\\] {} bad request: client closed before sending a request\n"
        "\\[media-upload\\] {} asked for something else — 404\n"
        "\\[media-upload\\] served 3 bytes to {}\n",
        std::regex_replace(song.string(), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)"), url, peer, peer, peer));
    // Other output is filtered out, but regex_match must cover all that is left, so an extra,
    // missing or reordered upload line fails.
    std::string ours;
    std::istringstream out(run.stdout_text);
    for (std::string line; std::getline(out, line);)
        if (line.starts_with("[media-upload]")) ours += line + "\n";
    EXPECT_TRUE(std::regex_match(ours, lines)) << ours;
}

}  // namespace
}  // namespace qorvi::media_upload
