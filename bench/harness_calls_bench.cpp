// What the page's cloud command costs end to end: 100 sequential
// cloud_get_firmware_latest calls through qorvi-harness's pipe (a line in,
// its answer line out, then the next) against the quick server of the
// calls' benchmarks, each a new connection, over TLS with a full handshake
// and over plain HTTP. Beside them: 100 calls of get_app_capabilities, a task
// that does no I/O, the harness's own round trip. The command's own cost is
// either less the no-op, beside the bare libcurl peers over the same scheme in
// the same run (--benchmark_filter='ThroughTheHarness|Calls'), whose server
// is as far from them as from the harness: in a process of its own.

#include "quick_peer.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace qorvi;

constexpr int kCalls = 100;

/// qorvi-harness pointed at the quick server as the cloud, fed one line at
/// a time.
class Harness {
public:
    explicit Harness(const bench::QuickPeer& peer) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        std::vector<std::string> args = {
            QORVI_HARNESS_PATH,    "--origin",   "cloud=" + peer.server.origin(), "--ca-file",
            peer.ca_file.string(), "--data-dir", (peer.dir / "data").string()};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], STDIN_FILENO);
            ::dup2(out[1], STDOUT_FILENO);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        to_ = ::fdopen(in[1], "w");
        from_ = ::fdopen(out[0], "r");
    }
    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;
    ~Harness() {
        std::fclose(to_);
        std::fclose(from_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }

    /// Sends call `id` and waits for its answer line; false when the harness
    /// ended first or the answer is an error.
    bool call(int id, const char* cmd, const char* args) {
        std::fprintf(to_, "{\"id\":%d,\"cmd\":\"%s\",\"args\":%s}\n", id, cmd, args);
        std::fflush(to_);
        const std::string answer = "{\"id\":" + std::to_string(id) + ",";
        char line[65536];
        while (std::fgets(line, sizeof line, from_)) {
            const std::string text(line);
            // Diagnostic lines and events share the output.
            if (text.starts_with(answer)) return text.find("\"ok\":") != std::string::npos;
        }
        return false;
    }

private:
    pid_t pid_ = -1;
    std::FILE* to_ = nullptr;
    std::FILE* from_ = nullptr;
};

void through_the_harness(benchmark::State& state, bench::Scheme scheme, const char* cmd, const char* args) {
    bench::QuickPeer peer(scheme);
    Harness harness(peer);
    int id = 0;
    // The back end's start and the roots' one parse are not a call's.
    if (!harness.call(++id, "cloud_get_firmware_latest", R"({"variant":"bench"})"))
        state.SkipWithError("the first call failed");
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        if (!harness.call(++id, cmd, args)) state.SkipWithError("a call failed");
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
        state.SetIterationTime(took.count());
    }
    peer.report(state);
}

void CloudFirmwareLatestThroughTheHarness(benchmark::State& state) {
    through_the_harness(state, bench::Scheme::https, "cloud_get_firmware_latest", R"({"variant":"bench"})");
}
BENCHMARK(CloudFirmwareLatestThroughTheHarness)->Iterations(kCalls)->UseManualTime()->Unit(benchmark::kMillisecond);

void CloudFirmwareLatestOverHttpThroughTheHarness(benchmark::State& state) {
    through_the_harness(state, bench::Scheme::http, "cloud_get_firmware_latest", R"({"variant":"bench"})");
}
BENCHMARK(CloudFirmwareLatestOverHttpThroughTheHarness)
    ->Iterations(kCalls)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void NoOpCommandThroughTheHarness(benchmark::State& state) {
    through_the_harness(state, bench::Scheme::https, "get_app_capabilities", "{}");
}
BENCHMARK(NoOpCommandThroughTheHarness)->Iterations(kCalls)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
