/*
 * Sends a single GET per call and answers with the useful part of the reply. fetch() is given the
 * type the reply should have, and answer() turns the result into the outcome, with a small
 * function picking the field where only one is wanted. The two list calls pass through
 * unreadable_as() in between, with a message of their own. Parameters are taken by value because a
 * coroutine keeps them across its suspensions, where a reference could outlive the caller's
 * object.
 */
#include "cloud/library.hpp"

#include "cloud/frame.hpp"
#include "cloud/records.hpp"
#include "platform/http/encoding.hpp"

#include <vector>

namespace qorvi::cloud {
namespace {

constexpr std::string_view kLibraryUnreadable = "Could not read the library's item list from the cloud.";
constexpr std::string_view kMp3ListUnreadable = "Could not read the audio library's file list from the cloud.";

}  // namespace

asio::awaitable<core::Outcome<core::Value>> cloud_list_library(std::string access_token,
                                                               std::optional<std::string> item_type,
                                                               Settings settings) {
    // The type is encoded so that a `&` or `#` inside it cannot be taken for part of the URL's own
    // syntax.
    const std::string path = item_type ? "/library?type=" + http::percent_encode(*item_type) : "/library";
    co_return answer(
        unreadable_as(co_await fetch<LibraryListResponse>(settings, authed("GET", settings, path, access_token)),
                      kLibraryUnreadable),
        [](const LibraryListResponse& r) -> const auto& { return r.items; });
}

asio::awaitable<core::Outcome<core::Value>> cloud_get_library_download_url(std::string item_id,
                                                                           std::string access_token,
                                                                           Settings settings) {
    auto request = authed("GET", settings, "/library/" + http::percent_encode(item_id) + "/download", access_token);
    co_return answer(
        co_await fetch<LibraryDownloadResponse>(settings, std::move(request)),
        [](const LibraryDownloadResponse& r) -> const auto& { return r.download_url; });
}

asio::awaitable<core::Outcome<core::Value>> fetch_mp3_list(Settings settings) {
    // The path brings its own slash, so the base is expected to end without one.
    http::Request request{.method = "GET", .url = settings.object_store_base + "/mp3/files.json"};
    co_return answer(
        unreadable_as(co_await fetch<std::vector<std::string>>(settings, std::move(request)), kMp3ListUnreadable));
}

}  // namespace qorvi::cloud
