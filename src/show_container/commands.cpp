/*
 * Moves show text between the caller and a file the user picks, leaving the format and the
 * encryption to the container functions. Saving seals in memory, asks for a path and then writes;
 * opening asks, reads the whole file and then unpacks it. Both are coroutines that suspend while
 * the dialog is open, and both answer a null value when no file is chosen, which keeps a cancelled
 * dialog apart from an error.
 */
#include "show_container/commands.hpp"

#include "core/files.hpp"
#include "core/text.hpp"
#include "show_container/container.hpp"

#include <fmt/format.h>

#include <span>

namespace qorvi::show_container {

namespace {

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

/// The text sealed under a fresh salt and nonce from the system's source.
core::Outcome<core::Bytes> seal_fresh(std::string_view contents) {
    // GCM must not see a nonce twice under one key, so both values are drawn anew for each save. A
    // failed draw returns before sealing, so the zeroed arrays are not used.
    Salt salt{};
    if (auto drawn = core::os_random(salt); !drawn) {
        return core::fail(fmt::format("Could not generate a salt from the system RNG: {}", drawn.error()));
    }
    crypto::GcmNonce nonce{};
    if (auto drawn = core::os_random(nonce); !drawn) {
        return core::fail(fmt::format("Could not generate a nonce from the system RNG: {}", drawn.error()));
    }
    return seal_show_container(bytes_of(contents), salt, nonce);
}

// The dialogs are built outside the coroutines: g++ 12 cannot keep a braced
// list of filters in a coroutine's frame.
core::FileDialogRequest save_dialog(std::string default_name) {
    return {.kind = core::DialogKind::save,
            .title = "Save Show",
            .filters = {{"Qorvi Show", {"qrv"}}},
            .file_name = std::move(default_name)};
}

core::FileDialogRequest open_dialog(std::optional<std::string> title) {
    // The json extension is offered because open_show_container also passes plain UTF-8 text
    // through.
    return {.kind = core::DialogKind::open,
            .title = std::move(title).value_or("Open Show"),
            .filters = {{"Qorvi Show", {"qrv", "qorvishow", "json"}}, {"All files", {"*"}}}};
}

}  // namespace

// Parameters are taken by value, as the coroutine keeps them in its frame while it is suspended; a
// reference could dangle by then.
asio::awaitable<core::Outcome<core::Value>> save_show_container_to_disk(std::string default_name, std::string contents,
                                                                        std::shared_ptr<core::FileDialogs> dialogs) {
    // Sealed before the dialog, so that a sealing error comes without one.
    auto sealed = seal_fresh(contents);
    if (!sealed) co_return core::fail(std::move(sealed.error()));

    auto chosen = co_await core::choose_file(std::move(dialogs), save_dialog(std::move(default_name)));
    if (!chosen) co_return core::Value(nullptr);
    const std::string_view file(reinterpret_cast<const char*>(sealed->data()), sealed->size());
    if (auto written = core::write_file(*chosen, file); !written) {
        co_return core::fail(fmt::format("Failed to write file: {}", written.error()));
    }
    co_return core::Value(core::display_path(*chosen));
}

asio::awaitable<core::Outcome<core::Value>> open_show_file_from_disk(std::optional<std::string> title,
                                                                     std::shared_ptr<core::FileDialogs> dialogs) {
    auto chosen = co_await core::choose_file(std::move(dialogs), open_dialog(std::move(title)));
    if (!chosen) co_return core::Value(nullptr);
    auto file = core::read_file(*chosen);
    if (!file) co_return core::fail(fmt::format("Failed to read file: {}", file.error()));
    // A path without a file name falls back to the whole display path.
    auto name = core::file_name_lossy(*chosen).value_or(core::display_path(*chosen));
    auto text = open_show_container(bytes_of(*file));
    if (!text) co_return core::fail(std::move(text.error()));
    core::Value answer = core::Value::object();
    answer["name"] = std::move(name);
    // The text goes in as a string and is not parsed here, so a plain file may hold something
    // other than JSON.
    answer["json"] = std::move(*text);
    co_return answer;
}

}  // namespace qorvi::show_container
