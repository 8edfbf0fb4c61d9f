/*
 * Runs the cloud storage commands against a test server and checks both what they send and what
 * they make of the answer. Listing and address lookups are rows of one table, each a single
 * exchange. Uploading takes two steps, a POST that asks for an address and a PUT of the file's
 * bytes to it, so those tests have the server hand out an address on itself. Its request log then
 * shows both steps in order, and the growth of that log tells how far a failed upload got.
 */
#include "command_table.hpp"
#include "core/files.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>

#include <fstream>

namespace qorvi::cloud::test {
namespace {

// What the page shows for a list whose answer could not be read.
constexpr const char* kFilesUnreadable = "Could not read the account's file list from the cloud.";

class StorageTest : public CloudCommandTest {};

// A row holds a name, the command, its arguments, the expected method and target, the server's
// reply, the expected request body and the expected result. Listed entries come back with key,
// size and last_modified in that order and other fields, such as etag, dropped. A missing "files"
// key is an error while an empty list is a valid answer, and one bad entry fails the whole list
// rather than being skipped.
TEST_F(StorageTest, ListAndAddresses) {
    run({
        {"a prefix with a slash", "cloud_list_files", R"({"prefix":"mp3s/"})", "GET",
         "/api/storage/files?prefix=mp3s%2F",
         Reply::json(200, R"({"files":[{"last_modified":7,"size":12,"key":"mp3s/a.mp3","etag":"x"}]})"), "",
         ok(R"([{"key":"mp3s/a.mp3","size":12,"last_modified":7}])")},
        {"an empty prefix", "cloud_list_files", R"({"prefix":""})", "GET",
         "/api/storage/files?prefix=", Reply::json(200, R"({"files":[]})"), "", ok("[]")},
        {"no files key", "cloud_list_files", R"({"prefix":"x"})", "GET", "/api/storage/files?prefix=x",
         Reply::json(200, "{}"), "", err(kFilesUnreadable)},
        {"one entry without size fails the list", "cloud_list_files", R"({"prefix":"y"})", "GET",
         "/api/storage/files?prefix=y",
         Reply::json(200, R"({"files":[{"key":"a","size":1,"last_modified":0},{"key":"b","last_modified":0}]})"), "",
         err(kFilesUnreadable)},
        {"a body that breaks off", "cloud_list_files", R"({"prefix":"w"})", "GET", "/api/storage/files?prefix=w",
         Reply{.body = R"({"files":[)", .fault = Reply::Fault::short_body}, "", err(kFilesUnreadable)},
        {"a refusal leaves the body unread", "cloud_list_files", R"({"prefix":"z"})", "GET",
         "/api/storage/files?prefix=z", Reply::json(500, "secret detail"), "", err("HTTP 500 Internal Server Error")},
        {"upload address, both values unchanged", "cloud_get_upload_url",
         R"({"path":"configs/a b.json","contentType":"application/json"})", "POST", "/api/storage/upload-url",
         Reply::json(200, R"({"upload_url":"https://bucket.example/put?sig=1"})"),
         R"({"path":"configs/a b.json","content_type":"application/json"})",
         ok(R"("https://bucket.example/put?sig=1")")},
        {"upload address missing", "cloud_get_upload_url", R"({"path":"p","contentType":"t"})", "POST",
         "/api/storage/upload-url", Reply::json(200, R"({"url":"x"})"), R"({"path":"p","content_type":"t"})",
         err(kDecode)},
        {"download address of a key with a slash and a blank", "cloud_get_download_url", R"({"key":"mp3s/a b.mp3"})",
         "GET", "/api/storage/download-url?key=mp3s%2Fa%20b.mp3",
         Reply::json(200, R"({"download_url":"https://bucket.example/get?sig=2"})"), "",
         ok(R"("https://bucket.example/get?sig=2")")},
        {"download refused", "cloud_get_download_url", R"({"key":"k"})", "GET", "/api/storage/download-url?key=k",
         Reply::json(404, ""), "", err("HTTP 404 Not Found")},
    });
}

class UploadTest : public StorageTest {
protected:
    // Writes in binary mode and closes the file at the end of the statement, so the bytes are on
    // disk before the returned path is used.
    std::string file(const std::string& name, const std::string& bytes) {
        const auto path = dir / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path.string();
    }
    // The address already holds escapes, %20 and %2F. The PUT must carry them unchanged: decoding
    // them or escaping them again would miss the route registered for this target.
    std::string upload_url() const { return server.origin() + "/bucket/obj%20x?sig=a%2Fb"; }
    // Any status but 200 stands for a refusal, whose body "denied" should turn up in the command's
    // error. Tests call this again to change the answer for the same target.
    void route_upload_url(int status = 200) {
        server.route("POST", "/api/storage/upload-url",
                     status == 200 ? Reply::json(200, fmt::format(R"({{"upload_url":"{}"}})", upload_url()))
                                   : Reply::json(status, "denied"));
    }
    CallResult upload(const std::string& path, const std::string& key) {
        return backend.call("cloud_upload_file_from_path",
                            {{"filePath", path}, {"s3Key", key}, {"accessToken", kToken}});
    }
    qorvi::testing::TempDir dir;
};

TEST_F(UploadTest, AsksForAnAddressThenPutsTheBytesThereWithoutTheToken) {
    // The length is given because of the zero byte: without it the string would stop after four of
    // the seven bytes. The last two bytes are not valid UTF-8, so treating the content as text
    // would change it.
    const std::string bytes("ID3\x04\x00\xff\xfe", 7);
    route_upload_url();
    server.route("PUT", "/bucket/obj%20x?sig=a%2Fb", Reply{.status = 200, .body = "ignored"});
    // The result is built from the key and the number of bytes sent, with last_modified fixed at
    // 0; the PUT's answer "ignored" plays no part.
    EXPECT_EQ(upload(file("effect.mp3", bytes), "studio/My Song.mp3"),
              ok(R"({"key":"studio/My Song.mp3","size":7,"last_modified":0})"));

    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].request_line, "POST /api/storage/upload-url HTTP/1.1");
    // The caller gives no content type, so the command supplies audio/mpeg itself. The PUT below
    // must name the same type as this request.
    EXPECT_EQ(seen[0].body, R"({"path":"studio/My Song.mp3","content_type":"audio/mpeg"})");
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok-1");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");

    EXPECT_EQ(seen[1].request_line, "PUT /bucket/obj%20x?sig=a%2Fb HTTP/1.1");
    EXPECT_EQ(seen[1].body, bytes);
    std::vector<std::string> names;
    for (const auto& [name, value] : seen[1].headers) names.push_back(name);
    // The full list of names is compared, so an Authorization header, or any other addition, fails
    // the test. The account's token belongs to the first request only.
    EXPECT_EQ(names, (std::vector<std::string>{"Host", "Accept", "Content-Type", "Content-Length"}));
    EXPECT_EQ(seen[1].header("Content-Type"), "audio/mpeg");
    EXPECT_EQ(seen[1].header("Content-Length"), "7");
}

TEST_F(UploadTest, EdgesAndFailures) {
    // Nothing creates this file, so opening it fails with the system's own error.
    const std::string missing = (dir / "nothing.mp3").string();
    const struct {
        const char* what;
        std::string path;
        std::string key;
        int upload_url_status;
        // Two of these replies test the wording of errors: the reason "No" gives way to the
        // standard phrase for 403, and the invalid byte 0xff in "full\xff" becomes the replacement
        // character, EF BF BD in UTF-8.
        Reply put;
        // How many requests the call adds: 0 when the local file cannot be read, which is found
        // out before the server is asked, 1 when the address is refused, 2 when the PUT is tried,
        // whether or not it succeeds.
        std::size_t requests;
        CallResult want;
    } cases[] = {
        {"zero bytes, an empty key", file("empty.mp3", ""), "", 200, Reply{.status = 204}, 2,
         ok(R"({"key":"","size":0,"last_modified":0})")},
        {"a missing file: the system's text alone", missing, "k", 200, Reply{}, 0,
         err("No such file or directory (os error 2)")},
        {"a folder", dir.path().string(), "k", 200, Reply{}, 0, err("Is a directory (os error 21)")},
        {"upload address refused with a body", file("a.mp3", "a"), "k", 403, Reply{}, 1,
         err("Failed to get upload URL (HTTP 403 Forbidden): denied")},
        {"the PUT refused with an empty body", file("b.mp3", "b"), "k", 200, Reply{.status = 403, .reason = "No"}, 2,
         err("Upload failed (HTTP 403 Forbidden): ")},
        {"the PUT refused with a body", file("c.mp3", "c"), "k", 200, Reply{.status = 500, .body = "full\xff"}, 2,
         err("Upload failed (HTTP 500 Internal Server Error): full\xef\xbf\xbd")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        route_upload_url(c.upload_url_status);
        server.route("PUT", "/bucket/obj%20x?sig=a%2Fb", c.put);
        // The server's log grows across the cases, so each one is measured against its length
        // beforehand.
        const auto before = server.requests().size();
        EXPECT_EQ(upload(c.path, c.key), c.want);
        const auto seen = server.requests();
        // This has to be an assertion that stops the test, since with a wrong count the last entry
        // looked at below could belong to another request or case.
        ASSERT_EQ(seen.size(), before + c.requests);
        if (c.requests == 2) {
            EXPECT_EQ(seen.back().method, "PUT");
            EXPECT_EQ(seen.back().body, core::read_file(c.path).value());
        }
    }
}

// The first answer lacks upload_url and fails while being decoded. The other two decode well but
// give no address a PUT can be built for: one is no URL at all, the other has the scheme ftp.
TEST_F(UploadTest, AnAnswerWithoutAUsableAddressSendsNoPut) {
    const struct {
        const char* body;
        const char* want;
    } cases[] = {
        {R"({"download_url":"x"})", kDecode},
        {R"({"upload_url":"not an address"})", "builder error"},
        {R"({"upload_url":"ftp://127.0.0.1/x"})", "builder error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        server.route("POST", "/api/storage/upload-url", Reply::json(200, c.body));
        const auto before = server.requests().size();
        EXPECT_EQ(upload(file("d.mp3", "d"), "k"), err(c.want));
        // Exactly one more request, the POST, shows that the upload stopped before its second
        // step.
        EXPECT_EQ(server.requests().size(), before + 1);
    }
}

}  // namespace
}  // namespace qorvi::cloud::test
