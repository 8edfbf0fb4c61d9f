/*
 * Runs an upload from dialog to storage in one coroutine: it awaits the user's choice, derives the
 * object key from the path and hands both to upload_file, whose outcome becomes its own.
 */
#include "cloud/pick_upload.hpp"

#include "cloud/storage.hpp"
#include "core/text.hpp"

#include <span>

namespace qorvi::cloud {

std::string mp3_key(const std::filesystem::path& picked) {
    const std::string name = picked.filename().native();
    std::string key = "mp3s/";
    // An empty name, as from a path ending in a slash, also leaves just the prefix.
    if (core::is_valid_utf8(std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()))) key += name;
    return key;
}

namespace {
// Built outside the coroutine: g++ 12 cannot keep a braced list of filters in
// a coroutine's frame.
core::FileDialogRequest mp3_dialog() {
    return {.kind = core::DialogKind::open, .title = "Select MP3 to upload", .filters = {{"Audio", {"mp3"}}}};
}
}  // namespace

asio::awaitable<core::Outcome<core::Value>> cloud_pick_and_upload_mp3(std::string access_token,
                                                                      std::shared_ptr<core::FileDialogs> dialogs,
                                                                      runtime::Runtime* runtime, Settings settings) {
    auto picked = co_await core::choose_file(std::move(dialogs), mp3_dialog());
    if (!picked) co_return core::fail("cancelled");
    // Needs its own statement: the call below moves from picked, and argument evaluation order is
    // unspecified.
    auto key = mp3_key(*picked);
    // From here on runtime must not be null.
    co_return co_await upload_file(*runtime, std::move(*picked), std::move(key), std::move(access_token),
                                   std::move(settings));
}

}  // namespace qorvi::cloud
