#pragma once
// The application's self-updater: asks the update feed for a newer release,
// downloads it with progress, checks its signature against the build's key
// and only then installs it over the target executable.
//
// The feed answers GET <endpoint> (the template's {{target}}, {{arch}} and
// {{current_version}} filled in) with 204 when there is nothing newer, or 200
// with the manifest {"version", "date"?, "body"?, "url", "signature"}: `url`
// an https address of the new executable, `signature` the Base64 signature
// text of its bytes (signature.hpp). Everything travels over https only.
//
// Both requests are bounded: a feed that goes silent fails the check or the
// download after Settings::idle_limit, the whole manifest must have come
// within Settings::manifest_limit of the request however slowly it
// trickles, a manifest may hold at most Settings::max_manifest bytes, and
// the executable at most Settings::max_artifact, refused on its declared
// length before a byte of it is kept, or as soon as a body of unknown length
// grows past the bound.
//
// The download is never held in memory: it is written as it comes to a
// temporary file beside the target (in a private folder of its own where
// there is no target) and its signature checked over what was written; only
// then may the file be renamed over the target. A download that fails leaves
// no file behind, nor, through abandon(), one under way when the process
// ends. What a killed or crashed run left is taken by remove_leftovers() at
// the next start; a download under way holds its file (or its folder) under
// an exclusive lock, which that sweep respects, so that one instance never
// takes another's download.
//
// The check's update and the downloaded file are resources of the host,
// named by an id and released by close(), which removes a file not installed.

#include "core/json.hpp"
#include "core/outcome.hpp"
#include "platform/http/client.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace qorvi::desktop::updater {

/// The texts the page shows as they are.
inline constexpr std::string_view kNoKey = "Updates are not set up in this build (no update key).";
inline constexpr std::string_view kBadKey = "The update key of this build is not valid.";
inline constexpr std::string_view kOtherKey = "The update was signed with a different key.";
inline constexpr std::string_view kMismatch = "The update's signature does not match — it was not installed.";
inline constexpr std::string_view kBadManifest = "The update server sent a manifest this version cannot read.";
inline constexpr std::string_view kNoTarget = "This host has no file to install an update to.";
inline constexpr std::string_view kInstalledAlready = "This update has been installed already.";
inline constexpr std::string_view kManifestBrokenOff = "The update server broke off its manifest.";
inline constexpr std::string_view kDownloadBrokenOff =
    "The update server broke off the download — the update was not installed.";

struct Settings {
    /// The feed address with {{target}}, {{arch}} and {{current_version}}.
    std::string endpoint;
    /// The build's public key text; empty when the build has none.
    std::string pubkey;
    /// The running version, a semantic version.
    std::string current_version;
    http::Trust trust;
    /// The executable an update replaces; none where nothing may be replaced.
    std::optional<std::filesystem::path> target;
    /// How long the feed may send nothing before a check or a download fails.
    std::chrono::seconds idle_limit{30};
    /// How long the feed has, from the request, to send the whole manifest.
    std::chrono::seconds manifest_limit{60};
    /// The largest manifest read, and the largest executable downloaded.
    std::uint64_t max_manifest = 1024 * 1024;
    std::uint64_t max_artifact = 512 * 1024 * 1024;
};

/// The texts of the bounds, with the figures of the settings:
/// "The update server sent nothing for 30 seconds.",
/// "The update server sent nothing for 30 seconds — the update was not installed.",
/// "The update server did not send its manifest within 60 seconds.",
/// "The update server sent a manifest larger than 1 MiB.",
/// "The update server offered a file larger than 512 MiB — it was not installed."
std::string silent_check_error(const Settings& settings);
std::string silent_download_error(const Settings& settings);
std::string late_manifest_error(const Settings& settings);
std::string manifest_too_large_error(const Settings& settings);
std::string artifact_too_large_error(const Settings& settings);

/// Removes what downloads of earlier runs left: the temporary files of the
/// target beside it, and the private folders in the system's temporary
/// folder. Only regular files of this user with exactly those names, and
/// folders of this user with exactly that name and mode holding nothing else;
/// never a download that a running instance holds.
void remove_leftovers(const Settings& settings);

/// "x86_64" or "aarch64": the processor this build runs on.
std::string_view host_arch();

/// -1, 0 or 1 by semantic-version precedence; none when either is no
/// semantic version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

/// One message of the download's progress, as the page's channel takes it:
/// {"event":"Started","data":{"contentLength":n|null}},
/// {"event":"Progress","data":{"chunkLength":n}}, {"event":"Finished"}.
using Progress = std::function<void(const core::Value&)>;

class Updater {
public:
    explicit Updater(Settings settings);
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    /// Null when nothing newer is offered, else {"rid", "version",
    /// "currentVersion", "date", "body"}.
    asio::awaitable<core::Outcome<core::Value>> check();
    /// Downloads and verifies the update `rid`; answers the id of a resource
    /// that holds the verified file.
    asio::awaitable<core::Outcome<std::int64_t>> download(std::int64_t rid, Progress progress);
    /// Installs a downloaded file (a resource of download()).
    core::Outcome<void> install(std::int64_t bytes_rid);
    /// Downloads, verifies and installs the update `rid`.
    asio::awaitable<core::Outcome<void>> download_and_install(std::int64_t rid, Progress progress);

    /// Releases a resource; false when the id names none of the updater's.
    bool close(std::int64_t rid);

    /// For an end of the process that runs no destructors: removes the file
    /// of every download under way or not installed (an install under way
    /// that has not replaced the target yet fails), and refuses new ones.
    void abandon();

    /// The resource ids are taken from the host's one counter.
    void set_id_source(std::function<std::int64_t()> next_id) { next_id_ = std::move(next_id); }

    const Settings& settings() const { return settings_; }

private:
    struct Offer {
        std::string url;
        std::string signature;
    };
    /// A verified download waiting for its install.
    class Staged;
    struct Files;
    struct Downloaded {
        std::shared_ptr<Staged> file;
    };
    using Resource = std::variant<Offer, Downloaded>;

    asio::awaitable<core::Outcome<std::shared_ptr<Staged>>> fetch_verified(std::int64_t rid, const Progress& progress);
    core::Outcome<std::shared_ptr<Staged>> stage() const;
    /// The updater's text for a failure of the client: the bounds' own
    /// texts, anything else as it is.
    std::string check_error(const std::string& client_error) const;
    std::string download_error(const std::string& client_error) const;
    std::int64_t keep(Resource resource);

    Settings settings_;
    std::function<std::int64_t()> next_id_;
    std::mutex m_;
    std::int64_t own_next_ = 1;
    std::map<std::int64_t, Resource> resources_;
    std::shared_ptr<Files> files_;
};

}  // namespace qorvi::desktop::updater
