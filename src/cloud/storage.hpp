#pragma once
// The account's files in object storage: listing a key prefix, pre-signed
// upload and download addresses, and the upload of a local file.

#include "cloud/settings.hpp"
#include "core/json.hpp"
#include "core/outcome.hpp"
#include "platform/runtime/runtime.hpp"

#include <asio/awaitable.hpp>

#include <filesystem>
#include <string>

namespace qorvi::cloud {

/// Uploads the file at `file` to object storage under `key` (used unchanged):
/// reads it whole on the runtime's blocking pool before any request (a
/// failure is the operating system's text alone), asks POST
/// /storage/upload-url for a pre-signed address with the content type
/// "audio/mpeg", then PUTs the bytes there with "Content-Type: audio/mpeg"
/// and no bearer. Answers the CloudFileInfo {key, size, last_modified 0}.
/// Every upload of a local file goes through here, whoever chose the file.
asio::awaitable<core::Outcome<core::Value>> upload_file(runtime::Runtime& runtime, std::filesystem::path file,
                                                        std::string key, std::string access_token, Settings settings);

asio::awaitable<core::Outcome<core::Value>> cloud_upload_file_from_path(std::string file_path, std::string s3_key,
                                                                        std::string access_token,
                                                                        runtime::Runtime* runtime, Settings settings);

/// GET /storage/files?prefix=…; the `files` array.
asio::awaitable<core::Outcome<core::Value>> cloud_list_files(std::string prefix, std::string access_token,
                                                             Settings settings);
/// POST /storage/upload-url {path, content_type}; the `upload_url` text.
asio::awaitable<core::Outcome<core::Value>> cloud_get_upload_url(std::string path, std::string content_type,
                                                                 std::string access_token, Settings settings);
/// GET /storage/download-url?key=…; the `download_url` text.
asio::awaitable<core::Outcome<core::Value>> cloud_get_download_url(std::string key, std::string access_token,
                                                                   Settings settings);

}  // namespace qorvi::cloud
