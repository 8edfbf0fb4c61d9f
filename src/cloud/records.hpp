/*
 * Maps the service's JSON bodies to plain structs and back. A struct holds the data and its Schema
 * specialisation pairs JSON keys with members; from_json fills a struct through that list, and
 * to_value and to_json write it out again. A member left out of the Schema still compiles but is
 * neither read nor written. A specialisation has to stand before the first use that instantiates
 * it, so the schemas come ahead of kAnswerShapes, which turns them into shape descriptions at
 * compile time.
 */
#pragma once
// The records of the cloud REST service, with the service's snake_case keys.
// Fields stand in declaration order, the order in which they are written;
// reading and writing are those of record_io.hpp. The two request bodies
// (UploadUrlRequest, NewHardwareTokenRequest) come last.

#include "cloud/record_io.hpp"
#include "core/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace qorvi::cloud {

// The {} initialisers only give a fresh struct zeros; they don't make a key optional.
// {"key":"a.mp3","size":10} fails with missing_field for last_modified.
struct CloudFileInfo {
    std::string key;
    std::uint64_t size{};
    std::uint64_t last_modified{};
};
// "files":[] reads as an empty list, while an absent or null "files" fails. One bad entry fails
// the whole response, because the vector reader returns at the first error.
struct CloudFilesResponse {
    std::vector<CloudFileInfo> files;
};
struct UploadUrlResponse {
    std::string upload_url;
};
// Shares no key with UploadUrlResponse, so reading one body as the other skips the unknown key and
// then fails with missing_field.
struct DownloadUrlResponse {
    std::string download_url;
};
// The two expiry values are independent: either may be absent or null without failing the read,
// and is then written as null.
struct ClaimCodeResponse {
    std::string claim_code;
    std::optional<std::int64_t> expires_at;
    std::optional<std::int64_t> expires_in_days;
};
// Has no member for the token text itself; a "token" key in such an object is skipped.
// NewHardwareToken is the record that carries it.
struct HardwareTokenInfo {
    std::string token_id;
    std::string label;
    std::int64_t created_at{};
};
struct HardwareTokensListResponse {
    std::vector<HardwareTokenInfo> tokens;
};
struct NewHardwareToken {
    std::string token_id;
    std::string token;
    std::string label;
};
// None of the seven fields is optional, so an object lacking one is refused rather than read with
// an empty string or port 0 in its place.
struct IotCredentials {
    std::string thing_name;
    std::string certificate_id;
    std::string certificate_pem;
    std::string private_key_pem;
    std::string ca_cert_pem;
    std::string endpoint;
    // The C++ type sets the range: the reader gets 65535 as its limit, so 8883 fits and 70000
    // doesn't. A wider type would also change the field's kind in the shape from "u16".
    std::uint16_t port{};
};
// Either side may hold any JSON value. An absent side and a null one both become none and can't be
// told apart afterwards: {} reads successfully and is written as {"reported":null,"desired":null}.
struct DeviceShadow {
    std::optional<core::Json> reported;
    std::optional<core::Json> desired;
};
struct LibraryItem {
    std::string item_id;
    std::string title;
    std::string item_type;
    // Text, as is published below, and not a boolean: both go through the string reader, so code
    // that tests them has to compare strings.
    std::string is_free;
    std::string published;
    std::int64_t created_at{};
};
struct LibraryListResponse {
    std::vector<LibraryItem> items;
};
struct LibraryDownloadResponse {
    std::string download_url;
    // Unsigned 32-bit, so the limit is 4294967295. DownloadUrlResponse can read the same object,
    // but skips this key and loses the value.
    std::uint32_t expires_in{};
};
struct FirmwareLatest {
    std::string version;
    std::string url;
    std::string variant;
    std::string sha256;
    std::uint64_t size{};
    std::optional<std::string> release_notes;
    std::optional<std::int64_t> released_at;
};
// Only updated_at may be absent or null; a device lacking another key fails, and with it the
// DevicesListResponse that contains it.
struct RegisteredDevice {
    std::string device_id;
    std::string label;
    std::string model;
    std::string serial_number;
    std::string firmware;
    std::string controller_name;
    std::int64_t registered_at{};
    std::optional<std::int64_t> updated_at;
};
struct DevicesListResponse {
    std::vector<RegisteredDevice> devices;
};
// Has to be complete before DeviceDetail, which holds it by value inside an optional.
struct DeviceDetailMemory {
    std::optional<std::string> flash;
    std::optional<std::string> psram;
};
struct DeviceDetail {
    std::string device_id;
    std::string label;
    std::string serial_number;
    std::string model;
    std::string firmware;
    std::optional<std::string> controller_id;
    std::string controller_name;
    // None and an empty object stay distinct: null gives none and is written as null, while {}
    // gives a present record whose two fields are none, written as {"flash":null,"psram":null}.
    std::optional<DeviceDetailMemory> memory;
    std::optional<core::Json> peripherals;
    std::optional<std::string> release_date;
    std::optional<std::string> company;
    std::int64_t registered_at{};
    std::optional<std::int64_t> updated_at;
};
struct LanKeyResponse {
    std::string lan_key;
};
// The four named fields are required. With those present, an additional "heap":9 lands in extra as
// {"heap":9} and is written after submitted_at as a plain member, not nested under "extra".
struct DiagnosticEntry {
    std::string diagnostic_id;
    std::string device_id;
    std::string account_id;
    std::int64_t submitted_at{};
    /// Every member of the body the record does not name, with its value.
    core::Json extra = core::Json::object();
};
struct DiagnosticsListResponse {
    std::vector<DiagnosticEntry> diagnostics;
    // Required, and not compared with the number of entries read; use diagnostics.size() for the
    // actual length.
    std::int64_t count{};
};
// Works like DiagnosticEntry, with alert_type as a further required text. A repeated named key
// fails as a duplicate, whereas for a repeated unnamed key the later value stays in extra.
struct AlertEntry {
    std::string alert_id;
    std::string device_id;
    std::string account_id;
    std::string alert_type;
    std::int64_t triggered_at{};
    /// Every member of the body the record does not name, with its value.
    core::Json extra = core::Json::object();
};
struct AlertsListResponse {
    std::vector<AlertEntry> alerts;
    std::int64_t count{};
};
struct AlertConfig {
    // The default serves only a struct built in code. The type isn't optional, so a body without
    // "alert_enabled" fails instead of reading as false.
    bool alert_enabled = false;
    std::optional<std::string> alert_email;
    std::optional<std::string> effective_email;
    std::optional<core::Json> thresholds;
    std::optional<std::string> sns_subscription_arn;
};
// Nothing here checks the two texts: a default-built request is written as
// {"path":"","content_type":""}, so the caller has to fill both.
struct UploadUrlRequest {
    std::string path;
    std::string content_type;
};
struct NewHardwareTokenRequest {
    std::string label;
};

// The order of the fields is part of the format, since the reader also accepts an array by
// position: ["a.mp3",10,1700] gives key "a.mp3", size 10 and last_modified 1700. Reordering them
// changes how such arrays are read and the order of the written keys.
template <>
struct Schema<CloudFileInfo> {
    // Appears in reader errors as "struct CloudFileInfo" and serves as the type name in shapes.
    // The "files" member of CloudFilesResponse refers to this record by it, so the name has to
    // stay unique among the records.
    static constexpr std::string_view name = "CloudFileInfo";
    static constexpr auto fields = std::tuple{field("key", &CloudFileInfo::key), field("size", &CloudFileInfo::size),
                                              field("last_modified", &CloudFileInfo::last_modified)};
};
template <>
struct Schema<CloudFilesResponse> {
    static constexpr std::string_view name = "CloudFilesResponse";
    static constexpr auto fields = std::tuple{field("files", &CloudFilesResponse::files)};
};
template <>
struct Schema<UploadUrlResponse> {
    static constexpr std::string_view name = "UploadUrlResponse";
    static constexpr auto fields = std::tuple{field("upload_url", &UploadUrlResponse::upload_url)};
};
template <>
struct Schema<DownloadUrlResponse> {
    static constexpr std::string_view name = "DownloadUrlResponse";
    static constexpr auto fields = std::tuple{field("download_url", &DownloadUrlResponse::download_url)};
};
// Optional fields may be left out of an object but not out of the array form: ["X",null,null]
// reads, while ["X"] fails with invalid_length, having found 1 of 3 elements.
template <>
struct Schema<ClaimCodeResponse> {
    static constexpr std::string_view name = "ClaimCodeResponse";
    static constexpr auto fields = std::tuple{field("claim_code", &ClaimCodeResponse::claim_code),
                                              field("expires_at", &ClaimCodeResponse::expires_at),
                                              field("expires_in_days", &ClaimCodeResponse::expires_in_days)};
};
template <>
struct Schema<HardwareTokenInfo> {
    static constexpr std::string_view name = "HardwareTokenInfo";
    static constexpr auto fields =
        std::tuple{field("token_id", &HardwareTokenInfo::token_id), field("label", &HardwareTokenInfo::label),
                   field("created_at", &HardwareTokenInfo::created_at)};
};
template <>
struct Schema<HardwareTokensListResponse> {
    static constexpr std::string_view name = "HardwareTokensListResponse";
    static constexpr auto fields = std::tuple{field("tokens", &HardwareTokensListResponse::tokens)};
};
template <>
struct Schema<NewHardwareToken> {
    static constexpr std::string_view name = "NewHardwareToken";
    static constexpr auto fields =
        std::tuple{field("token_id", &NewHardwareToken::token_id), field("token", &NewHardwareToken::token),
                   field("label", &NewHardwareToken::label)};
};
// Most of these fields are text, so swapping two of them would go unnoticed by the reader in the
// array form; only port, in the last place, has another type.
template <>
struct Schema<IotCredentials> {
    static constexpr std::string_view name = "IotCredentials";
    static constexpr auto fields = std::tuple{field("thing_name", &IotCredentials::thing_name),
                                              field("certificate_id", &IotCredentials::certificate_id),
                                              field("certificate_pem", &IotCredentials::certificate_pem),
                                              field("private_key_pem", &IotCredentials::private_key_pem),
                                              field("ca_cert_pem", &IotCredentials::ca_cert_pem),
                                              field("endpoint", &IotCredentials::endpoint),
                                              field("port", &IotCredentials::port)};
};
// Both fields get the shape "json" with nullable set: the optional adds the flag and core::Json
// gives the kind.
template <>
struct Schema<DeviceShadow> {
    static constexpr std::string_view name = "DeviceShadow";
    static constexpr auto fields =
        std::tuple{field("reported", &DeviceShadow::reported), field("desired", &DeviceShadow::desired)};
};
template <>
struct Schema<LibraryItem> {
    static constexpr std::string_view name = "LibraryItem";
    static constexpr auto fields =
        std::tuple{field("item_id", &LibraryItem::item_id),     field("title", &LibraryItem::title),
                   field("item_type", &LibraryItem::item_type), field("is_free", &LibraryItem::is_free),
                   field("published", &LibraryItem::published), field("created_at", &LibraryItem::created_at)};
};
template <>
struct Schema<LibraryListResponse> {
    static constexpr std::string_view name = "LibraryListResponse";
    static constexpr auto fields = std::tuple{field("items", &LibraryListResponse::items)};
};
template <>
struct Schema<LibraryDownloadResponse> {
    static constexpr std::string_view name = "LibraryDownloadResponse";
    static constexpr auto fields = std::tuple{field("download_url", &LibraryDownloadResponse::download_url),
                                              field("expires_in", &LibraryDownloadResponse::expires_in)};
};
template <>
struct Schema<FirmwareLatest> {
    static constexpr std::string_view name = "FirmwareLatest";
    static constexpr auto fields = std::tuple{field("version", &FirmwareLatest::version),
                                              field("url", &FirmwareLatest::url),
                                              field("variant", &FirmwareLatest::variant),
                                              field("sha256", &FirmwareLatest::sha256),
                                              field("size", &FirmwareLatest::size),
                                              field("release_notes", &FirmwareLatest::release_notes),
                                              field("released_at", &FirmwareLatest::released_at)};
};
// model stands before serial_number here and after it in DeviceDetail. Both are text, so an array
// laid out for the other record would swap them without a type error at those two places.
template <>
struct Schema<RegisteredDevice> {
    static constexpr std::string_view name = "RegisteredDevice";
    static constexpr auto fields = std::tuple{field("device_id", &RegisteredDevice::device_id),
                                              field("label", &RegisteredDevice::label),
                                              field("model", &RegisteredDevice::model),
                                              field("serial_number", &RegisteredDevice::serial_number),
                                              field("firmware", &RegisteredDevice::firmware),
                                              field("controller_name", &RegisteredDevice::controller_name),
                                              field("registered_at", &RegisteredDevice::registered_at),
                                              field("updated_at", &RegisteredDevice::updated_at)};
};
template <>
struct Schema<DevicesListResponse> {
    static constexpr std::string_view name = "DevicesListResponse";
    static constexpr auto fields = std::tuple{field("devices", &DevicesListResponse::devices)};
};
template <>
struct Schema<DeviceDetailMemory> {
    static constexpr std::string_view name = "DeviceDetailMemory";
    static constexpr auto fields =
        std::tuple{field("flash", &DeviceDetailMemory::flash), field("psram", &DeviceDetailMemory::psram)};
};
// "memory" takes its shape from Schema<DeviceDetailMemory>, so that specialisation has to be
// visible before this record's shape is built.
template <>
struct Schema<DeviceDetail> {
    static constexpr std::string_view name = "DeviceDetail";
    static constexpr auto fields = std::tuple{field("device_id", &DeviceDetail::device_id),
                                              field("label", &DeviceDetail::label),
                                              field("serial_number", &DeviceDetail::serial_number),
                                              field("model", &DeviceDetail::model),
                                              field("firmware", &DeviceDetail::firmware),
                                              field("controller_id", &DeviceDetail::controller_id),
                                              field("controller_name", &DeviceDetail::controller_name),
                                              field("memory", &DeviceDetail::memory),
                                              field("peripherals", &DeviceDetail::peripherals),
                                              field("release_date", &DeviceDetail::release_date),
                                              field("company", &DeviceDetail::company),
                                              field("registered_at", &DeviceDetail::registered_at),
                                              field("updated_at", &DeviceDetail::updated_at)};
};
template <>
struct Schema<LanKeyResponse> {
    static constexpr std::string_view name = "LanKeyResponse";
    static constexpr auto fields = std::tuple{field("lan_key", &LanKeyResponse::lan_key)};
};
// The named fields are matched first, and only a key that matches none of them goes to extra. Code
// that fills extra by hand must avoid these names: the writer adds extra last, so a "device_id" in
// it would replace the field's value.
template <>
struct Schema<DiagnosticEntry> {
    static constexpr std::string_view name = "DiagnosticEntry";
    static constexpr auto fields = std::tuple{
        field("diagnostic_id", &DiagnosticEntry::diagnostic_id), field("device_id", &DiagnosticEntry::device_id),
        field("account_id", &DiagnosticEntry::account_id), field("submitted_at", &DiagnosticEntry::submitted_at)};
    // An array has no keys to file under extra, so only the object form is taken; a body starting
    // with '[' fails with an invalid type error.
    static constexpr bool object_only = true;
    // Its presence alone switches the behaviour: without this pointer unnamed members would be
    // skipped, and the record's shape would no longer be marked open.
    static constexpr auto extra = &DiagnosticEntry::extra;
};
template <>
struct Schema<DiagnosticsListResponse> {
    static constexpr std::string_view name = "DiagnosticsListResponse";
    static constexpr auto fields = std::tuple{field("diagnostics", &DiagnosticsListResponse::diagnostics),
                                              field("count", &DiagnosticsListResponse::count)};
};
// triggered_at is the last named field, so members from extra follow it in the output, in
// ascending byte order of their keys.
template <>
struct Schema<AlertEntry> {
    static constexpr std::string_view name = "AlertEntry";
    static constexpr auto fields =
        std::tuple{field("alert_id", &AlertEntry::alert_id), field("device_id", &AlertEntry::device_id),
                   field("account_id", &AlertEntry::account_id), field("alert_type", &AlertEntry::alert_type),
                   field("triggered_at", &AlertEntry::triggered_at)};
    static constexpr bool object_only = true;
    static constexpr auto extra = &AlertEntry::extra;
};
template <>
struct Schema<AlertsListResponse> {
    static constexpr std::string_view name = "AlertsListResponse";
    static constexpr auto fields =
        std::tuple{field("alerts", &AlertsListResponse::alerts), field("count", &AlertsListResponse::count)};
};
// The optional fields are still written when none, as null, so the output has all five keys
// whatever the body held.
template <>
struct Schema<AlertConfig> {
    static constexpr std::string_view name = "AlertConfig";
    static constexpr auto fields = std::tuple{
        field("alert_enabled", &AlertConfig::alert_enabled), field("alert_email", &AlertConfig::alert_email),
        field("effective_email", &AlertConfig::effective_email), field("thresholds", &AlertConfig::thresholds),
        field("sns_subscription_arn", &AlertConfig::sns_subscription_arn)};
};
// A request body, written with to_json in this order, path first. It isn't an answer to the page
// and so has no entry in kAnswerShapes.
template <>
struct Schema<UploadUrlRequest> {
    static constexpr std::string_view name = "UploadUrlRequest";
    static constexpr auto fields =
        std::tuple{field("path", &UploadUrlRequest::path), field("content_type", &UploadUrlRequest::content_type)};
};
// Also left out of kAnswerShapes as a request. A record newly answered to the page needs its own
// entry there, as does a record nested in it; the array's length follows from the list.
template <>
struct Schema<NewHardwareTokenRequest> {
    static constexpr std::string_view name = "NewHardwareTokenRequest";
    static constexpr auto fields = std::tuple{field("label", &NewHardwareTokenRequest::label)};
};

/// The records the cloud commands answer to the page, and those inside them.
inline constexpr std::array kAnswerShapes{
    record_shape<CloudFileInfo>(),
    record_shape<CloudFilesResponse>(),
    record_shape<UploadUrlResponse>(),
    record_shape<DownloadUrlResponse>(),
    record_shape<ClaimCodeResponse>(),
    record_shape<HardwareTokenInfo>(),
    record_shape<HardwareTokensListResponse>(),
    record_shape<NewHardwareToken>(),
    record_shape<IotCredentials>(),
    record_shape<DeviceShadow>(),
    record_shape<LibraryItem>(),
    record_shape<LibraryListResponse>(),
    record_shape<LibraryDownloadResponse>(),
    record_shape<FirmwareLatest>(),
    record_shape<RegisteredDevice>(),
    record_shape<DevicesListResponse>(),
    record_shape<DeviceDetailMemory>(),
    record_shape<DeviceDetail>(),
    record_shape<LanKeyResponse>(),
    record_shape<DiagnosticEntry>(),
    record_shape<DiagnosticsListResponse>(),
    record_shape<AlertEntry>(),
    record_shape<AlertsListResponse>(),
    record_shape<AlertConfig>(),
};

}  // namespace qorvi::cloud
