#pragma once
// Saving a show to an encrypted show file and opening one again, through the
// host's file dialogs.

#include "core/file_dialog.hpp"
#include "core/json.hpp"
#include "core/outcome.hpp"
#include "core/record_shape.hpp"

#include <asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

namespace qorvi::show_container {

/// An opened file, as `open_show_file_from_disk` answers it.
inline constexpr core::MemberShape kOpenedShowFileMembers[] = {{"name", "text"}, {"json", "text"}};
inline constexpr core::RecordShape kOpenedShowFileShape{"OpenedShowFile", kOpenedShowFileMembers};

/// Seals `contents` under a fresh salt and nonce, then asks where to save it
/// (a dialog titled "Save Show"; "Qorvi Show", qrv, the name proposed as
/// given) and writes it there.
/// Answers the path, or null when the dialog was cancelled.
asio::awaitable<core::Outcome<core::Value>> save_show_container_to_disk(std::string default_name, std::string contents,
                                                                        std::shared_ptr<core::FileDialogs> dialogs);

/// Asks for a show file ("Qorvi Show": qrv, qorvishow, json; "All files") in
/// a dialog titled `title`, "Open Show" when absent (the page names what the
/// file is for), and answers {"name", "json"}: its file name and its show
/// text. Null when the dialog was cancelled.
asio::awaitable<core::Outcome<core::Value>> open_show_file_from_disk(std::optional<std::string> title,
                                                                     std::shared_ptr<core::FileDialogs> dialogs);

}  // namespace qorvi::show_container
