// qorvi-sim-cloud as outside checks use it: the TLS variant with its CA file,
// the back end pointed at it through the harness's --origin and --ca-file.

#include "core/json.hpp"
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
    explicit SimCloudProcess(const std::vector<std::string>& args) {
        int out[2];
        if (::pipe(out) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::close(out[0]);
            ::close(out[1]);
            std::vector<char*> argv;
            std::string path = QORVI_SIM_CLOUD_PATH;
            argv.push_back(path.data());
            std::vector<std::string> copy = args;
            for (auto& a : copy) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        stdout_ = ::fdopen(out[0], "r");
        char line[256] = {};
        if (std::fgets(line, sizeof line, stdout_)) first_line_ = line;
        while (!first_line_.empty() && first_line_.back() == '\n') first_line_.pop_back();
    }
    ~SimCloudProcess() {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        std::fclose(stdout_);
    }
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
    std::ofstream(routes)
        << R"({"routes":[{"method":"GET","target":"/firmware/latest?variant=v%20w",)"
           R"("headers":[["Content-Type","application/json"]],)"
           R"("body":"{\"version\":\"1\",\"url\":\"u\",\"variant\":\"v w\",\"sha256\":\"s\",\"size\":2}"}]})";
    SimCloudProcess cloud({"--routes", routes.string(), "--log", log.string(), "--tls", "--ca-out", ca.string()});
    ASSERT_TRUE(cloud.first_line().starts_with("https://127.0.0.1:")) << cloud.first_line();

    const std::string call = R"({"id":1,"cmd":"cloud_get_firmware_latest","args":{"variant":"v w"}})";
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
    EXPECT_EQ(count, 1);
    auto logged = core::parse_json(last);
    ASSERT_TRUE(logged.has_value()) << last;
    EXPECT_EQ((*logged)["requestLine"], "GET /firmware/latest?variant=v%20w HTTP/1.1");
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
    for (int id = 1; id <= 4; ++id)
        calls.push_back(fmt::format(R"({{"id":{},"cmd":"cloud_device_command_status",)"
                                    R"("args":{{"deviceId":"d1","commandId":"c1","accessToken":"t"}}}})",
                                    id));
    auto run = run_harness_in_turn(calls, {"--origin", "cloud=" + cloud.first_line(), "--ca-file", ca.string()});
    EXPECT_EQ(run.answer(1)["ok"]["status"], "sent") << core::compact(run.answer(1));
    EXPECT_EQ(run.answer(2)["err"], "HTTP 503 Service Unavailable") << core::compact(run.answer(2));
    EXPECT_EQ(run.answer(3)["ok"]["status"], "acked") << core::compact(run.answer(3));
    EXPECT_EQ(run.answer(4)["ok"]["status"], "acked") << core::compact(run.answer(4));
}

TEST(SimCloudProgram, RefusesAnEmptyReplyList) {
    TempDir dir;
    const auto routes = dir / "routes.json";
    std::ofstream(routes) << R"({"routes":[{"method":"GET","target":"/x","replies":[]}]})";
    SimCloudProcess cloud({"--routes", routes.string()});
    EXPECT_EQ(cloud.first_line(), "");
}

}  // namespace
}  // namespace qorvi::testing
