// lan_write_file_staged through the dispatcher against the simulated
// controller's write_file transfer, with the back end's waits in virtual time.

#include "lan_client/lane.hpp"
#include "lan_support.hpp"
#include "sim/lan/lane_server.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <latch>
#include <regex>
#include <thread>

namespace qorvi::lan_client {
namespace {

using core::Value;
using sim::lan::LaneRequest;
using sim::lan::LaneServer;
using sim::lan::Reply;
using sim::lan::WriteFileBehaviour;
using test::parse;
using testing::CallResult;

// 300 times ten digits makes 3,000 bytes, long enough to need several chunks at each size tried
// below and not a multiple of any of them, so the last piece is always a short one.
const std::string kDigits = [] {
    std::string s;
    for (int i = 0; i < 300; ++i) s += "0123456789";
    return s;
}();
constexpr const char* kDigitsMd5 = "8681a49920ffd5159feb1ae8fc2afb17";  // MD5 of kDigits, computed apart
constexpr const char* kEmptyMd5 = "d41d8cd98f00b204e9800998ecf8427e";

// Sizes are in bytes, the unit in which chunk_max is counted.
std::vector<std::size_t> sizes(const std::vector<std::string>& pieces) {
    std::vector<std::size_t> out;
    for (const auto& p : pieces) out.push_back(p.size());
    return out;
}

// Putting the pieces together again shows that no byte was lost, repeated or moved, which sizes
// alone would not.
std::string joined(const std::vector<std::string>& pieces) {
    std::string out;
    for (const auto& p : pieces) out += p;
    return out;
}

class StagedWriteTest : public ::testing::Test {
protected:
    // Port 0 stands for the fixture's own lane; a test with a device of its own passes that port.
    // The future comes back at once, so a test can act while the transfer is running.
    std::future<CallResult> start(const std::string& file, const std::string& content, std::uint16_t port = 0) {
        Value args = Value::object();
        args["ip"] = "127.0.0.1";
        args["tcpPort"] = port ? port : lane.port();
        args["keyB64"] = test::kKeyB64;
        args["file"] = file;
        args["content"] = content;
        return backend.call_async("lan_write_file_staged", std::move(args));
    }
    // Runs a transfer to its end, taking the clock through the waits on the way.
    CallResult write(const std::string& file, const std::string& content, std::uint16_t port = 0) {
        auto f = start(file, content, port);
        return test::finish(f, clock);
    }

    testing::VirtualClock clock;
    testing::Backend backend;
    LaneServer lane{test::sim_key()};
};

TEST_F(StagedWriteTest, ChunksFollowTheDevicesChunkMax) {
    // A positive whole number is used as it is, up to a cap of 1,400. Anything else, whether
    // absent, zero, negative, fractional or a string, falls back to 1,024 and is neither rounded
    // nor converted. With 512, the 3,000 bytes go as five full chunks and one of 440.
    const struct {
        const char* name;
        // nullopt leaves the field out of the device's answer, which is a different case from
        // sending an unusable value.
        std::optional<Value> chunk_max;
        std::vector<std::size_t> want;
    } cases[] = {
        {"512", Value(512), {512, 512, 512, 512, 512, 440}},
        {"absent", std::nullopt, {1024, 1024, 952}},
        {"4096 is capped", Value(4096), {1400, 1400, 200}},
        {"1400", Value(1400), {1400, 1400, 200}},
        {"0", Value(0), {1024, 1024, 952}},
        {"negative", Value(-5), {1024, 1024, 952}},
        {"fractional", Value(512.5), {1024, 1024, 952}},
        {"a string", Value("512"), {1024, 1024, 952}},
    };
    std::size_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lane.set_write_file(WriteFileBehaviour{c.chunk_max});
        const CallResult got = write("/show.json", kDigits);
        EXPECT_EQ(got, CallResult::resolved(
                           parse(fmt::format(R"({{"file":"/show.json","size":3000,"md5":"{}"}})", kDigitsMd5))));
        const auto transfers = lane.transfers();
        // The lane is shared by all the cases and keeps its earlier transfers, so the count grows
        // by one each turn and back() is the current one.
        ASSERT_EQ(transfers.size(), ++n);
        const auto& t = transfers.back();
        // The digest and the size of the whole content are announced before the first chunk, so
        // they have to be worked out up front.
        EXPECT_EQ(t.begin_args, parse(fmt::format(R"({{"encoding":"utf8","file":"/show.json","md5":"{}","size":3000}})",
                                                  kDigitsMd5)));
        EXPECT_EQ(sizes(t.chunks), c.want);
        EXPECT_EQ(joined(t.chunks), kDigits);
        EXPECT_TRUE(t.ended);
        EXPECT_FALSE(t.cancelled);
    }
    // One connection per transfer; every request of a transfer came on it,
    // in order, the chunks with seq 0, 1, ...
    std::vector<std::string> first_transfer;
    std::size_t seq = 0;
    for (const auto& r : lane.requests()) {
        // Connection 1 belongs to the first case, the one with chunks of 512.
        if (r.connection != 1) continue;
        first_transfer.push_back(r.command);
        if (r.command == "write_file_chunk") {
            EXPECT_EQ(r.args["seq"], seq++);
            EXPECT_EQ(r.args["xfer"], "x1");
        }
    }
    // One begin, six chunks and one end.
    EXPECT_EQ(first_transfer.size(), 8u);
    EXPECT_EQ(first_transfer.front(), "write_file_begin");
    EXPECT_EQ(first_transfer.back(), "write_file_end");
}

TEST_F(StagedWriteTest, PiecesEndOnCharacterBoundariesAndAlwaysMoveOn) {
    // In UTF-8 é takes 2 bytes, € 3 and 😀 4. With a limit of 4, "ab" stops early because € would
    // make 5, then "€c" fills a piece exactly, and "d" goes alone because 😀 would make 5. With a
    // limit of 5, "éé" is 4 bytes and € would make 7.
    const struct {
        int chunk_max;
        const char* content;
        std::vector<std::string> want;
    } cases[] = {
        {4, "ab€cd😀e", {"ab", "€c", "d", "😀", "e"}},
        {5, "éé€", {"éé", "€"}},
        // A chunk smaller than a character still carries that whole character.
        {1, "a€😀", {"a", "€", "😀"}},
        {2, "😀😀", {"😀", "😀"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        // Limits this small are taken as given. Only values that are not positive whole numbers
        // fall back to the default.
        lane.set_write_file(WriteFileBehaviour{Value(c.chunk_max)});
        EXPECT_TRUE(write("/t.txt", c.content).ok);
        EXPECT_EQ(lane.transfers().back().chunks, c.want);
    }
}

// With nothing to send there is no chunk at all, not a single empty one, and the device still gets
// a begin and an end to create the file.
TEST_F(StagedWriteTest, EmptyContentGoesFromBeginStraightToEnd) {
    qorvi::testing::LogCapture captured;
    EXPECT_EQ(write("/e.json", ""),
              CallResult::resolved(parse(fmt::format(R"({{"file":"/e.json","size":0,"md5":"{}"}})", kEmptyMd5))));
    const std::string out = captured.take_out();
    EXPECT_EQ(lane.commands(), (std::vector<std::string>{"write_file_begin", "write_file_end"}));
    EXPECT_EQ(lane.transfers().at(0).begin_args["size"], 0);
    EXPECT_EQ(lane.transfers().at(0).begin_args["md5"], kEmptyMd5);
    // The matches point into out, so the captured log must stay in a named string for as long as m
    // is read.
    std::smatch m;
    const std::regex line(fmt::format(R"(\[lan\] 127\.0\.0\.1:{} staged write '/e\.json' ok \(0 B, 0 chunks, (\d+) ms )"
                                      R"(total, (\d+) ms lane wait, ~(\d+) ms/trip, md5 {}\)\n)",
                                      lane.port(), kEmptyMd5));
    ASSERT_TRUE(std::regex_search(out, m, line)) << out;
    // Time per trip is the total less the wait for the lane, divided by the number of requests.
    // Here those are begin and end, hence 2, and the division drops the remainder.
    EXPECT_EQ(std::stoi(m[3]), (std::stoi(m[1]) - std::stoi(m[2])) / 2);
}

TEST_F(StagedWriteTest, AnUpperCaseDeviceDigestIsTheSameDigest) {
    // The device reports the right digest in capitals, so the comparison has to ignore case.
    lane.set_write_file(WriteFileBehaviour{std::nullopt, WriteFileBehaviour::Md5::upper_case});
    const CallResult got = write("/a.json", kDigits);
    ASSERT_TRUE(got.ok) << got;
    // The answer carries the digest as the device spelled it, not the form computed on this side.
    EXPECT_EQ((*got.ok)["md5"], "8681A49920FFD5159FEB1AE8FC2AFB17");
    EXPECT_FALSE(lane.transfers().at(0).cancelled);
}

TEST_F(StagedWriteTest, FailuresAreCancelledOnceTheDeviceHandedOutATransfer) {
    const std::string chunk = "write_file_chunk", begin = "write_file_begin", end = "write_file_end",
                      cancel = "write_file_cancel";
    // The first chunk of 1024 quotation marks: {"args":{"data":"\"...","seq":0,"xfer":"x1"},...} makes a frame of 2187 bytes.
    const std::string quotes(1024, '"');
    // A cancel needs the id from the begin answer. Failures before that id is known send none;
    // later ones do, even when the end was already acknowledged and only the digest is wrong.
    const struct {
        const char* name;
        std::string content;
        std::optional<Value> chunk_max;
        // With missing, the end answer has no digest. That counts as a mismatch, and the message
        // then ends in nothing after "device reports".
        WriteFileBehaviour::Md5 md5;
        // A null script leaves the device to its own replies, for the cases where the failure
        // comes from the digest or from this side.
        sim::lan::Script script;
        std::string want;
        std::vector<std::string> commands;
        // Counts chunks the device acknowledged, not those sent: the rejected third chunk leaves 2
        // and the silent first one leaves 0.
        std::size_t acked_chunks;
    } cases[] = {
        {"rejected third chunk",
         kDigits,
         Value(512),
         WriteFileBehaviour::Md5::honest,
         [](const LaneRequest& r) {
             // seq counts from 0, so 2 is the third chunk. The detail appears in brackets after
             // the status; the busy case below has none and shows the status alone.
             return r.command == "write_file_chunk" && r.args["seq"] == 2
                        ? std::optional<Reply>(Reply::status(r, "error", "no_space"))
                        : std::nullopt;
         },
         "chunk 2 of 6: 'write_file_chunk' rejected: error (no_space)",
         {begin, chunk, chunk, chunk, cancel},
         2},
        {"begin rejected",
         kDigits,
         std::nullopt,
         WriteFileBehaviour::Md5::honest,
         [](const LaneRequest& r) {
             return r.command == "write_file_begin" ? std::optional<Reply>(Reply::status(r, "busy")) : std::nullopt;
         },
         "'write_file_begin' rejected: busy",
         {begin},
         0},
        {"begin without xfer",
         kDigits,
         std::nullopt,
         WriteFileBehaviour::Md5::honest,
         [](const LaneRequest& r) {
             // The status is ok but no id is given, so there is nothing to send chunks to and
             // nothing a cancel could name.
             return r.command == "write_file_begin" ? std::optional<Reply>(Reply::ok(r, parse(R"({"chunk_max":512})")))
                                                    : std::nullopt;
         },
         "write_file_begin ack carried no xfer id",
         {begin},
         0},
        {"digest missing",
         kDigits,
         std::nullopt,
         WriteFileBehaviour::Md5::missing,
         nullptr,
         fmt::format("device stored a different file: sent md5 {}, device reports ", kDigitsMd5),
         {begin, chunk, chunk, chunk, end, cancel},
         3},
        {"escapes over the ceiling",
         quotes,
         std::nullopt,
         WriteFileBehaviour::Md5::honest,
         nullptr,
         "chunk 0 of 1: 'write_file_chunk' frame is 2187 B, over the 2048 B lane ceiling (lan-control.md §2)",
         {begin, cancel},
         0},
        {"silent chunk",
         kDigits,
         std::nullopt,
         WriteFileBehaviour::Md5::honest,
         [](const LaneRequest& r) {
             // Only chunks are met with silence, so the cancel that follows the time-out is still
             // answered.
             return r.command == "write_file_chunk" ? std::optional<Reply>(Reply::silence()) : std::nullopt;
         },
         "chunk 0 of 3: 'write_file_chunk' timed out after 10000 ms",
         {begin, chunk, cancel},
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new device for each case starts the connection numbers and transfer ids afresh, which
        // is what lets the checks below expect connection 2 and id x1.
        LaneServer device{test::sim_key()};
        device.set_write_file(WriteFileBehaviour{c.chunk_max, c.md5});
        device.set_script(c.script);
        qorvi::testing::LogCapture captured;
        EXPECT_EQ(write("/show.json", c.content, device.port()), CallResult::rejected(c.want));
        const std::string err = captured.take_err();
        EXPECT_EQ(device.commands(), c.commands);
        // Taken from the expected commands, so a case says whether it wants a cancel just by
        // listing it last.
        const bool cancelled = c.commands.back() == cancel;
        const auto transfers = device.transfers();
        if (cancelled) {
            ASSERT_EQ(transfers.size(), 1u);
            EXPECT_TRUE(transfers[0].cancelled);
            EXPECT_EQ(transfers[0].cancel_connection, 2);  // a connection of its own
            EXPECT_EQ(device.requests().back().args, parse(R"({"xfer":"x1"})"));
        }
        // The elapsed time varies from run to run, so this part is matched by pattern. The cause
        // is matched as plain text below because it contains brackets and dots that a pattern
        // would read as operators.
        EXPECT_THAT(err,
                    ::testing::ContainsRegex(fmt::format(
                        R"(\[lan\] 127\.0\.0\.1:{} staged write '/show\.json' \({} B, {} chunks, [0-9]+ ms\) failed: )",
                        device.port(), c.content.size(), c.acked_chunks)));
        EXPECT_THAT(err, ::testing::HasSubstr(c.want + "\n"));
    }
}

TEST_F(StagedWriteTest, AnUnreachableDeviceFailsTheConnectWithoutRequests) {
    int port = 0;
    {
        // Lives only long enough to learn a port. Once it is destroyed nothing listens there, and
        // the connect is refused.
        LaneServer gone{test::sim_key()};
        port = gone.port();
    }
    const CallResult got = write("/show.json", kDigits, static_cast<std::uint16_t>(port));
    // This failure has a wording of its own: connect failed, and no frame size, as the connection
    // is opened before there is a request to send.
    EXPECT_EQ(got,
              CallResult::rejected(fmt::format("TCP :{} connect failed: connection refused (os error 111)", port)));
}

TEST_F(StagedWriteTest, OtherLaneTrafficWaitsForTheWholeTransferAndItsPause) {
    std::latch release(1);
    lane.set_script([&](const LaneRequest& r) {
        // Only the first file's begin is held, so the second transfer runs through once it gets
        // the lane.
        if (r.command == "write_file_begin" && r.args["file"] == "/first.json") release.wait();
        return std::nullopt;
    });
    qorvi::testing::LogCapture captured;
    auto first = start("/first.json", kDigits);
    ASSERT_TRUE(lane.wait_for_requests(1));
    auto second = start("/second.json", "x");
    Value send = parse(
        fmt::format(R"({{"ip":"127.0.0.1","tcpPort":{},"keyB64":"{}","command":"ping"}})", lane.port(), test::kKeyB64));
    // Both commands find the lane by the same address and port text, so a write and a plain
    // command queue on one lock.
    auto waiters = [&] { return lane_lock(endpoint_text("127.0.0.1", lane.port()))->waiting(); };
    // Each call is seen in the queue before the next one starts. That fixes the order of arrival,
    // which the list of commands below depends on.
    ASSERT_TRUE(qorvi::testing::eventually([&] { return waiters() == 1; }));
    auto third = backend.call_async("lan_send_command", send);
    ASSERT_TRUE(qorvi::testing::eventually([&] { return waiters() == 2; }));
    EXPECT_EQ(lane.requests().size(), 1u);

    release.count_down();
    EXPECT_TRUE(test::finish(first, clock).ok);
    EXPECT_TRUE(test::finish(second, clock).ok);
    EXPECT_TRUE(test::finish(third, clock).ok);
    const std::string out = captured.take_out();
    // The first transfer takes three chunks at the default of 1,024. Nothing from the waiting
    // calls comes between its requests, and the two waiters are served in the order they queued.
    const std::vector<std::string> want = {"write_file_begin", "write_file_chunk", "write_file_chunk",
                                           "write_file_chunk", "write_file_end",   "write_file_begin",
                                           "write_file_chunk", "write_file_end",   "ping"};
    EXPECT_EQ(lane.commands(), want);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        out, m,
        std::regex(R"(staged write '/second\.json' ok \(1 B, 1 chunks, [0-9]+ ms total, ([0-9]+) ms lane wait)")))
        << out;
    EXPECT_GE(std::stoi(m[1]), 200);  // it waited at least through the first one's pause
}

}  // namespace
}  // namespace qorvi::lan_client
