#pragma once
// The media upload commands: a device fetches an MP3 file from a one-shot
// HTTP server on this computer's address toward it, checking the file
// against the SHA-256 it is given.

#include "core/file_dialog.hpp"
#include "core/json.hpp"
#include "core/outcome.hpp"
#include "core/record_shape.hpp"
#include "media_upload/server_state.hpp"
#include "platform/runtime/runtime.hpp"

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace qorvi::media_upload {

/// The chosen file, as `pick_media_file` answers it.
inline constexpr core::MemberShape kPickedMediaFileMembers[] = {
    {"path", "text"}, {"name", "text"}, {"size", "u64"}, {"sha256", "text"}};
inline constexpr core::RecordShape kPickedMediaFileShape{"PickedMediaFile", kPickedMediaFileMembers};
/// Where the device fetches the file, as `media_upload_start` answers it.
inline constexpr core::MemberShape kMediaUploadOfferMembers[] = {{"url", "text"}, {"sha256", "text"}, {"size", "u64"}};
inline constexpr core::RecordShape kMediaUploadOfferShape{"MediaUploadOffer", kMediaUploadOfferMembers};

/// The largest file a device accepts.
inline constexpr std::uint64_t kMaxUploadSize = 2 * 1024 * 1024;

/// 16 bytes of the operating system's random source as 32 lower-case
/// hexadecimal digits.
core::Outcome<std::string> random_token();

/// This computer's address on the route to `device_ip` (an IPv4 or IPv6
/// address, nothing else): a UDP socket connected toward the device's port
/// 9 selects the route; nothing is sent.
core::Outcome<asio::ip::address> route_local_address(const std::string& device_ip);

struct FileDigest {
    std::string sha256;
    std::uint64_t size = 0;
};
/// The SHA-256 and size of a whole file, read in pieces and not kept.
core::Outcome<FileDigest> read_and_hash_file(const std::filesystem::path& path);

/// Shows the open dialog for one MP3 file ("Choose Media File") and answers
/// the `PickedMediaFile` {path, name, size, sha256} of the chosen file, or
/// null when the user cancelled. The file is read (on the pool for blocking
/// work) only to learn its size and digest.
asio::awaitable<core::Outcome<core::Value>> pick_media_file(std::shared_ptr<core::FileDialogs> dialogs,
                                                            runtime::Runtime* runtime);

/// Reads the file, opens the server toward `device_ip` and answers the
/// `MediaUploadOffer` {url, sha256, size}. Whatever server ran before is
/// stopped first, also when this start fails. The file is read on the
/// runtime's pool for blocking work; the server runs as a task of `runtime`.
asio::awaitable<core::Outcome<core::Value>> media_upload_start(std::string path, std::string device_ip,
                                                               std::shared_ptr<MediaServerState> state,
                                                               runtime::Runtime* runtime);
/// The registered server's `MediaServerStatus`, or the record of no server.
core::Outcome<core::Value> media_upload_status(std::shared_ptr<MediaServerState> state);
/// Stops the registered server, if any; answers null.
core::Outcome<core::Value> media_upload_stop(std::shared_ptr<MediaServerState> state);

}  // namespace qorvi::media_upload
