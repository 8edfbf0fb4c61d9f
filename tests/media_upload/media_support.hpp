#pragma once
// What the media upload tests share: a back end in virtual time, files to
// offer, the offer's parts and a bounded wait for the server's record.

#include "core/files.hpp"
#include "sim/media/device_client.hpp"
#include "support/backend.hpp"
#include "support/temp_dir.hpp"
#include "support/virtual_clock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace qorvi::media_upload::test {

using core::Value;
using namespace std::chrono_literals;

/// `size` bytes that differ from place to place, so a misplaced byte shows.
inline std::string file_bytes(std::size_t size) {
    std::string out(size, '\0');
    std::uint32_t x = 2463534242u;
    for (auto& c : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return out;
}

inline Value start_args(const std::filesystem::path& path, const std::string& device_ip) {
    Value a = Value::object();
    a["path"] = path.string();
    a["deviceIp"] = device_ip;
    return a;
}

/// The record of a server, as the page reads it.
inline Value status_record(bool listening, unsigned connections, bool served, std::uint64_t bytes_sent,
                           Value error = nullptr) {
    Value v = Value::object();
    v["listening"] = listening;
    v["connections"] = connections;
    v["served"] = served;
    v["bytesSent"] = bytes_sent;
    v["error"] = std::move(error);
    return v;
}

class MediaTest : public ::testing::Test {
protected:
    testing::VirtualClock clock;
    testing::Backend backend;
    testing::TempDir files;

    std::filesystem::path write_file(const std::string& name, const std::string& bytes) {
        const auto path = files / name;
        EXPECT_TRUE(core::write_file_atomic(path, bytes));
        return path;
    }
    /// Starts a server for `bytes` toward `device_ip`; the offer.
    Value offer(const std::string& bytes, const std::string& device_ip = "127.0.0.1") {
        const auto answer = backend.call("media_upload_start", start_args(write_file("song.mp3", bytes), device_ip));
        EXPECT_TRUE(answer.ok) << answer;
        return answer.ok.value_or(Value::object());
    }
    Value status() { return backend.call("media_upload_status").ok.value_or(Value("no answer")); }
    /// Moves virtual time on until the record satisfies `done` (a server
    /// looks at its stop flag and its life between 0.5 s accept waits). A
    /// server always has a wait armed while it only waits, so time moves
    /// only then: never while a busy machine keeps it between two waits.
    template <class Done>
    bool status_until(Done done, std::chrono::milliseconds step = 100ms) {
        return clock.advance_until([&] { return done(status()); }, step);
    }
    /// Waits (real time, bounded) until the server has accepted `n`
    /// connections; accepting a waiting connection needs no time to pass.
    bool accepted(unsigned n) {
        for (int i = 0; i < 4000; ++i) {
            if (status()["connections"].get<unsigned>() >= n) return true;
            // The server takes a connection on its own task; the status is
            // the only sign of it.
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
    /// Moves virtual time on until the URL's port refuses connections.
    bool until_refused(const Value& offer) {
        const auto url = sim::media::parse_http_url(offer["url"].get<std::string>());
        if (!url) return false;
        return clock.advance_until([&] { return sim::media::refuses_connections(url->host, url->port); }, 100ms);
    }
};

inline sim::media::HttpUrl url_of(const Value& offer) {
    return sim::media::parse_http_url(offer.value("url", "")).value_or(sim::media::HttpUrl{});
}

}  // namespace qorvi::media_upload::test
