// qorvi-sim-cloud as outside checks use it: the TLS variant with its CA file,
// the back end pointed at it through the harness's --origin and --ca-file.

#include "core/json.hpp"
#include "platform/http/client.hpp"
#include "support/cloud_env.hpp"
#include "support/harness_process.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace qorvi::testing {
namespace {

/// The program running until the object goes, its first line read.
class SimCloudProcess {
public:
    // Starts the program with its standard output on a pipe and blocks until a first line or end
    // of file arrives. A caller therefore holds either a program that has announced itself or,
    // with an empty first line, one that ended without a word.
    explicit SimCloudProcess(const std::vector<std::string>& args) {
        int out[2];
        if (::pipe(out) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::close(out[0]);
            ::close(out[1]);
            // execv wants a null-terminated array of writable pointers, so the arguments are
            // copied into strings owned by this scope. They stay alive until execv replaces the
            // process image.
            std::vector<char*> argv;
            std::string path = QORVI_SIM_CLOUD_PATH;
            argv.push_back(path.data());
            std::vector<std::string> copy = args;
            // The loop variable has to be a reference: a per-iteration copy would be destroyed at
            // once and leave its pointer in argv dangling.
            for (auto& a : copy) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        // The parent's own write end is closed by now. Were it still open, a child that exits
        // without printing would never produce end of file, and the read below would hang.
        stdout_ = ::fdopen(out[0], "r");
        char line[256] = {};
        // At most 255 characters are kept. On end of file the member stays empty, which the
        // refusal tests look for.
        if (std::fgets(line, sizeof line, stdout_)) first_line_ = line;
        while (!first_line_.empty() && first_line_.back() == '\n') first_line_.pop_back();
    }
    // Ends the program and reaps it. A child that has already exited remains a zombie until
    // waitpid, so its pid cannot have passed to another process when the signal is sent. The pipe
    // is closed last, so that the program still has a reader while it shuts down.
    ~SimCloudProcess() {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        std::fclose(stdout_);
    }
    // On success this is the base address, scheme and port included, to which the tests append
    // their targets.
    const std::string& first_line() const { return first_line_; }

private:
    pid_t pid_ = -1;
    std::FILE* stdout_ = nullptr;
    std::string first_line_;
};

TEST(SimCloudProgram, ServesItsRoutesOverTlsAndLogsEachRequest) {
    clear_proxy_environment();
    TempDir dir;
    const auto routes = dir / "routes.json", log = dir / "requests.jsonl", ca = dir / "ca.pem";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the program is started to read it.
    std::ofstream(routes)
        << R"({"routes":[{"method":"GET","target":"/firmware/latest?variant=v%20w",)"
           R"("headers":[["Content-Type","application/json"]],)"
           R"("body":"{\"version\":\"1\",\"url\":\"u\",\"variant\":\"v w\",\"sha256\":\"s\",\"size\":2}"}]})";
    SimCloudProcess cloud({"--routes", routes.string(), "--log", log.string(), "--tls", "--ca-out", ca.string()});
    ASSERT_TRUE(cloud.first_line().starts_with("https://127.0.0.1:")) << cloud.first_line();

    const std::string call = R"({"id":1,"cmd":"cloud_get_firmware_latest","args":{"variant":"v w"}})";
    // Without the CA file the same call must fail on the connection itself, and the error names
    // the full address with the blank of "v w" sent as %20.
    auto untrusted = run_harness({call}, {"--origin", "cloud=" + cloud.first_line()});
    EXPECT_EQ(untrusted.answer(1)["err"],
              fmt::format("error sending request for url ({}/firmware/latest?variant=v%20w)", cloud.first_line()));

    auto trusted = run_harness({call}, {"--origin", "cloud=" + cloud.first_line(), "--ca-file", ca.string()});
    EXPECT_EQ(trusted.answer(1)["ok"]["variant"], "v w") << core::compact(trusted.answer(1));

    std::ifstream in(log);
    std::string line, last;
    int count = 0;
    while (std::getline(in, line)) {
        last = line;
        ++count;
    }
    // Two calls were made but one line is logged: the untrusted call never got as far as sending a
    // request.
    EXPECT_EQ(count, 1);
    auto logged = core::parse_json(last);
    ASSERT_TRUE(logged.has_value()) << last;
    EXPECT_EQ((*logged)["requestLine"], "GET /firmware/latest?variant=v%20w HTTP/1.1");
    // Headers are logged as name and value pairs in the order received, so index 1 is the second
    // header of the request.
    EXPECT_EQ((*logged)["headers"][1], core::parse_json(R"(["Accept","*/*"])").value());
    EXPECT_EQ((*logged)["body"], "");
}

TEST(SimCloudProgram, AnswersAReplyListInOrderTheLastRepeating) {
    clear_proxy_environment();
    TempDir dir;
    const auto routes = dir / "routes.json", log = dir / "requests.jsonl", ca = dir / "ca.pem";
    std::ofstream(routes) << R"({"routes":[{"method":"GET","target":"/api/devices/d1/commands/c1","replies":[)"
                             R"({"headers":[["Content-Type","application/json"]],"body":"{\"status\":\"sent\"}"},)"
                             R"({"status":503,"reason":"Busy","body":"later"},)"
                             R"({"headers":[["Content-Type","application/json"]],"body":"{\"status\":\"acked\"}"}]}]})";
    SimCloudProcess cloud({"--routes", routes.string(), "--log", log.string(), "--tls", "--ca-out", ca.string()});
    ASSERT_TRUE(cloud.first_line().starts_with("https://127.0.0.1:")) << cloud.first_line();

    std::vector<std::string> calls;
    // Four calls meet three replies; the fourth shows that the last reply, "acked", is given
    // again. Doubled braces are fmt's escape for literal ones.
    for (int id = 1; id <= 4; ++id)
        calls.push_back(fmt::format(R"({{"id":{},"cmd":"cloud_device_command_status",)"
                                    R"("args":{{"deviceId":"d1","commandId":"c1","accessToken":"t"}}}})",
                                    id));
    // Replies are handed out by order of arrival, so the calls must not overlap if call 2 is to
    // get reply 2.
    auto run = run_harness_in_turn(calls, {"--origin", "cloud=" + cloud.first_line(), "--ca-file", ca.string()});
    EXPECT_EQ(run.answer(1)["ok"]["status"], "sent") << core::compact(run.answer(1));
    // The route sends the reason "Busy" and the body "later", yet the error carries the standard
    // phrase for 503 and neither of those.
    EXPECT_EQ(run.answer(2)["err"], "HTTP 503 Service Unavailable") << core::compact(run.answer(2));
    EXPECT_EQ(run.answer(3)["ok"]["status"], "acked") << core::compact(run.answer(3));
    EXPECT_EQ(run.answer(4)["ok"]["status"], "acked") << core::compact(run.answer(4));
}

TEST(SimCloudProgram, RefusesAnEmptyReplyList) {
    TempDir dir;
    const auto routes = dir / "routes.json";
    std::ofstream(routes) << R"({"routes":[{"method":"GET","target":"/x","replies":[]}]})";
    // An empty list leaves no last reply to repeat. The refusal shows as a program that ends
    // before printing an address.
    SimCloudProcess cloud({"--routes", routes.string()});
    EXPECT_EQ(cloud.first_line(), "");
}

TEST(SimCloudProgram, StreamsBodiesAndStallsAsTheRouteSays) {
    clear_proxy_environment();
    TempDir dir;
    const auto routes = dir / "routes.json";
    std::ofstream(routes) << R"({"routes":[)"
                             R"({"method":"GET","target":"/endless","body":"ab","chunked":1000,"streamed":"endless"},)"
                             R"({"method":"GET","target":"/five","body":"ab","streamed":5},)"
                             R"({"method":"GET","target":"/huge","body":"ab","streamed":1099511627776},)"
                             R"({"method":"GET","target":"/stall","body":"part","fault":"stall"}]})";
    SimCloudProcess cloud({"--routes", routes.string()});
    ASSERT_TRUE(cloud.first_line().starts_with("http://127.0.0.1:")) << cloud.first_line();
    runtime::Runtime rt{1, 1};
    const http::Trust trust{.ca_bundle = "/etc/ssl/certs/ca-certificates.crt"};
    // The body "ab" is repeated and cut to the streamed count, so 5 gives "ababa". The other two
    // exceed the limit of 65536 bytes set on the request below: one has no end, the other asks for
    // 2^40 bytes.
    const struct {
        const char* target;
        std::string want;  // the body, or the failure text
        // It is compared only once send has given a response. A case whose send already fails
        // returns before that check.
        std::optional<std::string> length;  // the declared Content-Length
    } cases[] = {
        {"/five", "ababa", "5"},
        {"/endless", std::string(http::kTooLargeError), std::nullopt},
        {"/huge", std::string(http::kTooLargeError), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        // Named locals throughout: g++ 12 mishandles temporaries in a
        // coroutine's co_await and co_return expressions.
        auto task = [&]() -> asio::awaitable<std::string> {
            http::Request request{.url = cloud.first_line() + c.target, .max_body = 64 * 1024};
            auto response = co_await http::send(trust, std::move(request));
            if (!response) co_return response.error();
            EXPECT_EQ(response->header("Content-Length"), c.length);
            auto body = co_await response->read_body();
            // Body and failure text share one string, so a single comparison per case covers both
            // outcomes.
            std::string out = body ? *body : body.error();
            co_return out;
        };
        // The coroutine reaches its captures through the closure object, so task has to outlive
        // the run; both end within this iteration.
        EXPECT_EQ(run(rt, task()), c.want);
    }
    // A stalled body: the head and what there is of the body, then nothing
    // until the client hangs up.
    auto stalled = [&]() -> asio::awaitable<std::string> {
        http::Request request{.url = cloud.first_line() + "/stall"};
        auto response = co_await http::send(trust, std::move(request));
        if (!response) co_return response.error();
        // One piece is read rather than the whole body, because the rest never comes and read_body
        // would wait for it.
        auto piece = co_await response->read_some();
        // The outer test is for a failed read, the inner one for a body that has ended; either
        // gives "?", which cannot match the expected text.
        std::string out =
            fmt::format("{} {} {}", response->status(), response->header("Content-Length").value_or("none"),
                        piece && *piece ? **piece : std::string("?"));
        co_return out;
    };
    // The head declares 20 bytes while only the four of "part" arrive, so the client has to hand
    // over what it has before the body is complete.
    EXPECT_EQ(run(rt, stalled()), "200 20 part");
}

TEST(SimCloudProgram, RefusesAStreamedCountThatIsNoCount) {
    TempDir dir;
    const auto routes = dir / "routes.json";
    // Each value is pasted into the JSON as it stands, so the quoted one becomes a string other
    // than "endless" and 1.5 a number that is not whole.
    for (const char* bad : {"0", "-1", "\"forever\"", "1.5"}) {
        SCOPED_TRACE(bad);
        // Opening the stream truncates the file, so each round replaces the routes of the one
        // before.
        std::ofstream(routes) << fmt::format(R"({{"routes":[{{"method":"GET","target":"/x","streamed":{}}}]}})", bad);
        SimCloudProcess cloud({"--routes", routes.string()});
        EXPECT_EQ(cloud.first_line(), "");
    }
}

}  // namespace
}  // namespace qorvi::testing
