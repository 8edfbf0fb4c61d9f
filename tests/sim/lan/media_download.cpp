/*
 * Answers two device commands around a single background HTTP fetch. An accepted download_file
 * starts a thread that fetches without holding lock_, so status reads are still answered
 * meanwhile. The thread then takes lock_ and publishes the outcome in state_, which the next
 * download_status copies into its reply.
 */
#include "sim/lan/media_download.hpp"

#include "sim/media/device_client.hpp"

#include <utility>

namespace qorvi::sim::lan {

std::optional<MediaFault> media_fault_named(std::string_view name) {
    if (name == "none") return MediaFault::none;
    if (name == "busy") return MediaFault::busy;
    if (name == "unreachable") return MediaFault::unreachable;
    if (name == "stalled") return MediaFault::stalled;
    if (name == "bad_hash") return MediaFault::bad_hash;
    if (name == "silent") return MediaFault::silent;
    return std::nullopt;
}

MediaDownloads::MediaDownloads(MediaFault fault, Store store)
    : fault_(fault), store_(std::move(store)), state_(core::Value{{"state", "idle"}}) {}

MediaDownloads::~MediaDownloads() {
    if (worker_.joinable()) worker_.join();
}

namespace {

// A missing or non-string argument reads as empty, which the checks in answer then refuse.
std::string text_arg(const core::Value& args, const char* name) {
    return args.value(name, core::Value()).is_string() ? args[name].get<std::string>() : "";
}

core::Value failed(std::string msg) { return core::Value{{"state", "error"}, {"msg", std::move(msg)}}; }

/// The device's code for a download that went wrong.
std::string problem_code(const media::Download& d) {
    // The codes hang on the wording of the problem texts media::fetch_url sets, so both must
    // change together. A 404 gives "http_404"; a wrong body length or content type falls through
    // to "incomplete".
    if (d.problem.starts_with("could not connect")) return "http_begin";
    if (d.status != 0 && d.status != 200) return "http_" + std::to_string(d.status);
    if (d.problem == "no Content-Length") return "no_content_length";
    if (d.problem.starts_with("the SHA-256")) return "bad_hash";
    return "incomplete";
}

}  // namespace

std::optional<Reply> MediaDownloads::answer(const LaneRequest& r) {
    if (r.command == "download_status") {
        std::lock_guard lock(lock_);
        if (fault_ == MediaFault::silent && started_) return Reply::close();
        core::Value now = state_;
        // A good fetch leaves settle_reads_ at 2: the first read answers downloading at 100 and
        // sets verifying, the second answers verifying and sets complete, the third answers
        // complete. The copy taken above is what makes each read answer the state before its step.
        if (!running_ && settle_reads_ > 0) {
            --settle_reads_;
            state_ = settle_reads_ == 1 ? core::Value{{"state", "verifying"}} : core::Value{{"state", "complete"}};
        }
        return Reply::ok(r, std::move(now));
    }
    if (r.command != "download_file") return std::nullopt;
    const std::string url = text_arg(r.args, "url");
    const std::string path = text_arg(r.args, "path");
    const std::string sha256 = text_arg(r.args, "sha256");
    std::lock_guard lock(lock_);
    if (fault_ == MediaFault::busy || running_) return Reply::status(r, "error", "rejected:busy");
    if (url.empty()) return Reply::status(r, "error", "rejected:bad_url");
    if (path.empty() || path.front() != '/') return Reply::status(r, "error", "rejected:bad_path");
    if (sha256.size() != 64)
        return Reply::status(r, "error", sha256.empty() ? "rejected:sha256_required" : "rejected:bad_sha256");
    started_ = true;
    settle_reads_ = 0;
    if (fault_ == MediaFault::unreachable) {
        state_ = failed("http_begin");
        return Reply::ok(r);
    }
    state_ = core::Value{{"state", "downloading"}, {"pct", 0}};
    running_ = true;
    // Assigning over a joinable thread would terminate the process. Joining under lock_ cannot
    // deadlock, because run clears running_ in its last locked section.
    if (worker_.joinable()) worker_.join();  // the last download ended (running_ was false)
    worker_ = std::thread([this, url, path, sha256] { run(url, path, sha256); });
    return Reply::ok(r);
}

void MediaDownloads::run(std::string url, std::string path, std::string sha256) {
    media::Download got = media::fetch_url(url, sha256);
    std::lock_guard lock(lock_);
    running_ = false;
    // A real failure keeps its own code, even when a fault is set.
    if (!got.problem.empty()) {
        state_ = failed(problem_code(got));
    } else if (fault_ == MediaFault::stalled) {
        state_ = failed("stalled");
    } else if (fault_ == MediaFault::bad_hash) {
        state_ = failed("bad_hash");
    } else {
        // The store runs under lock_, so it must not call back into answer.
        store_(path, std::move(got.body));
        // The whole file is in: one read shows 100 %, one the check, then it is complete.
        state_ = core::Value{{"state", "downloading"}, {"pct", 100}};
        settle_reads_ = 2;
    }
}

}  // namespace qorvi::sim::lan
