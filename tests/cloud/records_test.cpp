/*
 * Checks how cloud records are read from JSON and written back, and how they describe their own
 * shape. The main test is a table: a case names a record, a reader looked up by that name parses
 * the body, and the result is either the exact text written back or the kind of refusal. Written
 * records are also held against the shapes in kAnswerShapes, so that reading, writing and the
 * declared shape cannot drift apart. Smaller tests cover the shapes themselves, the order of
 * request bodies and the position reported with a failure.
 */
#include "cloud/records.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>

namespace qorvi::cloud {
namespace {

using Kind = ReadError::Kind;

/// Reads a body as the named record (or list) and writes it back.
using RoundTrip = std::function<Read<std::string>(std::string_view)>;

// Hides the record type behind one signature, so that records of different types can share a
// table. A read error is passed on unchanged; only a successful read gets as far as to_json.
template <class T>
RoundTrip round_trip() {
    return [](std::string_view body) -> Read<std::string> {
        auto r = from_json<T>(body);
        if (!r) return std::unexpected(r.error());
        return to_json(*r);
    };
}

// Maps the names used in the cases to their readers. A new record needs an entry here before a
// case can use it. The names double as keys into kAnswerShapes, so a record has to be spelled as
// its shape is.
const std::map<std::string, RoundTrip>& readers() {
    // Built on the first call and kept, which makes the returned reference good for the rest of
    // the run.
    static const std::map<std::string, RoundTrip> all{
        {"CloudFileInfo", round_trip<CloudFileInfo>()},
        {"CloudFileInfo list", round_trip<std::vector<CloudFileInfo>>()},
        {"CloudFilesResponse", round_trip<CloudFilesResponse>()},
        {"UploadUrlResponse", round_trip<UploadUrlResponse>()},
        {"ClaimCodeResponse", round_trip<ClaimCodeResponse>()},
        {"HardwareTokenInfo", round_trip<HardwareTokenInfo>()},
        {"IotCredentials", round_trip<IotCredentials>()},
        {"DeviceShadow", round_trip<DeviceShadow>()},
        {"LibraryListResponse", round_trip<LibraryListResponse>()},
        {"LibraryDownloadResponse", round_trip<LibraryDownloadResponse>()},
        {"FirmwareLatest", round_trip<FirmwareLatest>()},
        {"RegisteredDevice", round_trip<RegisteredDevice>()},
        {"DevicesListResponse", round_trip<DevicesListResponse>()},
        {"DeviceDetail", round_trip<DeviceDetail>()},
        {"LanKeyResponse", round_trip<LanKeyResponse>()},
        {"DiagnosticEntry", round_trip<DiagnosticEntry>()},
        {"DiagnosticsListResponse", round_trip<DiagnosticsListResponse>()},
        {"AlertEntry", round_trip<AlertEntry>()},
        {"AlertConfig", round_trip<AlertConfig>()},
        {"text list", round_trip<std::vector<std::string>>()},
    };
    return all;
}

// Gives `levels` arrays inside one another round `inner`: nested(2) is [[]], and nested(2, "{}")
// is [[{}]], which is one level deeper.
std::string nested(int levels, std::string_view inner = "") {
    return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
}

// Left without its outer braces so that a case can append members before closing it. The same
// holds for kDetail and kDiag.
const std::string kDevice = R"("device_id":"d","label":"l","model":"m","serial_number":"s","firmware":"f",)"
                            R"("controller_name":"c","registered_at":1)";
// What kDevice turns into once written: the absent updated_at appears as null, and members a case
// has appended are gone.
const std::string kDeviceOut = R"({"device_id":"d","label":"l","model":"m","serial_number":"s","firmware":"f",)"
                               R"("controller_name":"c","registered_at":1,"updated_at":null})";
const std::string kDetail = R"("device_id":"d","label":"l","serial_number":"s","model":"m","firmware":"f",)"
                            R"("controller_name":"c","registered_at":7)";
// Just the named members of a report. Whatever a case appends counts as extra and is kept, unlike
// with kDevice.
const std::string kDiag = R"("diagnostic_id":"g","device_id":"d","account_id":"a","submitted_at":3)";

// One body and what should come of it. With `written` set the read must succeed and give that
// exact text; with std::nullopt it must fail, and `refusal` and `names` say how.
struct Case {
    const char* what;
    const char* record;
    std::string body;
    /// The record written back; none when the read is refused.
    std::optional<std::string> written;
    // Looked at only when `written` is none. The default suits plain syntax errors, but a case
    // about anything else has to name its kind.
    Kind refusal = Kind::malformed;
    /// For a refusal: the key or the expectation it names, when it names one.
    std::string names{};
};

// An optional member may be missing or null and is written as null either way, while a required
// one fails as missing_field, or as invalid_type when it is null. A named key given twice is
// refused; a repeated unnamed key is ignored, or the later value wins where extras are kept. A
// record may also come as an array in declared order, ["k",1,2] for a CloudFileInfo, with null
// standing for an absent optional. Records that keep extras refuse that form, since an array has
// no keys for them.
TEST(CloudRecords, ReadAndWrittenBack) {
    // Integer members take no fraction or exponent, so 1.0 and 1e2 are invalid_type, while a whole
    // number out of range is invalid_value: size accepts 18446744073709551615 and refuses one
    // more. In free JSON that larger number is kept as a floating value. Nesting may reach 127
    // levels: the record's own object plus nested(126) passes, and nested(127) makes 128 and
    // fails. A member that is skipped may go deeper, 200 levels here, but its syntax is still
    // checked; a kept one falls under the limit.
    const Case cases[] = {
        // Optional fields
        {"claim code alone", "ClaimCodeResponse", R"({"claim_code":"C"})",
         R"({"claim_code":"C","expires_at":null,"expires_in_days":null})"},
        {"null expiry", "ClaimCodeResponse", R"({"claim_code":"C","expires_at":null})",
         R"({"claim_code":"C","expires_at":null,"expires_in_days":null})"},
        {"no claim code", "ClaimCodeResponse", R"({"expires_at":5})", std::nullopt, Kind::missing_field, "claim_code"},
        {"text refuses null", "ClaimCodeResponse", R"({"claim_code":null})", std::nullopt, Kind::invalid_type},
        {"escaped key", "ClaimCodeResponse", R"({"claim\u005fcode":"C\u00fc"})",
         R"({"claim_code":"Cü","expires_at":null,"expires_in_days":null})"},
        {"empty shadow", "DeviceShadow", "{}", R"({"reported":null,"desired":null})"},
        {"shadow keys sorted, repeated key keeps the last", "DeviceShadow",
         R"({"reported":{"b":1,"a":[{"z":0,"y":1}],"b":2}})",
         R"({"reported":{"a":[{"y":1,"z":0}],"b":2},"desired":null})"},
        {"memory empty", "DeviceDetail", "{" + kDetail + R"(,"memory":{}})",
         R"({"device_id":"d","label":"l","serial_number":"s","model":"m","firmware":"f","controller_id":null,)"
         R"("controller_name":"c","memory":{"flash":null,"psram":null},"peripherals":null,"release_date":null,)"
         R"("company":null,"registered_at":7,"updated_at":null})"},
        {"memory null", "DeviceDetail", "{" + kDetail + R"(,"memory":null,"peripherals":[1,-2,3.5]})",
         R"({"device_id":"d","label":"l","serial_number":"s","model":"m","firmware":"f","controller_id":null,)"
         R"("controller_name":"c","memory":null,"peripherals":[1,-2,3.5],"release_date":null,)"
         R"("company":null,"registered_at":7,"updated_at":null})"},
        {"subscription only under its exact key", "AlertConfig", R"({"alert_enabled":true,"sns_subscription":"x"})",
         R"({"alert_enabled":true,"alert_email":null,"effective_email":null,"thresholds":null,"sns_subscription_arn":null})"},
        {"alert config without alert_enabled", "AlertConfig",
         R"({"alert_email":"e","effective_email":"e","thresholds":{},"sns_subscription_arn":"a"})", std::nullopt,
         Kind::missing_field, "alert_enabled"},
        // Kinds
        {"is_free as boolean", "LibraryListResponse",
         R"({"items":[{"item_id":"i","title":"t","item_type":"x","is_free":true,"published":"p","created_at":1}]})",
         std::nullopt, Kind::invalid_type},
        {"size as text", "CloudFileInfo", R"({"key":"k","size":"5","last_modified":1})", std::nullopt,
         Kind::invalid_type},
        {"created_at with a fraction", "HardwareTokenInfo", R"({"token_id":"t","label":"l","created_at":1.5})",
         std::nullopt, Kind::invalid_type},
        {"integral fraction", "HardwareTokenInfo", R"({"token_id":"t","label":"l","created_at":1.0})", std::nullopt,
         Kind::invalid_type},
        {"exponent", "HardwareTokenInfo", R"({"token_id":"t","label":"l","created_at":1e2})", std::nullopt,
         Kind::invalid_type},
        {"negative created_at", "HardwareTokenInfo", R"({"token_id":"t","label":"l","created_at":-5})",
         R"({"token_id":"t","label":"l","created_at":-5})"},
        {"negative size", "CloudFileInfo", R"({"key":"k","size":-1,"last_modified":1})", std::nullopt,
         Kind::invalid_value},
        {"largest size", "CloudFileInfo", R"({"key":"k","size":18446744073709551615,"last_modified":0})",
         R"({"key":"k","size":18446744073709551615,"last_modified":0})"},
        {"size beyond 64 bits", "CloudFileInfo", R"({"key":"k","size":18446744073709551616,"last_modified":0})",
         std::nullopt, Kind::invalid_value},
        {"port 70000", "IotCredentials",
         R"({"thing_name":"t","certificate_id":"c","certificate_pem":"p","private_key_pem":"k","ca_cert_pem":"a",)"
         R"("endpoint":"e","port":70000})",
         std::nullopt, Kind::invalid_value},
        {"expires_in beyond 32 bits", "LibraryDownloadResponse", R"({"download_url":"u","expires_in":4294967296})",
         std::nullopt, Kind::invalid_value},
        {"count is signed", "DiagnosticsListResponse", R"({"diagnostics":[],"count":-1})",
         R"({"diagnostics":[],"count":-1})"},
        {"count beyond 64 bits signed", "DiagnosticsListResponse", R"({"diagnostics":[],"count":9223372036854775808})",
         std::nullopt, Kind::invalid_value},
        {"text escapes written back", "LanKeyResponse", R"({"lan_key":"a\"b\\c\u0001\/d"})",
         R"({"lan_key":"a\"b\\c\u0001/d"})"},
        {"free integer beyond 64 bits", "DeviceShadow", R"({"desired":18446744073709551616})",
         R"({"reported":null,"desired":1.8446744073709552e+19})"},
        // Unknown and extra members
        {"unknown member dropped", "RegisteredDevice", "{" + kDevice + R"(,"zz":{"deep":[1]}})", kDeviceOut},
        {"extra kept in key order", "DiagnosticEntry", "{" + kDiag + R"(,"zeta":1,"alpha":{"b":1,"a":2}})",
         R"({"diagnostic_id":"g","device_id":"d","account_id":"a","submitted_at":3,"alpha":{"a":2,"b":1},"zeta":1})"},
        {"extra repeated key keeps the later", "AlertEntry",
         R"({"alert_id":"i","device_id":"d","account_id":"a","alert_type":"t","triggered_at":-1,"x":1,"x":2})",
         R"({"alert_id":"i","device_id":"d","account_id":"a","alert_type":"t","triggered_at":-1,"x":2})"},
        {"diagnostic without id", "DiagnosticEntry", R"({"device_id":"d","account_id":"a","submitted_at":3,"q":1})",
         std::nullopt, Kind::missing_field, "diagnostic_id"},
        {"named key repeated", "UploadUrlResponse", R"({"upload_url":"a","upload_url":"b"})", std::nullopt,
         Kind::duplicate_field, "upload_url"},
        {"unnamed key repeated", "UploadUrlResponse", R"({"upload_url":"a","n":1,"n":2})", R"({"upload_url":"a"})"},
        // Array form
        {"array form", "CloudFileInfo", R"(["k",1,2])", R"({"key":"k","size":1,"last_modified":2})"},
        {"array too short", "CloudFileInfo", R"(["k",1])", std::nullopt, Kind::invalid_length,
         "struct CloudFileInfo with 3 elements"},
        {"array too long", "CloudFileInfo", R"(["k",1,2,3])", std::nullopt, Kind::trailing_characters},
        {"empty array for one field", "UploadUrlResponse", "[]", std::nullopt, Kind::invalid_length,
         "struct UploadUrlResponse with 1 element"},
        {"array form needs optional elements", "ClaimCodeResponse", R"(["c",null,4])",
         R"({"claim_code":"c","expires_at":null,"expires_in_days":4})"},
        {"no array form with extra", "DiagnosticEntry", R"(["g","d","a",3])", std::nullopt, Kind::invalid_type,
         "struct DiagnosticEntry"},
        {"a text is no record", "FirmwareLatest", R"("x")", std::nullopt, Kind::invalid_type, "struct FirmwareLatest"},
        // Lists
        {"empty device list", "DevicesListResponse", R"({"devices":[]})", "{\"devices\":[]}"},
        {"empty array as the device list body", "DevicesListResponse", "[]", std::nullopt, Kind::invalid_length},
        {"list of records", "CloudFileInfo list", R"([{"key":"a","size":1,"last_modified":2},["b",3,4]])",
         R"([{"key":"a","size":1,"last_modified":2},{"key":"b","size":3,"last_modified":4}])"},
        {"list needs an array", "CloudFileInfo list", R"({"key":"a"})", std::nullopt, Kind::invalid_type, "a sequence"},
        {"comma before ]", "text list", R"(["a",])", std::nullopt, Kind::malformed},
        {"comma before }", "UploadUrlResponse", R"({"upload_url":"a",})", std::nullopt, Kind::malformed},
        {"text list", "text list", R"( ["a.mp3", "b.mp3"] )", R"(["a.mp3","b.mp3"])"},
        // Nesting budget
        {"127 levels", "AlertConfig", R"({"alert_enabled":false,"thresholds":)" + nested(126) + "}",
         R"({"alert_enabled":false,"alert_email":null,"effective_email":null,"thresholds":)" + nested(126) +
             R"(,"sns_subscription_arn":null})"},
        {"128 levels", "AlertConfig", R"({"alert_enabled":false,"thresholds":)" + nested(127) + "}", std::nullopt,
         Kind::nesting_limit},
        {"skipped member 200 deep", "RegisteredDevice", "{" + kDevice + R"(,"deep":)" + nested(200, "{}") + "}",
         kDeviceOut},
        {"kept member 200 deep", "DiagnosticEntry", "{" + kDiag + R"(,"deep":)" + nested(200) + "}", std::nullopt,
         Kind::nesting_limit},
        {"skipped member malformed deep down", "RegisteredDevice", "{" + kDevice + R"(,"deep":[[[1,]]]})", std::nullopt,
         Kind::malformed},
        // The whole body
        {"white space around", "UploadUrlResponse", " \t\r\n{\"upload_url\":\"u\"}\n ", R"({"upload_url":"u"})"},
        {"trailing text", "UploadUrlResponse", R"({"upload_url":"u"}x)", std::nullopt, Kind::trailing_characters},
        {"two values", "UploadUrlResponse", R"({"upload_url":"u"} {})", std::nullopt, Kind::trailing_characters},
        {"empty body", "FirmwareLatest", "", std::nullopt, Kind::unexpected_end},
        {"cut off", "UploadUrlResponse", R"({"upload_url":"u)", std::nullopt, Kind::unexpected_end},
        {"invalid UTF-8 in a text", "UploadUrlResponse", "{\"upload_url\":\"\xff\"}", std::nullopt, Kind::malformed},
        {"lone surrogate", "UploadUrlResponse", R"({"upload_url":"\ud800"})", std::nullopt, Kind::malformed},
        {"raw control character", "UploadUrlResponse", "{\"upload_url\":\"a\nb\"}", std::nullopt, Kind::malformed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // at() throws on a name that readers() does not hold, so a mistyped record fails the test
        // and is not passed over.
        auto got = readers().at(c.record)(c.body);
        if (c.written) {
            // ASSERT and not EXPECT, as the next lines dereference the result.
            ASSERT_TRUE(got.has_value()) << got.error().message();
            // Compares text and not parsed values, so member order, nulls and escapes count too.
            EXPECT_EQ(*got, *c.written);
            // What is written is what the page is told it will read.
            for (const auto& shape : kAnswerShapes) {
                // A case whose name matches no shape, as may happen with a list, simply goes
                // without this check.
                if (shape.name != c.record) continue;
                // All shapes go along with the one in question because a member's kind can be the
                // name of another record, as memory is a DeviceDetailMemory.
                auto why = core::shape_mismatch(*core::parse_json(*got), shape, kAnswerShapes);
                EXPECT_FALSE(why) << *why;
            }
        } else {
            ASSERT_FALSE(got.has_value()) << *got;
            EXPECT_EQ(got.error().kind, c.refusal) << got.error().message();
            if (!c.names.empty()) {
                // A refusal may carry the name as the offending key, such as "claim_code", or as
                // what was expected, such as "a sequence"; a case does not say which.
                EXPECT_TRUE(got.error().key == c.names || got.error().expected == c.names) << got.error().message();
            }
        }
    }
}

// The shape has to list members in the order they are written, with their kind and whether null is
// allowed. DeviceDetail is spelled out in full because it mixes the kinds: texts, a nested record,
// free JSON and signed integers, both nullable and not.
TEST(CloudRecords, DeclareTheirShapeFromTheirFields) {
    EXPECT_EQ(
        core::compact(core::shape_json(record_shape<DeviceDetail>())),
        R"({"name":"DeviceDetail","members":[{"name":"device_id","kind":"text","nullable":false},)"
        R"({"name":"label","kind":"text","nullable":false},{"name":"serial_number","kind":"text","nullable":false},)"
        R"({"name":"model","kind":"text","nullable":false},{"name":"firmware","kind":"text","nullable":false},)"
        R"({"name":"controller_id","kind":"text","nullable":true},)"
        R"({"name":"controller_name","kind":"text","nullable":false},)"
        R"({"name":"memory","kind":"DeviceDetailMemory","nullable":true},)"
        R"({"name":"peripherals","kind":"json","nullable":true},)"
        R"({"name":"release_date","kind":"text","nullable":true},)"
        R"({"name":"company","kind":"text","nullable":true},)"
        R"({"name":"registered_at","kind":"i64","nullable":false},)"
        R"({"name":"updated_at","kind":"i64","nullable":true}],"open":false})");
    // Shorter checks for the rest: `kinds` joins the members' kinds with blanks, so "text u32"
    // stands for a text followed by an unsigned 32-bit number. Names and nullability are not
    // compared here.
    const struct {
        core::RecordShape shape;
        const char* kinds;
        bool open;
    } cases[] = {
        {record_shape<IotCredentials>(), "text text text text text text u16", false},
        {record_shape<LibraryDownloadResponse>(), "text u32", false},
        {record_shape<CloudFilesResponse>(), "list<CloudFileInfo>", false},
        {record_shape<AlertEntry>(), "text text text text i64", true},
        {record_shape<CloudFileInfo>(), "text u64 u64", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shape.name);
        std::string kinds;
        const core::Value shape = core::shape_json(c.shape);
        // The blank goes in front of every kind but the first, which leaves none at the end.
        for (const auto& m : shape["members"]) kinds += (kinds.empty() ? "" : " ") + m["kind"].get<std::string>();
        EXPECT_EQ(kinds, c.kinds);
        // `open` is true for the record that keeps extra members. AlertEntry does so in the table
        // above, where an unnamed x is written back.
        EXPECT_EQ(c.shape.open, c.open);
    }
}

TEST(CloudRecords, RequestBodiesKeepTheirDeclaredOrder) {
    // Sorting would put content_type first, so this shows that a request record follows its
    // declaration, unlike the free JSON in a shadow, whose keys are sorted.
    EXPECT_EQ(to_json(UploadUrlRequest{"shows/a b.mp3", "audio/mpeg"}),
              R"({"path":"shows/a b.mp3","content_type":"audio/mpeg"})");
    // Quotes inside a text have to be escaped on the way out, or the body would end early.
    EXPECT_EQ(to_json(NewHardwareTokenRequest{"Lab \"1\""}), R"({"label":"Lab \"1\""})");
}

TEST(CloudRecords, AReadFailureSaysWhereItStopped) {
    auto got = from_json<UploadUrlResponse>("{\n  \"upload_url\": 5\n}");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().line, 2u);
    // `found` gives the JSON type together with the value as it was read, while `expected`
    // describes only the type the member wanted.
    EXPECT_EQ(got.error().found, "integer `5`");
    EXPECT_EQ(got.error().expected, "a string");
}

}  // namespace
}  // namespace qorvi::cloud
