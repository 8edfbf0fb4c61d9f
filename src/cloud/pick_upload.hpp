#pragma once
// The MP3 upload from an open dialog: the user picks the file, which is then
// uploaded to storage under "mp3s/" and its name.

#include "cloud/settings.hpp"
#include "core/file_dialog.hpp"
#include "core/json.hpp"
#include "core/outcome.hpp"
#include "platform/runtime/runtime.hpp"

#include <asio/awaitable.hpp>

#include <memory>
#include <string>

namespace qorvi::cloud {

/// Asks for the file ("Select MP3 to upload", one filter "Audio" with mp3);
/// a cancel fails with "cancelled" and sends nothing. Otherwise uploads it
/// as upload_file does, under "mp3s/" followed by its file name unchanged
/// ("mp3s/" alone when the name is not UTF-8 text).
asio::awaitable<core::Outcome<core::Value>> cloud_pick_and_upload_mp3(std::string access_token,
                                                                      std::shared_ptr<core::FileDialogs> dialogs,
                                                                      runtime::Runtime* runtime, Settings settings);

/// The object key of a picked file: "mp3s/" and the path's file name, or
/// "mp3s/" alone when that name is not UTF-8.
std::string mp3_key(const std::filesystem::path& picked);

}  // namespace qorvi::cloud
