/*
 * Ends each save request in a JSON value or an error. Both downloads share one path: the body is
 * fetched into memory, the user picks a place, and the blocking pool writes the file; the text
 * save skips the fetch and writes within its own coroutine. A cancelled dialog is a success all
 * the way up, an empty optional inside and null or false at the surface, so errors stand for a
 * fetch or a write that failed.
 */
#include "files/commands.hpp"

#include "cloud/frame.hpp"
#include "core/files.hpp"
#include "platform/http/encoding.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>

namespace qorvi::files {

namespace {

// The extension goes in without its dot, as in "Audio" with "mp3", and is the single pattern of
// the single filter.
core::FileDialogRequest save_dialog(std::string default_name, std::string filter, std::string extension) {
    return {.kind = core::DialogKind::save,
            .filters = {{std::move(filter), {std::move(extension)}}},
            .file_name = std::move(default_name)};
}

/// The whole body of a GET of `url` as given: no credentials, nothing
/// encoded by us.
asio::awaitable<core::Outcome<std::string>> download(const cloud::Settings& settings, std::string url) {
    // A named request: g++ 12 mishandles an aggregate temporary inside co_await.
    http::Request request{.method = "GET", .url = std::move(url)};
    auto response = co_await cloud::send(settings, std::move(request));
    if (!response) co_return core::fail(std::move(response.error()));
    // An answer can arrive and still carry a refusing status; ending here, before the body is
    // read, keeps an error page from being saved as the user's file.
    if (!cloud::success(response->status())) {
        co_return core::fail(fmt::format("Download failed (HTTP {})", http::status_text(response->status())));
    }
    co_return co_await response->read_body();
}

/// A download saved where the user chooses; the path, or nothing when the
/// dialog was cancelled. A failed write's system text is put into
/// `write_failure` ("{}" for the text alone).
asio::awaitable<core::Outcome<std::optional<std::string>>> download_to_disk(
    std::string url, core::FileDialogRequest dialog, std::string_view write_failure, const cloud::Settings& settings,
    std::shared_ptr<core::FileDialogs> dialogs, runtime::Runtime* pool) {
    // `settings` is only borrowed across the suspensions below, so the awaiting command must keep
    // its own copy alive until this ends; both commands do by taking it by value.
    auto body = co_await download(settings, std::move(url));
    if (!body) co_return core::fail(std::move(body.error()));
    auto chosen = co_await core::choose_file(std::move(dialogs), std::move(dialog));
    if (!chosen) co_return std::optional<std::string>();
    // The job borrows `chosen` and `body` from this coroutine's frame, which stays in place
    // because the coroutine is suspended until the job has finished.
    auto written = co_await pool->run_blocking([&] { return core::write_file(*chosen, *body); });
    // The pattern is a parameter, so fmt can't check it at compile time; a pattern with more than
    // one placeholder would throw here.
    if (!written) co_return core::fail(fmt::format(fmt::runtime(write_failure), written.error()));
    co_return core::display_path(*chosen);
}

}  // namespace

asio::awaitable<core::Outcome<core::Value>> save_file_to_disk(std::string default_name, std::string contents,
                                                              std::shared_ptr<core::FileDialogs> dialogs) {
    auto chosen = co_await core::choose_file(std::move(dialogs), save_dialog(std::move(default_name), "JSON", "json"));
    if (!chosen) co_return core::Value(nullptr);
    // No pool is handed to this command: the write holds the thread that resumed the coroutine
    // until it is done.
    if (auto written = core::write_file(*chosen, contents); !written) {
        co_return core::fail(fmt::format("Failed to write file: {}", written.error()));
    }
    co_return core::Value(core::display_path(*chosen));
}

asio::awaitable<core::Outcome<core::Value>> cloud_download_file_to_disk(std::string download_url,
                                                                        std::string default_name,
                                                                        cloud::Settings settings,
                                                                        std::shared_ptr<core::FileDialogs> dialogs,
                                                                        runtime::Runtime* pool) {
    auto saved =
        co_await download_to_disk(std::move(download_url), save_dialog(std::move(default_name), "Audio", "mp3"), "{}",
                                  settings, std::move(dialogs), pool);
    if (!saved) co_return core::fail(std::move(saved.error()));
    // The path itself is dropped; the caller learns only whether there was one.
    co_return core::Value(saved->has_value());
}

asio::awaitable<core::Outcome<core::Value>> cloud_download_firmware_to_disk(std::string download_url,
                                                                            std::string default_name,
                                                                            cloud::Settings settings,
                                                                            std::shared_ptr<core::FileDialogs> dialogs,
                                                                            runtime::Runtime* pool) {
    auto saved = co_await download_to_disk(std::move(download_url),
                                           save_dialog(std::move(default_name), "Firmware image", "bin"),
                                           "Failed to write firmware file: {}", settings, std::move(dialogs), pool);
    if (!saved) co_return core::fail(std::move(saved.error()));
    // Two layers are unwrapped in turn: the outcome tells whether anything failed, the optional
    // inside it whether the user chose a place.
    if (!*saved) co_return core::Value(nullptr);
    co_return core::Value(**saved);
}

}  // namespace qorvi::files
