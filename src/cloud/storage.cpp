/*
 * Builds the storage requests and turns their replies into JSON values or error texts. The listing
 * and the two address calls each make one authorised request through fetch and let answer pick a
 * single field of the decoded record. upload_file is a chain instead: read the file, ask for an
 * address, PUT the bytes, with the first failure ending it. Strings and settings are taken by
 * value so that they live in the coroutine frame across suspensions, while the runtime is only
 * referred to and must outlive the upload.
 */
#include "cloud/storage.hpp"

#include "cloud/frame.hpp"
#include "cloud/records.hpp"
#include "core/compiler.hpp"
#include "core/files.hpp"
#include "platform/http/encoding.hpp"

namespace qorvi::cloud {

namespace {

constexpr std::string_view kFilesUnreadable = "Could not read the account's file list from the cloud.";

// Shared by the address request and the PUT header, because a pre-signed address may be bound to
// the content type it was asked for.
constexpr const char* kAudioType = "audio/mpeg";

/// The record in its declared order (path, content_type), not sorted.
http::Request upload_url_request(const Settings& settings, const UploadUrlRequest& body, std::string_view token) {
    return authed_record("POST", settings, "/storage/upload-url", to_value(body), token);
}

}  // namespace

QORVI_FRAME_DELETE_WARNING_OFF
asio::awaitable<core::Outcome<core::Value>> upload_file(runtime::Runtime& runtime, std::filesystem::path file,
                                                        std::string key, std::string access_token, Settings settings) {
    // A named function object: g++ 12 destroys a temporary with a
    // non-trivial capture twice when it sits inside a co_await expression.
    auto read = [file = std::move(file)] { return core::read_file(file); };
    auto bytes = co_await runtime.run_blocking(std::move(read));
    if (!bytes) co_return core::fail(std::move(bytes.error()));

    // The key is copied here, not moved, since the final answer still needs it.
    auto ask = upload_url_request(settings, {.path = key, .content_type = kAudioType}, access_token);
    auto asked = co_await send(settings, std::move(ask));
    if (!asked) co_return core::fail(std::move(asked.error()));
    // The status is checked before the body is decoded, so a refusal is reported with its own text
    // and not as an unreadable record.
    if (auto ok = co_await check_status_showing_body(*asked, "Failed to get upload URL (HTTP {}): {}"); !ok)
        co_return core::fail(std::move(ok.error()));
    auto target = co_await read_answer<UploadUrlResponse>(*asked);
    if (!target) co_return core::fail(std::move(target.error()));

    // Taken now because the next statement moves the bytes into the request.
    const std::uint64_t size = bytes->size();
    // Built by hand, without the authed helper: a pre-signed address carries its authorisation in
    // the URL, so the account's token stays away from the storage host.
    http::Request put{.method = "PUT",
                      .url = std::move(target->upload_url),
                      .headers = {{"Content-Type", kAudioType}},
                      .body = std::move(*bytes)};
    auto stored = co_await send(settings, std::move(put));
    if (!stored) co_return core::fail(std::move(stored.error()));
    if (auto ok = co_await check_status_showing_body(*stored, "Upload failed (HTTP {}): {}"); !ok)
        co_return core::fail(std::move(ok.error()));
    // The size is that of the bytes read, not one the host reports, and last_modified 0 means that
    // no time is known.
    co_return to_value(CloudFileInfo{.key = std::move(key), .size = size, .last_modified = 0});
}
QORVI_FRAME_DELETE_WARNING_ON

asio::awaitable<core::Outcome<core::Value>> cloud_upload_file_from_path(std::string file_path, std::string s3_key,
                                                                        std::string access_token,
                                                                        runtime::Runtime* runtime, Settings settings) {
    // The pointer is dereferenced unchecked, so the caller must pass a live runtime.
    co_return co_await upload_file(*runtime, std::filesystem::path(std::move(file_path)), std::move(s3_key),
                                   std::move(access_token), std::move(settings));
}

asio::awaitable<core::Outcome<core::Value>> cloud_list_files(std::string prefix, std::string access_token,
                                                             Settings settings) {
    // Without the encoding a prefix such as "a&b" would end at the "&" and list everything under
    // "a".
    auto request = authed("GET", settings, "/storage/files?prefix=" + http::percent_encode(prefix), access_token);
    // The selector returns a reference, so it does not copy the file array itself.
    co_return answer(
        unreadable_as(co_await fetch<CloudFilesResponse>(settings, std::move(request)), kFilesUnreadable),
        [](const CloudFilesResponse& r) -> const auto& { return r.files; });
}

asio::awaitable<core::Outcome<core::Value>> cloud_get_upload_url(std::string path, std::string content_type,
                                                                 std::string access_token, Settings settings) {
    // Here the content type is the caller's choice, unlike the fixed one of upload_file.
    auto request =
        upload_url_request(settings, {.path = std::move(path), .content_type = std::move(content_type)}, access_token);
    co_return answer(
        co_await fetch<UploadUrlResponse>(settings, std::move(request)),
        [](const UploadUrlResponse& r) -> const auto& { return r.upload_url; });
}

asio::awaitable<core::Outcome<core::Value>> cloud_get_download_url(std::string key, std::string access_token,
                                                                   Settings settings) {
    auto request = authed("GET", settings, "/storage/download-url?key=" + http::percent_encode(key), access_token);
    co_return answer(
        co_await fetch<DownloadUrlResponse>(settings, std::move(request)),
        [](const DownloadUrlResponse& r) -> const auto& { return r.download_url; });
}

}  // namespace qorvi::cloud
