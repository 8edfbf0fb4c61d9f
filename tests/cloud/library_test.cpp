/*
 * Checks the library commands and the public MP3 index with tables: a row holds a command's
 * arguments, the request the server should see, the reply it gives and the result the caller
 * should get. A list reaches the caller as a bare array, without the envelope the cloud puts round
 * it. When a list answer cannot be read, the caller gets one fixed sentence; an unreadable
 * download answer gives kDecode instead. An HTTP refusal is reported by its status line.
 */
#include "command_table.hpp"

namespace qorvi::cloud::test {
namespace {

// Has the six members of kItemAnswer in reverse order. is_free and published are texts here; a
// boolean is_free makes the whole list unreadable.
constexpr const char* kItem =
    R"({"created_at":4,"published":"yes","is_free":"true","item_type":"sfx","title":"Howl","item_id":"i1"})";
constexpr const char* kItemAnswer =
    R"({"item_id":"i1","title":"Howl","item_type":"sfx","is_free":"true","published":"yes","created_at":4})";

// What the page shows for a list whose answer could not be read.
constexpr const char* kLibraryUnreadable = "Could not read the library's item list from the cloud.";
constexpr const char* kMp3ListUnreadable = "Could not read the audio library's file list from the cloud.";

class LibraryTest : public CloudCommandTest {};

TEST_F(LibraryTest, LibraryAndItsDownloads) {
    // The same item goes in under "items" and is expected back in a plain array.
    const std::string items = std::string(R"({"items":[)") + kItem + "]}";
    const std::string list = std::string("[") + kItemAnswer + "]";
    // A missing and a null itemType both leave the query out, while an empty one still sends
    // "?type=". For downloads only the address comes back, yet expires_in must be there and fit 32
    // bits: 4294967295 passes, 4294967296 is refused. The 402 body "pay" does not show in the
    // error.
    run({
        {"no item type: no query", "cloud_list_library", "{}", "GET", "/api/library", Reply::json(200, items), "",
         ok(list.c_str())},
        {"a null item type: no query", "cloud_list_library", R"({"itemType":null})", "GET", "/api/library",
         Reply::json(200, items), "", ok(list.c_str())},
        {"an empty item type is present", "cloud_list_library", R"({"itemType":""})", "GET",
         "/api/library?type=", Reply::json(200, R"({"items":[]})"), "", ok("[]")},
        {"two words", "cloud_list_library", R"({"itemType":"sound effects"})", "GET",
         "/api/library?type=sound%20effects", Reply::json(200, R"({"items":[]})"), "", ok("[]")},
        {"is_free as a boolean", "cloud_list_library", R"({"itemType":"b"})", "GET", "/api/library?type=b",
         Reply::json(200, R"({"items":[{"item_id":"i","title":"t","item_type":"x","is_free":true,"published":"y",)"
                          R"("created_at":1}]})"),
         "", err(kLibraryUnreadable)},
        {"no items key", "cloud_list_library", R"({"itemType":"c"})", "GET", "/api/library?type=c",
         Reply::json(200, "{}"), "", err(kLibraryUnreadable)},
        {"a body that breaks off", "cloud_list_library", R"({"itemType":"d"})", "GET", "/api/library?type=d",
         Reply{.body = R"({"items":[)", .fault = Reply::Fault::short_body}, "", err(kLibraryUnreadable)},
        {"download address as a text", "cloud_get_library_download_url", R"({"itemId":"a/b"})", "GET",
         "/api/library/a%2Fb/download", Reply::json(200, R"({"download_url":"https://x/y","expires_in":4294967295})"),
         "", ok(R"("https://x/y")")},
        {"no expires_in", "cloud_get_library_download_url", R"({"itemId":"i2"})", "GET", "/api/library/i2/download",
         Reply::json(200, R"({"download_url":"https://x/y"})"), "", err(kDecode)},
        {"expires_in beyond 32 bits", "cloud_get_library_download_url", R"({"itemId":"i3"})", "GET",
         "/api/library/i3/download", Reply::json(200, R"({"download_url":"u","expires_in":4294967296})"), "",
         err(kDecode)},
        {"refused", "cloud_get_library_download_url", R"({"itemId":"i4"})", "GET", "/api/library/i4/download",
         Reply::json(402, "pay"), "", err("HTTP 402 Payment Required")},
    });
}

TEST_F(LibraryTest, PublicAudioIndexNeedsNoToken) {
    // The rows differ only in their reply and result. The last two values, {} and false, are ones
    // the other table leaves at their defaults.
    auto index = [](const char* what, Reply reply, CallResult want) {
        return Row{what,  "fetch_mp3_list",  R"({"noToken":1})",
                   "GET", "/mp3/files.json", std::move(reply),
                   "",    std::move(want),   {},
                   false};
    };
    // Entries pass through as they stand, blanks and the empty text included, but a single number
    // among them refuses the whole list.
    run({
        index("the entries as they stand", Reply::json(200, R"(["mp3/a b.mp3","x.mp3",""])"),
              ok(R"(["mp3/a b.mp3","x.mp3",""])")),
        index("an object", Reply::json(200, R"({"files":[]})"), err(kMp3ListUnreadable)),
        index("a number among the texts", Reply::json(200, R"(["a",1])"), err(kMp3ListUnreadable)),
        index("a body that breaks off", Reply{.body = R"(["a.mp3",)", .fault = Reply::Fault::short_body},
              err(kMp3ListUnreadable)),
        index("403", Reply::json(403, "[]"), err("HTTP 403 Forbidden")),
    });
}

}  // namespace
}  // namespace qorvi::cloud::test
