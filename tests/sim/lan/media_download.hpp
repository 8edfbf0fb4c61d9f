#pragma once
// The controller's download_file and download_status: told a URL, a path and
// a SHA-256, it fetches the file over plain HTTP in the background, checks it
// and hands it to its file store, and reports how far it got when asked. A
// fault makes it refuse, never connect, report a failed transfer, or go
// silent on status reads.

#include "sim/lan/lane_server.hpp"

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace qorvi::sim::lan {

enum class MediaFault {
    none,
    busy,  // download_file is refused with "rejected:busy"
    unreachable,  // the URL is never fetched; the download ends with "http_begin"
    stalled,  // fetched, then reported as "stalled" and not stored
    bad_hash,  // fetched, then reported as "bad_hash" and not stored
    silent,  // status reads after the download_file are closed unanswered
};

/// The fault named by a fleet file's text, or none when the name is unknown.
std::optional<MediaFault> media_fault_named(std::string_view name);

class MediaDownloads {
public:
    /// Stores a downloaded file under the path the download_file named.
    using Store = std::function<void(const std::string& path, std::string bytes)>;

    MediaDownloads(MediaFault fault, Store store);
    MediaDownloads(const MediaDownloads&) = delete;
    MediaDownloads& operator=(const MediaDownloads&) = delete;
    ~MediaDownloads();

    /// The answer to download_file or download_status; none for another command.
    std::optional<Reply> answer(const LaneRequest& r);

private:
    void run(std::string url, std::string path, std::string sha256);

    MediaFault fault_;
    Store store_;
    std::mutex lock_;
    core::Value state_;  // what download_status answers as its data
    bool started_ = false;
    bool running_ = false;
    /// After a good fetch the reads step through these states before "complete".
    int settle_reads_ = 0;
    std::thread worker_;
};

}  // namespace qorvi::sim::lan
