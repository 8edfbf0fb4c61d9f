// The updater against the stand-in cloud over TLS: the feed's request, the
// manifests it reads, the download's progress, the signature check and the
// install over the target file, the bounds on silence and size; and the key
// and signature texts.

#include "platform/desktop/updater/updater.hpp"

#include "app/context.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "platform/desktop/builtins.hpp"
#include "platform/desktop/updater/signature.hpp"
#include "sim/cloud/server.hpp"
#include "support/cloud_env.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "support/virtual_clock.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

namespace qorvi::desktop::updater {
namespace {

using sim::cloud::Reply;
using sim::cloud::Server;

constexpr const char* kRunning = "0.1.25";
const std::string kArtifact = "#!/bin/sh\necho new build\n" + std::string(5000, 'x');

std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string b64(std::string_view s) {
    return core::base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

SecretKey fresh_key() {
    auto key = generate_key();
    EXPECT_TRUE(key) << key.error();
    return key.value_or(SecretKey{});
}

std::string pubkey_of(const SecretKey& key) { return public_key_text(*public_key_of(key)); }

std::string signature_of(const SecretKey& key, const std::string& bytes) {
    return signature_text(*sign(key, bytes_of(bytes)));
}

int mode_of(const std::filesystem::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return static_cast<int>(st.st_mode & 07777);
}

/// The name that a temporary file of a write of `file_name` takes, made
/// here as the files helpers make it: ".tmp-", the 64-bit FNV-1a of the name
/// in 16 hex digits, "-" and 8 random hex digits (`random`).
std::string temporary_name(std::string_view file_name, std::string_view random) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : file_name) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    return fmt::format(".tmp-{:016x}-{}", h, random);
}

/// Whether a process holds `path` (a file or a folder) under the lock a
/// download takes: a lock of this descriptor's own is then refused.
bool held(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    const bool refused = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return refused;
}

/// Holds `path` as a download under way in another instance holds its file
/// or its folder (the lock of a descriptor of its own is one of another
/// process), until the answer goes.
std::shared_ptr<void> hold(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(::flock(fd, LOCK_EX), 0) << path;
    return std::shared_ptr<void>(nullptr, [fd](void*) { ::close(fd); });
}

/// A file-size limit on this process while it lives, so that a write past
/// it fails as on a full disk (EFBIG, the signal ignored).
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &before_);
        handler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit small = before_;
        small.rlim_cur = bytes;
        EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &before_);
        std::signal(SIGXFSZ, handler_);
    }

private:
    rlimit before_{};
    void (*handler_)(int) = nullptr;
};

class UpdaterTest : public ::testing::Test {
protected:
    void SetUp() override {
        qorvi::testing::clear_proxy_environment();
        ca.write_ca(dir / "ca.pem");
        ASSERT_TRUE(core::write_file_atomic(target, "old build", core::WriteOptions{.mode = 0700}));
    }
    void TearDown() override { qorvi::testing::clear_proxy_environment(); }

    std::string feed_target() const { return fmt::format("/app/update/linux/{}/{}", host_arch(), kRunning); }

    Settings settings(std::string pubkey) const {
        return Settings{.endpoint = cloud.origin() + std::string(app::kUpdateFeedPath),
                        .pubkey = std::move(pubkey),
                        .current_version = kRunning,
                        .trust = {.ca_bundle = "/etc/ssl/certs/ca-certificates.crt", .extra_ca = dir / "ca.pem"},
                        .target = target};
    }

    /// The manifest offering 0.1.26 at /artifact with this signature.
    std::string manifest(const std::string& signature) const {
        return core::Value{{"version", "0.1.26"},
                           {"date", "2024-05-01 12:30:00"},
                           {"body", "Fixes."},
                           {"url", cloud.origin() + "/artifact"},
                           {"signature", signature}}
            .dump();
    }

    /// A feed offering 0.1.26 at /artifact with this signature.
    void offer(const std::string& signature, Reply artifact) {
        cloud.route("GET", feed_target(), Reply::json(200, manifest(signature)));
        cloud.route("GET", "/artifact", std::move(artifact));
    }

    core::Outcome<core::Value> check(Updater& updater) { return qorvi::testing::run(rt, updater.check()); }

    /// Checks, then downloads and installs what was offered; the progress
    /// messages in order (also kept in `progress`), or the failure text.
    core::Outcome<std::vector<core::Value>> update(Updater& updater) {
        progress.clear();
        auto offered = check(updater);
        if (!offered) return core::fail(offered.error());
        if (offered->is_null()) return core::fail(std::string("no update"));
        auto done = qorvi::testing::run(rt, install_task(updater, (*offered)["rid"].get<std::int64_t>()));
        if (!done) return core::fail(done.error());
        return progress;
    }

    asio::awaitable<core::Outcome<void>> install_task(Updater& updater, std::int64_t rid) {
        return updater.download_and_install(rid, [this](const core::Value& m) {
            std::lock_guard lock(progress_m);
            progress.push_back(m);
        });
    }

    /// The host's built-in operations over an updater of this fixture's
    /// settings, handing what they send the page to `deliver`.
    BuiltIns page_operations(std::function<void(std::string_view, const core::Value&)> deliver) {
        HostEffects effects;
        effects.deliver = std::move(deliver);
        effects.updater = std::make_shared<Updater>(settings(pubkey_of(key)));
        effects.background = rt.executor();
        return BuiltIns(AppIdentity{}, std::move(effects));
    }

    /// One call of the page, and its answer. A call that is never answered
    /// fails the test once a bound sized for a loaded machine has passed.
    static core::Outcome<core::Value> page_call(BuiltIns& builtins, std::string_view command, const core::Value& args) {
        auto answer = std::make_shared<std::promise<core::Outcome<core::Value>>>();
        auto got = answer->get_future();
        builtins.call_async("main", command, args, [answer](core::Outcome<core::Value> o) { answer->set_value(o); });
        if (got.wait_for(std::chrono::minutes(2)) != std::future_status::ready)
            return core::fail(fmt::format("the page's call {} was not answered within 2 minutes", command));
        return got.get();
    }

    /// The bytes the progress messages counted.
    std::size_t progressed() {
        std::lock_guard lock(progress_m);
        std::size_t total = 0;
        for (const auto& m : progress)
            if (m["event"] == "Progress") total += m["data"]["chunkLength"].get<std::size_t>();
        return total;
    }

    runtime::Runtime rt{2, 1};
    qorvi::testing::TempDir dir;
    sim::cloud::TestCa ca = sim::cloud::TestCa::make();
    Server cloud{Server::Options{.tls = &ca}};
    std::filesystem::path target = dir / "qorvi";
    SecretKey key = fresh_key();
    std::mutex progress_m;
    std::vector<core::Value> progress;
};

TEST_F(UpdaterTest, CheckReadsTheFeedsManifests) {
    const std::string https_url = cloud.origin() + "/artifact";
    const struct {
        const char* name;
        Reply reply;
        const char* want_version;  // an update of this version
        std::string_view want_error;  // else this text; neither: no update
    } cases[] = {
        {"newer", Reply::json(200, fmt::format(R"({{"version":"0.1.26","url":"{}","signature":"s"}})", https_url)),
         "0.1.26", ""},
        {"equal", Reply::json(200, fmt::format(R"({{"version":"0.1.25","url":"{}","signature":"s"}})", https_url)),
         nullptr, ""},
        {"older", Reply::json(200, fmt::format(R"({{"version":"0.1.3","url":"{}","signature":"s"}})", https_url)),
         nullptr, ""},
        {"pre-release of the next",
         Reply::json(200, fmt::format(R"({{"version":"0.1.26-beta.1","url":"{}","signature":"s"}})", https_url)),
         "0.1.26-beta.1", ""},
        {"no semantic version",
         Reply::json(200, fmt::format(R"({{"version":"1.0","url":"{}","signature":"s"}})", https_url)), nullptr,
         kBadManifest},
        {"no url", Reply::json(200, R"({"version":"0.1.26","signature":"s"})"), nullptr, kBadManifest},
        {"plain http url",
         Reply::json(200, fmt::format(R"({{"version":"0.1.26","url":"http://127.0.0.1:{}/artifact","signature":"s"}})",
                                      cloud.port())),
         nullptr, kBadManifest},
        {"date not a text",
         Reply::json(200, fmt::format(R"({{"version":"0.1.26","date":5,"url":"{}","signature":"s"}})", https_url)),
         nullptr, kBadManifest},
        {"not JSON", Reply::json(200, "<html>"), nullptr, kBadManifest},
        {"nothing newer", Reply{204, "No Content", {}, {}}, nullptr, ""},
    };
    Updater updater(settings(pubkey_of(key)));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cloud.route("GET", feed_target(), c.reply);
        auto got = check(updater);
        if (!c.want_error.empty()) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), c.want_error);
        } else if (c.want_version) {
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ((*got)["version"], c.want_version);
            EXPECT_EQ((*got)["currentVersion"], kRunning);
            EXPECT_TRUE((*got)["date"].is_null());
            EXPECT_TRUE((*got)["body"].is_null());
            EXPECT_TRUE((*got)["rid"].is_number_integer());
        } else {
            ASSERT_TRUE(got) << got.error();
            EXPECT_TRUE(got->is_null());
        }
    }
    const auto seen = cloud.requests();
    ASSERT_EQ(seen.size(), std::size(cases));
    EXPECT_EQ(seen[0].request_line, fmt::format("GET /app/update/linux/{}/0.1.25 HTTP/1.1", host_arch()));
}

TEST_F(UpdaterTest, OfferCarriesDateAndNotesAndServerStatusesAreNoUpdate) {
    Updater updater(settings(pubkey_of(key)));
    offer("s", Reply{});
    auto got = check(updater);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(core::compact(*got),
              fmt::format(R"({{"rid":{},"version":"0.1.26","currentVersion":"0.1.25","date":"2024-05-01 12:30:00",)"
                          R"("body":"Fixes."}})",
                          (*got)["rid"].get<std::int64_t>()));
    EXPECT_TRUE(updater.close((*got)["rid"].get<std::int64_t>()));
    EXPECT_FALSE(updater.close((*got)["rid"].get<std::int64_t>()));

    cloud.route("GET", feed_target(), Reply::json(500, "{}", "Oops"));
    got = check(updater);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "The update server answered with status 500.");
}

TEST_F(UpdaterTest, DownloadReportsProgressAndReplacesTheTarget) {
    const struct {
        const char* name;
        std::size_t chunked;
        core::Value content_length;
    } cases[] = {{"with a length", 0, kArtifact.size()}, {"chunked, no length", 1000, nullptr}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(core::write_file_atomic(target, "old build", core::WriteOptions{.mode = 0700}));
        Reply artifact{200, "OK", {{"Content-Type", "application/octet-stream"}}, kArtifact};
        artifact.chunked = c.chunked;
        offer(signature_of(key, kArtifact), artifact);
        Updater updater(settings(pubkey_of(key)));
        auto messages = update(updater);
        ASSERT_TRUE(messages) << messages.error();
        ASSERT_GE(messages->size(), 3u);
        EXPECT_EQ(messages->front(),
                  (core::Value{{"event", "Started"}, {"data", core::Value{{"contentLength", c.content_length}}}}));
        EXPECT_EQ(messages->back(), (core::Value{{"event", "Finished"}}));
        std::size_t total = 0;
        for (std::size_t i = 1; i + 1 < messages->size(); ++i) {
            EXPECT_EQ((*messages)[i]["event"], "Progress");
            total += (*messages)[i]["data"]["chunkLength"].get<std::size_t>();
        }
        EXPECT_EQ(total, kArtifact.size());
        EXPECT_EQ(core::read_file(target).value_or(""), kArtifact);
        EXPECT_EQ(mode_of(target), 0755);
        // Nothing is left beside the target.
        EXPECT_THAT(qorvi::testing::names_in(dir.path()), ::testing::UnorderedElementsAre("ca.pem", "qorvi"));
    }
}

TEST_F(UpdaterTest, RefusedUpdatesLeaveTheTargetAsItWas) {
    std::string changed = kArtifact;
    changed[100] ^= 0x01;
    const SecretKey other = fresh_key();
    auto served = [](std::string body) { return Reply{200, "OK", {}, std::move(body)}; };
    const struct {
        const char* name;
        std::string pubkey;
        std::string signature;
        Reply artifact;
        std::string_view want;
        bool contacts_server;
    } cases[] = {
        {"a changed byte", pubkey_of(key), signature_of(key, kArtifact), served(changed), kMismatch, true},
        {"another key", pubkey_of(key), signature_of(other, kArtifact), served(kArtifact), kOtherKey, true},
        {"signature not Base64", pubkey_of(key), "%%%", served(kArtifact), kMismatch, true},
        {"signature of the wrong length", pubkey_of(key), b64("comment\n" + b64(std::string(70, 'a')) + "\n"),
         served(kArtifact), kMismatch, true},
        {"an empty file", pubkey_of(key), signature_of(key, ""), served(""),
         "The update server sent an empty file — it was not installed.", true},
        {"a redirect to plain http", pubkey_of(key), signature_of(key, kArtifact),
         Reply::redirect(302, fmt::format("http://127.0.0.1:{}/artifact", cloud.port())), http::kBuilderError, true},
        {"no key in the build", "", signature_of(key, kArtifact), served(kArtifact), kNoKey, false},
        {"a key that does not decode", b64("comment\nshort\n"), signature_of(key, kArtifact), served(kArtifact),
         kBadKey, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = cloud.requests().size();
        offer(c.signature, c.artifact);
        Updater updater(settings(c.pubkey));
        auto got = update(updater);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), c.want);
        EXPECT_EQ(core::read_file(target).value_or(""), "old build");
        EXPECT_EQ(mode_of(target), 0700);
        EXPECT_EQ(cloud.requests().size() > before, c.contacts_server);
        // The refused file was written beside the target and is gone with it.
        EXPECT_THAT(qorvi::testing::names_in(dir.path()), ::testing::UnorderedElementsAre("ca.pem", "qorvi"));
    }
}

TEST_F(UpdaterTest, AFeedThatGoesSilentFailsAfterThirtySeconds) {
    qorvi::testing::VirtualClock clock;
    Server silent(Server::Options{.tls = &ca, .silent = true});
    const Reply served{200, "OK", {}, kArtifact};
    const Reply hang{.fault = Reply::Fault::hang};
    const Reply stall{.body = kArtifact.substr(0, 1000), .fault = Reply::Fault::stall};
    const std::string check_text = "The update server sent nothing for 30 seconds.";
    const std::string download_text = "The update server sent nothing for 30 seconds — the update was not installed.";
    const struct {
        const char* name;
        bool silent_host;  // the feed's host accepts and never says a word
        Reply feed;  // the manifest when none
        Reply artifact;
        std::string want;
        bool started;  // the download got as far as the head
    } cases[] = {
        {"a feed host without a word", true, Reply{}, served, check_text, false},
        {"a feed that reads the request and answers nothing", false, hang, served, check_text, false},
        {"an artifact that never comes", false, Reply{}, hang, download_text, false},
        {"an artifact that stops midway", false, Reply{}, stall, download_text, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        offer(signature_of(key, kArtifact), c.artifact);
        if (c.feed.fault != Reply::Fault::none) cloud.route("GET", feed_target(), c.feed);
        auto s = settings(pubkey_of(key));
        if (c.silent_host) s.endpoint = silent.origin() + std::string(app::kUpdateFeedPath);
        Updater updater(s);
        progress.clear();
        const std::size_t requests = cloud.requests().size();
        const int silent_connections = silent.connections();
        const bool check_fails = c.want == check_text;

        // The clock stands still until the feed has said all it will say.
        std::future<core::Outcome<void>> done;
        std::future<core::Outcome<core::Value>> checked;
        if (check_fails) {
            checked = qorvi::testing::start(rt, updater.check());
            ASSERT_TRUE(qorvi::testing::eventually([&] {
                return silent.connections() != silent_connections || cloud.requests().size() != requests;
            })) << "the check reached neither host within 60 s of real time";
        } else {
            auto offered = check(updater);
            ASSERT_TRUE(offered && offered->is_object());
            done = qorvi::testing::start(rt, install_task(updater, (*offered)["rid"].get<std::int64_t>()));
            ASSERT_TRUE(cloud.wait_for_requests(requests + 2));
            ASSERT_TRUE(qorvi::testing::eventually([&] { return !c.started || progressed() >= 1000; }))
                << "the download's first 1000 bytes had not come within 60 s of real time";
        }
        // Every byte the feed sent taken (a late one re-arms the limit), the
        // silence limit armed (and a check's limit on the whole manifest),
        // and the feed's word that nothing more is coming.
        clock.wait_at_rest();
        clock.wait_due_in(std::chrono::seconds(30), check_fails ? 2 : 1);
        clock.wait_may_jump();
        clock.cross_silence_limit(std::chrono::seconds(30));
        std::string got;
        if (check_fails) {
            auto answer = qorvi::testing::result_of(checked, "the check, after its silence limit passed,");
            ASSERT_FALSE(answer);
            got = answer.error();
        } else {
            auto answer = qorvi::testing::result_of(done, "the download, after its silence limit passed,");
            ASSERT_FALSE(answer);
            got = answer.error();
        }
        EXPECT_EQ(got, c.want);
        EXPECT_EQ(progressed(), c.started ? 1000u : 0u);
        EXPECT_EQ(!progress.empty(), c.started);
        EXPECT_EQ(core::read_file(target).value_or(""), "old build");
    }
}

TEST_F(UpdaterTest, AManifestThatTricklesFailsSixtySecondsAfterTheRequest) {
    qorvi::testing::VirtualClock clock;
    // A byte every 25 s never lets 30 s of silence pass: three bytes and the
    // chunked body's end take 75 s, longer than the manifest may take.
    Reply trickle = Reply::json(200, "{ }");
    trickle.chunked = 1;
    trickle.pause = std::chrono::seconds(25);
    cloud.route("GET", feed_target(), trickle);
    Updater updater(settings(pubkey_of(key)));
    auto checked = qorvi::testing::start(rt, updater.check());

    // Three waits are armed: the feed's pause before its next byte, the
    // silence limit 30 s after the last byte and the manifest's limit. Until
    // the updater has taken a byte, the silence limit of the byte before
    // falls 5 s after the step: each wait below also shows that the byte came.
    clock.wait_due_in(std::chrono::seconds(25), 3);  // the first byte; the limits at 30 s and 60 s
    clock.advance(std::chrono::seconds(25));
    clock.wait_due_in(std::chrono::seconds(25), 3);  // the second byte: the pause to 50 s, silence to 55 s
    clock.advance(std::chrono::seconds(25));
    clock.wait_due_in(std::chrono::seconds(10), 3);  // the third byte: silence to 80 s, the manifest's limit first
    clock.advance(std::chrono::seconds(10) - std::chrono::milliseconds(1));
    EXPECT_EQ(clock.next_due_in(), std::chrono::milliseconds(1));
    EXPECT_FALSE(qorvi::testing::ready(checked));
    clock.advance(std::chrono::milliseconds(1));

    auto got = qorvi::testing::result_of(checked, "the check, after its 60 s had passed,");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "The update server did not send its manifest within 60 seconds.");
    EXPECT_EQ(cloud.requests().size(), 1u);
}

TEST_F(UpdaterTest, AFeedThatBreaksOffSaysSoInTheUpdatersWords) {
    // On the virtual clock no limit passes while the test waits, however
    // slow the machine.
    qorvi::testing::VirtualClock clock;
    auto broken = [](Reply reply, std::size_t chunked) {
        reply.fault = Reply::Fault::short_body;
        reply.chunked = chunked;
        return reply;
    };
    const Reply served{200, "OK", {}, kArtifact};
    const struct {
        const char* name;
        std::optional<Reply> feed;  // the manifest of offer() when none
        Reply artifact;
        std::string_view want;
    } cases[] = {
        {"the manifest, short of its length", broken(Reply::json(200, manifest("s")), 0), served, kManifestBrokenOff},
        {"the manifest, before its last chunk", broken(Reply::json(200, manifest("s")), 64), served,
         kManifestBrokenOff},
        {"the download, short of its length", std::nullopt, broken(served, 0), kDownloadBrokenOff},
        {"the download, before its last chunk", std::nullopt, broken(served, 1000), kDownloadBrokenOff},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        offer(signature_of(key, kArtifact), c.artifact);
        if (c.feed) cloud.route("GET", feed_target(), *c.feed);
        Updater updater(settings(pubkey_of(key)));
        auto got = update(updater);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), c.want);
        EXPECT_EQ(core::read_file(target).value_or(""), "old build");
        EXPECT_EQ(mode_of(target), 0700);
    }
}

TEST_F(UpdaterTest, TheManifestIsReadUpToOneMebibyte) {
    constexpr std::size_t kMiB = 1024 * 1024;
    // JSON allows the blanks that bring a manifest to any size.
    const std::string whole = manifest("s");
    const std::string exact = whole + std::string(kMiB - whole.size(), ' ');
    const std::string over = exact + " ";
    auto reply = [](std::string body, std::size_t chunked) {
        Reply r = Reply::json(200, std::move(body));
        r.chunked = chunked;
        return r;
    };
    Reply endless = reply(" ", 4096);
    endless.streamed = Reply::kEndless;
    Reply endless_declared = reply(" ", 0);
    endless_declared.streamed = std::uint64_t(1) << 40;
    Reply error_page = endless_declared;
    error_page.status = 500;
    const std::string too_large = "The update server sent a manifest larger than 1 MiB.";
    const struct {
        const char* name;
        Reply feed;
        std::string want;  // else the offer of 0.1.26
    } cases[] = {
        {"1 MiB with its length", reply(exact, 0), ""},
        {"1 MiB in chunks", reply(exact, 16 * 1024), ""},
        {"a byte more, declared", reply(over, 0), too_large},
        {"a byte more, in chunks", reply(over, 16 * 1024), too_large},
        {"a manifest that never ends", endless, too_large},
        {"a length of a tebibyte", endless_declared, too_large},
        {"an error page of a tebibyte", error_page, "The update server answered with status 500."},
    };
    Updater updater(settings(pubkey_of(key)));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cloud.route("GET", feed_target(), c.feed);
        auto got = check(updater);
        if (c.want.empty()) {
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ((*got)["version"], "0.1.26");
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), c.want);
        }
    }
}

TEST_F(UpdaterTest, AnArtifactPastItsBoundIsRefused) {
    auto reply = [](std::string body, std::size_t chunked) {
        Reply r{200, "OK", {}, std::move(body)};
        r.chunked = chunked;
        return r;
    };
    Reply endless = reply("x", 1000);
    endless.streamed = Reply::kEndless;
    Reply half_a_gibibyte = reply("x", 0);
    half_a_gibibyte.streamed = 512ull * 1024 * 1024 + 1;
    const std::string over = kArtifact + "x";
    const std::string small_bound =
        fmt::format("The update server offered a file larger than {} bytes — it was not installed.", kArtifact.size());
    const struct {
        const char* name;
        std::optional<std::uint64_t> bound;  // the default when none
        Reply artifact;
        std::string want;  // else installed
        bool started;  // the download reported its start
    } cases[] = {
        {"a declared length past 512 MiB", std::nullopt, half_a_gibibyte,
         "The update server offered a file larger than 512 MiB — it was not installed.", false},
        {"the bound with its length", kArtifact.size(), reply(kArtifact, 0), "", true},
        {"the bound in chunks", kArtifact.size(), reply(kArtifact, 1000), "", true},
        {"a byte more, declared", kArtifact.size(), reply(over, 0), small_bound, false},
        {"a byte more, in chunks", kArtifact.size(), reply(over, 1000), small_bound, true},
        {"a file that never ends", kArtifact.size(), endless, small_bound, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        offer(signature_of(key, kArtifact), c.artifact);
        auto s = settings(pubkey_of(key));
        if (c.bound) s.max_artifact = *c.bound;
        Updater updater(s);
        auto got = update(updater);
        if (c.want.empty()) {
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(core::read_file(target).value_or(""), kArtifact);
            ASSERT_TRUE(core::write_file_atomic(target, "old build", core::WriteOptions{.mode = 0700}));
            continue;
        }
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), c.want);
        EXPECT_EQ(!progress.empty(), c.started);
        EXPECT_LE(progressed(), kArtifact.size());
        EXPECT_EQ(core::read_file(target).value_or(""), "old build");
        EXPECT_THAT(qorvi::testing::names_in(dir.path()), ::testing::UnorderedElementsAre("ca.pem", "qorvi"));
    }
}

/// Points the system's temporary folder (TMPDIR) at `dir` while it lives.
class TemporaryFolderAt {
public:
    explicit TemporaryFolderAt(const std::filesystem::path& dir) {
        if (const char* was = std::getenv("TMPDIR")) before_ = was;
        ::setenv("TMPDIR", dir.c_str(), 1);
    }
    ~TemporaryFolderAt() {
        if (before_) {
            ::setenv("TMPDIR", before_->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
    }

private:
    std::optional<std::string> before_;
};

TEST_F(UpdaterTest, DownloadKeepsAVerifiedFileThatInstallPutsInPlaceLater) {
    offer(signature_of(key, kArtifact), Reply{200, "OK", {}, kArtifact});
    Updater updater(settings(pubkey_of(key)));
    auto offered = check(updater);
    ASSERT_TRUE(offered && offered->is_object());
    auto bytes = qorvi::testing::run(rt, updater.download((*offered)["rid"].get<std::int64_t>(), nullptr));
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(core::read_file(target).value_or(""), "old build");
    // The verified file waits beside the target.
    EXPECT_EQ(qorvi::testing::names_in(dir.path()).size(), 3u);
    // Only a downloaded file installs; the offer itself is no such resource.
    EXPECT_FALSE(updater.install((*offered)["rid"].get<std::int64_t>()));
    ASSERT_TRUE(updater.install(*bytes));
    EXPECT_EQ(core::read_file(target).value_or(""), kArtifact);
    EXPECT_EQ(mode_of(target), 0755);
    auto twice = updater.install(*bytes);
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error(), kInstalledAlready);
    EXPECT_TRUE(updater.close(*bytes));
    EXPECT_THAT(qorvi::testing::names_in(dir.path()), ::testing::UnorderedElementsAre("ca.pem", "qorvi"));

    // A download closed before its install takes its file along.
    auto offered_again = check(updater);
    ASSERT_TRUE(offered_again && offered_again->is_object());
    auto dropped = qorvi::testing::run(rt, updater.download((*offered_again)["rid"].get<std::int64_t>(), nullptr));
    ASSERT_TRUE(dropped) << dropped.error();
    EXPECT_TRUE(updater.close(*dropped));
    EXPECT_THAT(qorvi::testing::names_in(dir.path()), ::testing::UnorderedElementsAre("ca.pem", "qorvi"));
}

// Without a target the download waits in a private folder of the system's
// temporary folder, which goes when the download is closed or fails.
TEST_F(UpdaterTest, WithoutATargetTheDownloadWaitsInAPrivateFolder) {
    qorvi::testing::TempDir tmp;
    TemporaryFolderAt tmpdir(tmp.path());
    std::string changed = kArtifact;
    changed[10] ^= 0x01;
    auto s = settings(pubkey_of(key));
    s.target.reset();
    Updater no_target(s);

    offer(signature_of(key, kArtifact), Reply{200, "OK", {}, kArtifact});
    auto offered = check(no_target);
    ASSERT_TRUE(offered && offered->is_object());
    auto kept = qorvi::testing::run(rt, no_target.download((*offered)["rid"].get<std::int64_t>(), nullptr));
    ASSERT_TRUE(kept) << kept.error();
    const auto folders = qorvi::testing::names_in(tmp.path());
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_THAT(folders[0], ::testing::StartsWith("qorvi-update-"));
    EXPECT_EQ(mode_of(tmp.path() / folders[0]), 0700);
    auto refused = no_target.install(*kept);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kNoTarget);
    EXPECT_TRUE(no_target.close(*kept));
    EXPECT_THAT(qorvi::testing::names_in(tmp.path()), ::testing::IsEmpty());

    // Downloaded and verified, then refused for want of a target, or refused
    // for its signature: either way nothing stays.
    for (const std::string& served : {kArtifact, changed}) {
        offer(signature_of(key, kArtifact), Reply{200, "OK", {}, served});
        auto got = update(no_target);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), served == kArtifact ? kNoTarget : kMismatch);
        EXPECT_EQ(progressed(), served.size());
        EXPECT_THAT(qorvi::testing::names_in(tmp.path()), ::testing::IsEmpty());
    }
}

// What a run killed or crashed in the middle of a download leaves, planted
// here as it would be left, goes at the next start; what only looks like it,
// and a download under way in another instance, stay.
TEST_F(UpdaterTest, AtStartUpWhatEarlierDownloadsLeftGoesAndNothingElse) {
    qorvi::testing::TempDir tmp;
    TemporaryFolderAt tmpdir(tmp.path());
    const std::string in_folder = temporary_name("update", "89abcdef");
    const struct {
        const char* name;
        std::filesystem::path path;
        std::optional<std::vector<std::string>> folder;  // a folder holding these files, else a file
        bool taken;
        mode_t mode = 0755;  // a folder's: 0700
        bool locked = false;  // held by a download under way
    } cases[] = {
        // Beside the program.
        {"a download killed midway", dir / temporary_name("qorvi", "0123abcd"), std::nullopt, true},
        {"an interrupted write of another file", dir / temporary_name("qorvi.conf", "0123abcd"), std::nullopt, false},
        {"a random part a digit short", dir / temporary_name("qorvi", "0123abc"), std::nullopt, false},
        {"capital hex digits", dir / temporary_name("qorvi", "0123ABCD"), std::nullopt, false},
        {"a folder of that name", dir / temporary_name("qorvi", "11112222"), std::vector<std::string>{}, false, 0700},
        {"a download under way in another instance", dir / temporary_name("qorvi", "55556666"), std::nullopt, false,
         0755, true},
        // In the temporary folder.
        {"a private folder of a download", tmp / "qorvi-update-Ab3xYz", std::vector{in_folder}, true, 0700},
        {"a private folder killed before its file", tmp / "qorvi-update-Q1w2E3", std::vector<std::string>{}, true,
         0700},
        {"another prefix", tmp / "qorvi-updater-Ab3xYz", std::vector{in_folder}, false, 0700},
        {"five letters", tmp / "qorvi-update-Ab3xY", std::vector{in_folder}, false, 0700},
        {"a letter mkdtemp never takes", tmp / "qorvi-update-Ab3_Yz", std::vector{in_folder}, false, 0700},
        {"open to others", tmp / "qorvi-update-Gg4Gg4", std::vector{in_folder}, false, 0755},
        {"other content", tmp / "qorvi-update-Zz9Zz9", std::vector<std::string>{"notes.txt"}, false, 0700},
        {"other content beside a download's file", tmp / "qorvi-update-Mm1Mm1",
         std::vector<std::string>{in_folder, "notes.txt"}, false, 0700},
        {"a file of that name", tmp / "qorvi-update-Ff5Ff5", std::nullopt, false},
        {"a private folder under way in another instance", tmp / "qorvi-update-Ll7Ll7", std::vector{in_folder}, false,
         0700, true},
    };
    auto plant = [](const std::filesystem::path& path, mode_t mode) {
        ASSERT_TRUE(core::write_file_atomic(path, "half a download", core::WriteOptions{.mode = mode}));
    };
    std::vector<std::shared_ptr<void>> locks;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.folder) {
            std::filesystem::create_directory(c.path);
            for (const auto& name : *c.folder) plant(c.path / name, 0755);
            ASSERT_EQ(::chmod(c.path.c_str(), c.mode), 0);
        } else {
            plant(c.path, c.mode);
        }
        if (c.locked) locks.push_back(hold(c.path));
    }
    // A link of a leftover's name to a file elsewhere.
    const auto link = dir / temporary_name("qorvi", "33334444");
    std::filesystem::create_symlink(dir / "ca.pem", link);
    // Only root can give a leftover to another user.
    std::vector<std::filesystem::path> others;
    if (::geteuid() == 0) {
        others = {dir / temporary_name("qorvi", "77778888"), tmp / "qorvi-update-Oo8Oo8"};
        plant(others[0], 0755);
        std::filesystem::create_directory(others[1]);
        ASSERT_EQ(::chmod(others[1].c_str(), 0700), 0);
        plant(others[1] / in_folder, 0755);
        for (const auto& p : others) ASSERT_EQ(::lchown(p.c_str(), 4242, 4242), 0);
    }

    remove_leftovers(settings(pubkey_of(key)));

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(c.path)), !c.taken);
        if (!c.taken && c.folder) {
            std::vector<std::string> want = *c.folder;
            std::sort(want.begin(), want.end());
            EXPECT_EQ(qorvi::testing::names_in(c.path), want);
        }
    }
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    for (const auto& p : others) EXPECT_TRUE(std::filesystem::exists(p)) << p;
    EXPECT_EQ(core::read_file(target).value_or(""), "old build");
    EXPECT_TRUE(std::filesystem::is_regular_file(dir / "ca.pem"));
}

// The application ends without running destructors: at a quit in the middle
// of a download the updater takes the download's file along first, and
// starts no new one. Until then the download holds its file, and another
// instance's start passes over it.
TEST_F(UpdaterTest, AQuitDuringTheDownloadTakesItsFileAlong) {
    qorvi::testing::VirtualClock clock;
    qorvi::testing::TempDir tmp;
    TemporaryFolderAt tmpdir(tmp.path());
    const Reply stall{.body = kArtifact.substr(0, 1000), .fault = Reply::Fault::stall};
    for (const bool with_target : {true, false}) {
        SCOPED_TRACE(with_target ? "beside the target" : "in a private folder");
        offer(signature_of(key, kArtifact), stall);
        auto s = settings(pubkey_of(key));
        if (!with_target) s.target.reset();
        Updater updater(s);
        progress.clear();
        auto offered = check(updater);
        ASSERT_TRUE(offered && offered->is_object());
        auto done = qorvi::testing::start(rt, install_task(updater, (*offered)["rid"].get<std::int64_t>()));
        ASSERT_TRUE(qorvi::testing::eventually([&] { return progressed() >= 1000; }))
            << "the first 1000 bytes had not come within 60 s of real time";
        ASSERT_EQ(progressed(), 1000u);

        const std::filesystem::path where = with_target ? dir.path() : tmp.path();
        std::vector<std::string> written;
        for (const auto& name : qorvi::testing::names_in(where))
            if (name != "ca.pem" && name != "qorvi") written.push_back(name);
        ASSERT_EQ(written.size(), 1u);
        EXPECT_TRUE(held(where / written[0]));
        remove_leftovers(s);
        EXPECT_TRUE(std::filesystem::exists(where / written[0]));

        updater.abandon();
        EXPECT_THAT(qorvi::testing::names_in(dir.path()), ::testing::UnorderedElementsAre("ca.pem", "qorvi"));
        EXPECT_THAT(qorvi::testing::names_in(tmp.path()), ::testing::IsEmpty());

        // Where the process did not end, the download fails on its own.
        clock.wait_at_rest();
        clock.wait_due_in(std::chrono::seconds(30), 1);
        clock.wait_may_jump();
        clock.cross_silence_limit(std::chrono::seconds(30));
        auto got = qorvi::testing::result_of(done, "the download, after its silence limit passed,");
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), silent_download_error(s));

        offer(signature_of(key, kArtifact), Reply{200, "OK", {}, kArtifact});
        auto again = update(updater);
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error(),
                  "The update could not be written: Operation canceled (os error 125) — it was not installed.");
        EXPECT_EQ(core::read_file(target).value_or(""), "old build");
        EXPECT_THAT(qorvi::testing::names_in(dir.path()), ::testing::UnorderedElementsAre("ca.pem", "qorvi"));
        EXPECT_THAT(qorvi::testing::names_in(tmp.path()), ::testing::IsEmpty());
    }
}

// A disk that fills in the middle of the download (here a file-size limit)
// fails it in the same words as a file that cannot be made at all, and
// leaves nothing.
TEST_F(UpdaterTest, AWriteThatFailsSaysSoInTheUpdatersWords) {
    qorvi::testing::TempDir tmp;
    TemporaryFolderAt tmpdir(tmp.path());
    ASSERT_TRUE(core::write_file_atomic(dir / "blocker", "a file where a folder should be"));
    const std::string full = "The update could not be written: File too large (os error 27) — it was not installed.";
    const std::string no_folder =
        "The update could not be written: Not a directory (os error 20) — it was not installed.";
    const struct {
        const char* name;
        std::optional<std::filesystem::path> target;
        std::optional<std::filesystem::path> tmpdir;  // the fixture's when none
        bool limited;
        const std::string& want;
    } cases[] = {
        {"the disk fills beside the target", target, std::nullopt, true, full},
        {"the temporary folder fills", std::nullopt, std::nullopt, true, full},
        {"no file can be made beside the target", dir / "blocker" / "qorvi", std::nullopt, false, no_folder},
        {"no folder can be made in the temporary folder", std::nullopt, dir / "blocker", false, no_folder},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        offer(signature_of(key, kArtifact), Reply{200, "OK", {}, kArtifact});
        auto s = settings(pubkey_of(key));
        s.target = c.target;
        Updater updater(s);
        std::optional<TemporaryFolderAt> elsewhere;
        if (c.tmpdir) elsewhere.emplace(*c.tmpdir);
        auto got = [&] {
            std::optional<FileSizeLimit> limit;
            if (c.limited) limit.emplace(kArtifact.size() / 5);
            return update(updater);
        }();
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), c.want);
        EXPECT_EQ(core::read_file(target).value_or(""), "old build");
        EXPECT_EQ(mode_of(target), 0700);
        EXPECT_THAT(qorvi::testing::names_in(dir.path()),
                    ::testing::UnorderedElementsAre("blocker", "ca.pem", "qorvi"));
        EXPECT_THAT(qorvi::testing::names_in(tmp.path()), ::testing::IsEmpty());
    }
}

// A download that ends by an exception, as when memory runs out on the way,
// still answers the page, and its file goes.
TEST_F(UpdaterTest, ADownloadThatRunsOutOfMemoryAnswersThePage) {
    for (const char* operation : {"plugin:updater|download_and_install", "plugin:updater|download"}) {
        SCOPED_TRACE(operation);
        offer(signature_of(key, kArtifact), Reply{200, "OK", {}, kArtifact});
        std::atomic<int> progress_messages{0};
        // Handing the first chunk's progress to the page fails for want of memory.
        BuiltIns builtins = page_operations([&](std::string_view, const core::Value& payload) {
            if (payload.contains("message") && payload["message"]["event"] == "Progress") {
                ++progress_messages;
                throw std::bad_alloc();
            }
        });
        auto offered = page_call(builtins, "plugin:updater|check", core::Value::object());
        ASSERT_TRUE(offered && offered->is_object()) << (offered ? offered->dump() : offered.error());
        auto done =
            page_call(builtins, operation, core::Value{{"rid", (*offered)["rid"]}, {"onEvent", "__CHANNEL__:3"}});
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error(), "The update download failed: there was not enough memory.");
        EXPECT_EQ(progress_messages.load(), 1);
        EXPECT_EQ(core::read_file(target).value_or(""), "old build");
        EXPECT_THAT(qorvi::testing::names_in(dir.path()), ::testing::UnorderedElementsAre("ca.pem", "qorvi"));
    }
}

TEST_F(UpdaterTest, PageOperationsSendProgressOnTheChannelInOrder) {
    offer(signature_of(key, kArtifact), Reply{200, "OK", {}, kArtifact});
    std::mutex m;
    std::vector<std::pair<std::string, core::Value>> delivered;
    BuiltIns builtins = page_operations([&](std::string_view name, const core::Value& payload) {
        std::lock_guard lock(m);
        delivered.emplace_back(std::string(name), payload);
    });
    auto call = [&](std::string_view command, const core::Value& args) { return page_call(builtins, command, args); };
    auto offered = call("plugin:updater|check", core::Value::object());
    ASSERT_TRUE(offered && offered->is_object()) << (offered ? offered->dump() : offered.error());
    auto done = call("plugin:updater|download_and_install",
                     core::Value{{"rid", (*offered)["rid"]}, {"onEvent", "__CHANNEL__:7"}});
    ASSERT_TRUE(done) << done.error();
    EXPECT_TRUE(done->is_null());

    ASSERT_GE(delivered.size(), 4u);
    for (std::size_t i = 0; i + 1 < delivered.size(); ++i) {
        EXPECT_EQ(delivered[i].first, "channel:7");
        EXPECT_EQ(delivered[i].second["index"], i);
    }
    EXPECT_EQ(delivered[0].second["message"]["event"], "Started");
    EXPECT_EQ(delivered[delivered.size() - 2].second["message"], (core::Value{{"event", "Finished"}}));
    EXPECT_EQ(delivered.back().second, (core::Value{{"index", delivered.size() - 2}, {"end", true}}));
    EXPECT_EQ(core::read_file(target).value_or(""), kArtifact);

    // The offer is a resource the page closes; a second close finds nothing.
    EXPECT_TRUE(call("plugin:resources|close", core::Value{{"rid", (*offered)["rid"]}}));
    auto again = call("plugin:resources|close", core::Value{{"rid", (*offered)["rid"]}});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), fmt::format("resource id {} is invalid", (*offered)["rid"].get<std::int64_t>()));
}

TEST(UpdaterVersions, SemanticPrecedence) {
    const struct {
        const char* a;
        const char* b;
        std::optional<int> want;
    } cases[] = {
        {"0.1.26", "0.1.25", 1},
        {"0.1.25", "0.1.25", 0},
        {"0.1.9", "0.1.10", -1},
        {"1.0.0-beta.1", "1.0.0", -1},
        {"1.0.0-beta.2", "1.0.0-beta.11", -1},
        {"1.0.0-alpha", "1.0.0-1", 1},
        {"1.0.0-a.b", "1.0.0-a", 1},
        {"1.0.0+build.5", "1.0.0", 0},
        {"1.0", "1.0.0", std::nullopt},
        {"01.0.0", "1.0.0", std::nullopt},
        {"1.0.0-01", "1.0.0", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} vs {}", c.a, c.b));
        EXPECT_EQ(compare_versions(c.a, c.b), c.want);
    }
}

TEST(UpdateKeys, TextsRoundTripAndMalformedOnesDoNotRead) {
    const SecretKey key = fresh_key();
    const auto pub = public_key_of(key);
    ASSERT_TRUE(pub);
    const auto read = read_public_key(public_key_text(*pub));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->id, key.id);
    EXPECT_EQ(read->key, pub->key);
    // The secret file reads back into the same key.
    const auto secret = read_secret_key(secret_key_file(key));
    ASSERT_TRUE(secret);
    EXPECT_EQ(secret->seed, key.seed);

    const std::string line = b64(std::string(40, 'k'));
    for (const std::string& bad : {std::string("not base64!"), b64("one line only"), b64("c\n" + line + "\nextra\n"),
                                   b64("c\n" + b64(std::string(39, 'k')) + "\n"), b64("c\n%%%\n")}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(read_public_key(bad));
    }
    EXPECT_TRUE(read_public_key(b64("c\n" + line + "\n")));
    EXPECT_TRUE(read_public_key(b64("c\r\n" + line + "\r\n")));
}

}  // namespace
}  // namespace qorvi::desktop::updater
