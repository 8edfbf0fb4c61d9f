// media_upload_start, _status and _stop with the one-shot server: the
// device's download over IPv4 and IPv6, the size limits, the device address,
// the server's life, stop and replacement, and peers that misbehave. Virtual
// time runs the 0.5 s accept waits, the 10 s limits and the 180 s life.

#include "media_support.hpp"
#include "media_upload/server.hpp"
#include "support/records.hpp"

#include <gmock/gmock.h>

#include <future>
#include <optional>
#include <regex>

namespace qorvi::media_upload::test {
namespace {

using sim::media::ConnectOptions;
using sim::media::RawConnection;
using testing::CallResult;

TEST_F(MediaTest, TheDeviceDownloadsTheFileOverEitherAddressFamily) {
    const struct {
        const char* device_ip;
        const char* url;
    } cases[] = {
        {"127.0.0.1", R"(http://127\.0\.0\.1:[0-9]+/[0-9a-f]{32})"},
        {"::1", R"(http://\[::1\]:[0-9]+/[0-9a-f]{32})"},
    };
    const std::string bytes = file_bytes(300'000);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device_ip);
        const Value offered = offer(bytes, c.device_ip);
        EXPECT_TRUE(std::regex_match(offered.value("url", ""), std::regex(c.url))) << offered;
        EXPECT_EQ(offered["size"], bytes.size());
        EXPECT_EQ(status(), status_record(true, 0, false, 0));

        const auto got =
            sim::media::fetch_offer(offered["url"].get<std::string>(), offered["sha256"].get<std::string>(),
                                    offered["size"].get<std::uint64_t>());
        EXPECT_EQ(got.problem, "");
        EXPECT_TRUE(got.body == bytes);
        EXPECT_TRUE(status_until([](const Value& s) { return s["listening"] == false; }));
        EXPECT_EQ(status(), status_record(false, 1, true, bytes.size()));
        // One transfer is all a server makes: its port is gone.
        const auto url = url_of(offered);
        EXPECT_TRUE(sim::media::refuses_connections(url.host, url.port));
    }
}

TEST_F(MediaTest, TheOfferCarriesTheFilesDigestAndSize) {
    const Value offered = offer("abc");
    EXPECT_EQ(offered["sha256"], "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(offered["size"], 3);
    testing::expect_record(offered, "MediaUploadOffer");
    EXPECT_EQ(std::vector<std::string>({"url", "sha256", "size"}), [&] {
        std::vector<std::string> keys;
        for (const auto& [k, v] : offered.items()) keys.push_back(k);
        return keys;
    }());
}

TEST_F(MediaTest, StartRefusesFilesOutsideTheDevicesLimits) {
    const struct {
        const char* name;
        std::size_t size;
        const char* error;  // null: offered
    } cases[] = {
        {"exactly 2 MiB", 2'097'152, nullptr},
        {"one byte more", 2'097'153, "that file is 2.0 MB — the device accepts at most 2 MB"},
        {"3,000,000 bytes", 3'000'000, "that file is 2.9 MB — the device accepts at most 2 MB"},
        {"empty", 0, "that file is empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = write_file("f.mp3", std::string(c.size, 'x'));
        const auto answer = backend.call("media_upload_start", start_args(path, "127.0.0.1"));
        if (c.error) {
            EXPECT_EQ(answer, CallResult::rejected(c.error));
            EXPECT_EQ(status(), status_record(false, 0, false, 0));
        } else {
            ASSERT_TRUE(answer.ok) << answer;
            EXPECT_EQ((*answer.ok)["size"], c.size);
        }
    }
    const auto missing = files / "none.mp3";
    EXPECT_EQ(backend.call("media_upload_start", start_args(missing, "127.0.0.1")),
              CallResult::rejected("could not read " + missing.string() + ": No such file or directory (os error 2)"));
}

TEST_F(MediaTest, AStartThatFailsLeavesNoServerEvenWhenOneRan) {
    const Value first = offer("first");
    EXPECT_EQ(backend.call("media_upload_start", start_args(write_file("empty.mp3", ""), "127.0.0.1")),
              CallResult::rejected("that file is empty"));
    EXPECT_EQ(status(), status_record(false, 0, false, 0));
    EXPECT_TRUE(until_refused(first));
}

TEST_F(MediaTest, TheDeviceAddressMustBeAPlainIpAddress) {
    const auto path = write_file("f.mp3", "abc");
    for (const char* ip : {"127.0.0.1:80", "[::1]", "[::1]:80", "fe80::1%lo", "::1%1", "localhost", "", "1.2.3",
                           " 127.0.0.1", "127.0.0.1 ", "http://127.0.0.1"}) {
        SCOPED_TRACE(ip);
        EXPECT_EQ(backend.call("media_upload_start", start_args(path, ip)),
                  CallResult::rejected(fmt::format("'{}' is not an IP address", ip)));
    }
}

TEST_F(MediaTest, StatusAndStopWithAndWithoutAServer) {
    EXPECT_EQ(core::compact(status()),
              R"({"listening":false,"connections":0,"served":false,"bytesSent":0,"error":null})");
    EXPECT_EQ(backend.call("media_upload_stop"), CallResult::resolved(nullptr));

    const Value offered = offer("abc");
    EXPECT_EQ(status(), status_record(true, 0, false, 0));
    EXPECT_EQ(backend.call("media_upload_stop"), CallResult::resolved(nullptr));
    EXPECT_EQ(status(), status_record(false, 0, false, 0));
    // The task sees the stop at its next accept wait and lets the port go.
    EXPECT_TRUE(until_refused(offered));
}

TEST_F(MediaTest, ASecondStartStopsTheFirstServer) {
    const Value first = offer("first");
    const Value second = offer("second");
    EXPECT_NE(first["url"], second["url"]);
    EXPECT_TRUE(until_refused(first));
    EXPECT_EQ(sim::media::fetch_offer(second["url"].get<std::string>(), second["sha256"].get<std::string>(), 6).problem,
              "");
}

TEST_F(MediaTest, TwoStartsAtOnceLeaveOneServer) {
    const auto path = write_file("song.mp3", "abc");
    auto a = backend.call_async("media_upload_start", start_args(path, "127.0.0.1"));
    auto b = backend.call_async("media_upload_start", start_args(path, "127.0.0.1"));
    ASSERT_EQ(a.wait_for(20s), std::future_status::ready);
    ASSERT_EQ(b.wait_for(20s), std::future_status::ready);
    const CallResult ra = a.get(), rb = b.get();
    ASSERT_TRUE(ra.ok && rb.ok) << ra << rb;
    const auto ua = url_of(*ra.ok), ub = url_of(*rb.ok);
    auto refused = [](const sim::media::HttpUrl& u) { return sim::media::refuses_connections(u.host, u.port); };
    ASSERT_TRUE(clock.advance_until([&] { return refused(ua) || refused(ub); }, 100ms));
    // The other one is the registered server and still serves.
    const Value& live = refused(ua) ? *rb.ok : *ra.ok;
    EXPECT_FALSE(refused(ua) && refused(ub));
    EXPECT_EQ(sim::media::fetch_offer(live["url"].get<std::string>(), live["sha256"].get<std::string>(), 3).problem,
              "");
    EXPECT_TRUE(status_until([](const Value& s) { return s["listening"] == false; }));
    EXPECT_EQ(status()["served"], true);
}

TEST_F(MediaTest, MisbehavingPeersOnlyCloseTheirOwnConnection) {
    const Value offered = offer("abc");
    const auto url = url_of(offered);
    const std::string token = url.path.substr(1);
    const std::string not_found = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    std::string marker_crosses_limit = "GET /elsewhere HTTP/1.1\r\nX-Pad: ";
    marker_crosses_limit += std::string(8190 - marker_crosses_limit.size(), 'p') + "\r\n\r\n" + std::string(1000, 'b');
    const struct {
        const char* name;
        std::string sent;
        bool close_at_once;
        const char* answer;
    } cases[] = {
        {"close at once", "", true, ""},
        {"silence", "", false, ""},
        {"endless head", std::string(9000, 'h'), false, ""},
        {"lower-case method", "get /" + token + " HTTP/1.1\r\n\r\n", false, not_found.c_str()},
        {"query", "GET /" + token + "?x=1 HTTP/1.1\r\n\r\n", false, not_found.c_str()},
        {"root", "GET / HTTP/1.1\r\n\r\n", false, not_found.c_str()},
        {"other prefix", "GET /x/" + token + " HTTP/1.1\r\n\r\n", false, not_found.c_str()},
        {"POST", "POST /" + token + " HTTP/1.1\r\n\r\n", false, not_found.c_str()},
        {"method alone", "GET\r\n\r\n", false, not_found.c_str()},
        {"marker in the read that crosses 8192 bytes", marker_crosses_limit, false, not_found.c_str()},
    };
    unsigned connections = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawConnection peer(url.host, url.port);
        ASSERT_TRUE(peer.ok());
        ++connections;
        if (c.close_at_once) {
            peer.close();
            ASSERT_TRUE(accepted(connections));
            continue;
        }
        if (!c.sent.empty()) peer.send(c.sent);
        ASSERT_TRUE(accepted(connections));
        const auto began = core::Clock::now();
        // A silent peer is dropped once its 10 s have passed, not before. It
        // says that it will send nothing, so that virtual time may run to
        // the limit; a peer that spoke is answered while time stands still.
        std::optional<core::virtual_time::NoAnswerComing> silent;
        if (c.sent.empty()) silent.emplace();
        ASSERT_TRUE(clock.advance_until([&] { return peer.peer_closed(); }, 500ms));
        if (c.sent.empty()) {
            EXPECT_GE(core::Clock::now() - began, 10s);
            EXPECT_LE(core::Clock::now() - began, 11s);  // the clock moves in steps of 500 ms
        }
        EXPECT_EQ(peer.read_to_end(), c.answer);
        EXPECT_EQ(status(), status_record(true, connections, false, 0));
    }
    EXPECT_EQ(
        sim::media::fetch_offer(offered["url"].get<std::string>(), offered["sha256"].get<std::string>(), 3).problem,
        "");
    EXPECT_TRUE(status_until([](const Value& s) { return s["listening"] == false; }));
    EXPECT_EQ(status(), status_record(false, connections + 1, true, 3));
}

TEST_F(MediaTest, HeadAnswersTheHeadAloneAndTheServerWaitsForTheDownload) {
    const Value offered = offer("hello");
    const auto url = url_of(offered);
    RawConnection peer(url.host, url.port);
    peer.send("HEAD " + url.path + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(peer.read_to_end(),
              "HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\nContent-Length: 5\r\nConnection: close\r\n"
              "Cache-Control: no-store\r\n\r\n");
    EXPECT_EQ(status(), status_record(true, 1, false, 0));
    EXPECT_EQ(
        sim::media::fetch_offer(offered["url"].get<std::string>(), offered["sha256"].get<std::string>(), 5).problem,
        "");
    EXPECT_TRUE(status_until([](const Value& s) { return s["listening"] == false; }));
    EXPECT_EQ(status(), status_record(false, 2, true, 5));
}

TEST_F(MediaTest, AServerNobodyFetchesFromEndsAfter180Seconds) {
    const auto began = core::Clock::now();
    const Value offered = offer("abc");
    ASSERT_TRUE(status_until([](const Value& s) { return s["listening"] == false; }, 500ms));
    EXPECT_GE(core::Clock::now() - began, 180s);
    // The server looks at its life between accept slices of 500 ms, and time
    // moves only while it waits in one: it ends at its first look after 180 s.
    EXPECT_LE(core::Clock::now() - began, 180s + media_upload::kAcceptSlice);
    EXPECT_EQ(status(), status_record(false, 0, false, 0, "the device never fetched the file"));
    const auto url = url_of(offered);
    EXPECT_TRUE(sim::media::refuses_connections(url.host, url.port));
}

/// A device behind a small receive window that takes the response slowly:
/// a piece at a time, then nothing for a pause of virtual time, as a device
/// on a weak link does. The bytes travel in real time (no write waits on the
/// clock while the device reads); only the pauses pass in virtual time,
/// during which the device says that it takes nothing, so that the server's
/// write limit may run through them.
class SlowDevice {
public:
    SlowDevice(testing::VirtualClock& clock, const sim::media::HttpUrl& url)
        : clock_(clock), connection_(url.host, url.port, ConnectOptions{.small_window = true}) {
        connection_.send("GET " + url.path + " HTTP/1.1\r\n\r\n");
    }
    bool ok() const { return connection_.ok(); }
    /// Reads `n` bytes; false when fewer came.
    bool take(std::size_t n) {
        const std::string got = connection_.read_up_to(n);
        received += got;
        return got.size() == n;
    }
    /// Reads nothing while virtual time moves on by `pause`, or until
    /// `ended()` holds; false when it did.
    template <class Ended>
    bool pause(core::Clock::duration pause, Ended ended) {
        const auto resume = core::Clock::now() + pause;
        bool was_ended = false;
        EXPECT_TRUE(wait([&] { return core::Clock::now() >= resume || (was_ended = ended()); }));
        return !was_ended;
    }
    /// Reads nothing while virtual time moves on until `done()` holds.
    template <class Done>
    bool wait(Done done) {
        const core::virtual_time::NoAnswerComing reading_nothing;
        return clock_.advance_until(done, 500ms);
    }
    /// Waits (real time, bounded) until the first bytes of the response
    /// have arrived: the server has read the request and writes.
    bool response_began() {
        const auto give_up = std::chrono::steady_clock::now() + 60s;
        while (connection_.unread() == 0) {
            if (std::chrono::steady_clock::now() >= give_up) {
                ADD_FAILURE() << "no byte of the response arrived within 60 s of real time";
                return false;
            }
            // The server answers on its own task; the device's buffer is the
            // only sign of it.
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }
    /// Waits (real time, bounded) until the server has ended the
    /// connection, without moving virtual time: no limit of the server's
    /// can fall due meanwhile.
    bool connection_ended() {
        const auto give_up = std::chrono::steady_clock::now() + 60s;
        while (!connection_.peer_closed()) {
            if (std::chrono::steady_clock::now() >= give_up) {
                ADD_FAILURE() << "the server did not end the connection within 60 s of real time after the stop";
                return false;
            }
            // The server acts on its own task; the connection is the only sign of it.
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }
    /// Bytes that have arrived and wait to be read.
    std::size_t unread() const { return connection_.unread(); }
    /// What is still on its way once the server has let go; `reset` tells
    /// whether the connection ended with a reset.
    void take_the_rest(bool* reset = nullptr) { received += connection_.read_to_end(reset); }

    std::string received;

private:
    testing::VirtualClock& clock_;
    RawConnection connection_;
};

std::string ok_head(std::size_t size) {
    return fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\nContent-Length: {}\r\nConnection: close\r\n"
        "Cache-Control: no-store\r\n\r\n",
        size);
}

TEST_F(MediaTest, ADeviceThatReadsSlowlyGetsTheWholeFile) {
    // 4 KiB every 4 s, 1 KiB/s: a full send buffer takes far longer than
    // the 10 s write limit to make room, yet the device takes bytes all along.
    const std::string bytes = file_bytes(2'097'152);
    const Value offered = offer(bytes);
    SlowDevice device(clock, url_of(offered));
    ASSERT_TRUE(device.ok());
    const auto began = core::Clock::now();
    const auto ended = [&] { return status()["listening"] == false; };
    while (device.take(4096) && device.pause(4s, ended)) {}
    device.take_the_rest();
    EXPECT_EQ(status(), status_record(false, 1, true, bytes.size()));
    EXPECT_EQ(device.received.size(), ok_head(bytes.size()).size() + bytes.size());
    EXPECT_TRUE(device.received == ok_head(bytes.size()) + bytes) << "the file did not arrive byte for byte";
    // It took its time: hundreds of seconds of pauses.
    EXPECT_GE(core::Clock::now() - began, 300s);
}

TEST_F(MediaTest, AReaderThatStopsMidBodyIsCutShortAfter10Seconds) {
    // The 10 s count from the device's last byte, however long it read
    // before: nothing of the body, or slowly for a minute. Not sooner.
    const struct {
        const char* name;
        int slow_pieces;
    } cases[] = {{"reads nothing", 0}, {"stops after a minute of slow reading", 15}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = file_bytes(2'097'152);
        const Value offered = offer(bytes);
        const auto url = url_of(offered);
        SlowDevice device(clock, url);
        ASSERT_TRUE(device.ok());
        const auto ended = [&] { return status()["listening"] == false; };
        ASSERT_TRUE(device.response_began());
        for (int i = 0; i < c.slow_pieces; ++i) ASSERT_TRUE(device.pause(4s, ended) && device.take(4096));
        // The device reads nothing more. Its stack still acknowledges its
        // last bytes on timers of its own (a delayed acknowledgement, the
        // answer to the sender's window probe), in real time: for the first
        // seconds virtual time only follows real time, so that the server
        // learns of them when they are taken, not seconds of virtual time
        // later. Then the device says that it takes nothing more.
        const auto stopped_at = core::Clock::now();
        constexpr auto kSettle = 2s;
        ASSERT_TRUE(clock.advance_until([&] { return core::Clock::now() - stopped_at >= kSettle || ended(); }, 500ms));
        ASSERT_TRUE(device.wait(ended));
        const auto cut_after = core::Clock::now() - stopped_at;
        EXPECT_GE(cut_after, kStallLimit);
        // The server looks at what the device took once per kWriteLook while
        // its buffer is full, and time moves in steps of 500 ms.
        EXPECT_LE(cut_after, kStallLimit + kSettle + media_upload::kWriteLook + 500ms);
        EXPECT_EQ(status(),
                  status_record(false, 1, false, 0, "the transfer was cut short: Connection timed out (os error 110)"));
        EXPECT_TRUE(sim::media::refuses_connections(url.host, url.port));
    }
}

TEST_F(MediaTest, AStopResetsTheConnectionItIsServing) {
    // A device that reads slowly is mid-body when the server is stopped,
    // by the stop command or by the start of another upload. It receives
    // no more than its own buffers held by then, and the connection ends
    // while the server's clock stands still: neither the write limit nor
    // the server's life can be what ended it.
    const struct {
        const char* name;
        bool by_new_start;
    } cases[] = {{"media_upload_stop", false}, {"another media_upload_start", true}};
    // The small window's receive buffer is a few KiB; a stop that let the
    // transfer go on would deliver the rest of the 2 MiB.
    constexpr std::size_t kDeviceBuffers = 64 * 1024;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = file_bytes(2'097'152);
        const std::string response = ok_head(bytes.size()) + bytes;
        const Value offered = offer(bytes);
        SlowDevice device(clock, url_of(offered));
        ASSERT_TRUE(device.ok());
        const auto ended = [&] { return status()["listening"] == false; };
        ASSERT_TRUE(device.response_began());
        for (int i = 0; i < 5; ++i) ASSERT_TRUE(device.pause(4s, ended) && device.take(4096));
        ASSERT_GT(device.received.size(), ok_head(bytes.size()).size()) << "the body had not begun";

        const std::size_t held_at_stop = device.received.size() + device.unread();
        const auto stopped_at = core::Clock::now();
        if (c.by_new_start) {
            (void)offer("another");
        } else {
            EXPECT_EQ(backend.call("media_upload_stop"), CallResult::resolved(nullptr));
            EXPECT_EQ(status(), status_record(false, 0, false, 0));
        }
        ASSERT_TRUE(device.connection_ended());
        EXPECT_EQ(core::Clock::now(), stopped_at);
        bool reset = false;
        device.take_the_rest(&reset);
        EXPECT_TRUE(reset) << "the connection ended in an orderly close, after all the server had sent";
        EXPECT_LE(device.received.size(), held_at_stop + kDeviceBuffers);
        EXPECT_LT(device.received.size(), response.size());
        EXPECT_TRUE(response.starts_with(device.received)) << "what arrived is not the start of the response";
        EXPECT_TRUE(until_refused(offered));
    }
}

TEST_F(MediaTest, AStopRacingATransferLetsItFinishOrResetsIt) {
    // A device behind a small window that reads as fast as it can, and a
    // stop at one moment or another of the transfer: the device has the
    // whole response, closed in order, when the server had sent all of it
    // before the stop; else a reset ends it short. A stop that comes before
    // the server answered leaves the device with nothing.
    enum class StopAt { request_sent, connection_taken, file_sent };
    const struct {
        const char* name;
        std::size_t size;
        StopAt at;
    } cases[] = {
        {"3 bytes, as the request goes out", 3, StopAt::request_sent},
        {"3 bytes, once the server took the connection", 3, StopAt::connection_taken},
        {"3 bytes, once the file went out", 3, StopAt::file_sent},
        {"2 MiB, as the request goes out", 2'097'152, StopAt::request_sent},
        {"2 MiB, once the server took the connection", 2'097'152, StopAt::connection_taken},
        {"2 MiB, once the file went out", 2'097'152, StopAt::file_sent},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = file_bytes(c.size);
        const std::string response = ok_head(bytes.size()) + bytes;
        const Value offered = offer(bytes);
        const auto url = url_of(offered);
        RawConnection device(url.host, url.port, ConnectOptions{.small_window = true});
        ASSERT_TRUE(device.ok());
        device.send("GET " + url.path + " HTTP/1.1\r\n\r\n");
        bool reset = false;
        // The device reads on a thread of its own while the test stops the server.
        auto read = std::async(std::launch::async, [&] { return device.read_to_end(&reset); });
        if (c.at == StopAt::connection_taken) {
            ASSERT_TRUE(accepted(1));
        }
        if (c.at == StopAt::file_sent) {
            const auto give_up = std::chrono::steady_clock::now() + 60s;
            // The server sends on its own task; the record is the only sign of it.
            while (status()["served"] != true && std::chrono::steady_clock::now() < give_up)
                std::this_thread::sleep_for(2ms);
            ASSERT_EQ(status()["served"], true) << "the file did not go out within 60 s of real time";
        }
        EXPECT_EQ(backend.call("media_upload_stop"), CallResult::resolved(nullptr));
        ASSERT_EQ(read.wait_for(60s), std::future_status::ready) << "the device read for 60 s of real time";
        const std::string got = read.get();
        EXPECT_TRUE(response.starts_with(got)) << "what arrived is not the start of the response";
        if (reset) {
            EXPECT_LT(got.size(), response.size());
        } else {
            EXPECT_TRUE(got.empty() || got == response) << got.size() << " of " << response.size() << " bytes";
        }
        if (c.at == StopAt::file_sent) {
            EXPECT_FALSE(reset);
            EXPECT_TRUE(got == response) << got.size() << " of " << response.size() << " bytes";
        }
        EXPECT_EQ(status(), status_record(false, 0, false, 0));
        EXPECT_TRUE(until_refused(offered));
    }
}

}  // namespace
}  // namespace qorvi::media_upload::test
