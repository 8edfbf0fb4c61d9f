#pragma once
// Saving to the user's disk through a save dialog: a text the page hands
// over, or a file fetched from an address (an audio file, a firmware image).
// A download is fetched whole before the dialog is shown, so a failed fetch
// shows none.

#include "cloud/settings.hpp"
#include "core/file_dialog.hpp"
#include "core/json.hpp"
#include "core/outcome.hpp"
#include "platform/runtime/runtime.hpp"

#include <asio/awaitable.hpp>

#include <memory>
#include <string>

namespace qorvi::files {

/// Writes `contents` where the user chooses ("JSON", json); the path, or
/// null when cancelled.
asio::awaitable<core::Outcome<core::Value>> save_file_to_disk(std::string default_name, std::string contents,
                                                              std::shared_ptr<core::FileDialogs> dialogs);

/// Fetches `downloadUrl` (no credentials) and saves it ("Audio", mp3): true
/// when written, false when cancelled.
asio::awaitable<core::Outcome<core::Value>> cloud_download_file_to_disk(std::string download_url,
                                                                        std::string default_name,
                                                                        cloud::Settings settings,
                                                                        std::shared_ptr<core::FileDialogs> dialogs,
                                                                        runtime::Runtime* pool);

/// The same for a firmware image ("Firmware image", bin): the path, or null
/// when cancelled.
asio::awaitable<core::Outcome<core::Value>> cloud_download_firmware_to_disk(std::string download_url,
                                                                            std::string default_name,
                                                                            cloud::Settings settings,
                                                                            std::shared_ptr<core::FileDialogs> dialogs,
                                                                            runtime::Runtime* pool);

}  // namespace qorvi::files
