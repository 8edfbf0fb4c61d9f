/*
 * Checks the test helpers that other tests use to look at console output. LogCapture collects what
 * is written to each stream while it exists, and SecretWatch searches text for registered secrets
 * in several encodings. The tests write through the real logging functions and compare the
 * captured text.
 */
#include "core/log.hpp"
#include "core/text.hpp"
#include "support/log_capture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <thread>
#include <vector>

namespace qorvi::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(ConsoleCapture, SeesEachStreamWholeAndOnlyWhileItLives) {
    core::log_out("before", "not seen");
    std::string seen_late;
    {
        LogCapture capture;
        core::log_out("scan", "started");
        core::log_err("scan", "adapter is off");
        // Two writes without a newline between them must join into one captured line.
        core::write_console(core::LogStream::out, "partial ");
        core::write_console(core::LogStream::out, "line\n");
        EXPECT_THAT(capture.out_lines(), ElementsAre("[scan] started", "partial line"));
        EXPECT_THAT(capture.err_lines(), ElementsAre("[scan] adapter is off"));
        EXPECT_TRUE(capture.contains("adapter is off"));
        EXPECT_FALSE(capture.contains("not seen"));
        // Taking a stream's text also empties it, and leaves the other stream alone: the error
        // text is still there to be taken afterwards.
        EXPECT_EQ(capture.take_out(), "[scan] started\npartial line\n");
        EXPECT_EQ(capture.out(), "");
        EXPECT_EQ(capture.take_err(), "[scan] adapter is off\n");
        EXPECT_FALSE(capture.contains("adapter is off"));
    }
    LogCapture after;
    core::log_out("after", "seen");
    EXPECT_EQ(after.out(), "[after] seen\n");
}

TEST(ConsoleCapture, LinesOfConcurrentWritersStayWhole) {
    LogCapture capture;
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([t] {
            for (int i = 0; i < 50; ++i) core::log_out("w", "writer {} line {}", t, i);
        });
    }
    // All writers must finish before the lines are read; 4 threads with 50 lines each give 200.
    for (auto& w : writers) w.join();
    const auto lines = capture.out_lines();
    ASSERT_EQ(lines.size(), 200u);
    for (const auto& line : lines) EXPECT_THAT(line, ::testing::MatchesRegex(R"(\[w\] writer [0-3] line [0-9]+)"));
}

TEST(SecretWatch, FindsAKeyInEveryFormItCanBeWrittenIn) {
    // The bytes contain hex letters, so the lower-case and upper-case forms differ, and 0x01 needs
    // its leading zero.
    const std::array<std::uint8_t, 4> key{0xAB, 0x01, 0xFE, 0x7C};
    SecretWatch watch;
    watch.add_bytes(key);
    watch.add_text("hunter2-token");

    struct Case {
        std::string line;
        std::vector<std::string> leaks;
    };
    // Secrets are numbered from 1 in the order they were added, with bytes and text sharing one
    // count.
    const std::vector<Case> cases = {
        {"[adopt] key <redacted>", {}},
        {"[adopt] key ab01fe7c", {"secret #1 as hex"}},
        {"[adopt] key AB01FE7C", {"secret #1 as upper-case hex"}},
        {"[adopt] key " + core::base64_encode(key), {"secret #1 as Base64"}},
        {"[cloud] Bearer hunter2-token", {"secret #2"}},
        {"[adopt] key ab01fe", {}},  // a prefix is not the key
    };
    for (const auto& c : cases) EXPECT_EQ(watch.leaks(c.line), c.leaks) << c.line;
    EXPECT_THAT(SecretWatch{}.leaks("anything"), IsEmpty());
}

}  // namespace
}  // namespace qorvi::testing
