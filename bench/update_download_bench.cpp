// What an update download of the largest executable the updater takes (512
// MiB) holds in memory: the process's peak resident size while the updater
// downloads and verifies it from the stand-in feed over TLS, above what the
// process held before. The file comes with its Content-Length ("declared") or
// chunked without one ("unknown length"). Reported as counters: peak_MB (the
// rise, in MB of 10^6 bytes) and file_MB; the time is that of the download.
//
// The peak is read from /proc/self/status (VmHWM), which writing "5" to
// /proc/self/clear_refs sets back to the size now, so that each case measures
// its own download and not the largest before it.

#include "platform/desktop/updater/signature.hpp"
#include "platform/desktop/updater/updater.hpp"
#include "platform/runtime/runtime.hpp"
#include "sim/cloud/server.hpp"
#include "sim/cloud/test_ca.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>

#include <unistd.h>

namespace {

using namespace qorvi;
namespace updater = qorvi::desktop::updater;

constexpr std::uint64_t kFileSize = 512ull * 1024 * 1024;
// The stand-in repeats a block of this size; its size divides the file's,
// so that the file is the block exactly so many times over.
constexpr std::size_t kBlockSize = 64 * 1024;

/// A kilobyte figure from /proc/self/status ("VmHWM", "VmRSS").
std::optional<std::uint64_t> status_kb(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (!line.starts_with(field + ":")) continue;
        std::istringstream in(line.substr(field.size() + 1));
        std::uint64_t kb = 0;
        if (in >> kb) return kb;
    }
    return std::nullopt;
}

/// Sets the peak resident size back to the size now.
bool reset_peak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return clear.good();
}

/// A block of bytes that neither compress nor repeat within themselves.
std::string random_block() {
    std::mt19937_64 random(2024);
    std::string block(kBlockSize, '\0');
    for (char& c : block) c = static_cast<char>(random());
    return block;
}

/// The stand-in feed over TLS, offering the file at /artifact, signed.
struct Feed {
    sim::cloud::TestCa ca = sim::cloud::TestCa::make();
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("qorvi-bench-" + std::to_string(::getpid()));
    sim::cloud::Server server{sim::cloud::Server::Options{.tls = &ca}};
    std::string pubkey, signature;

    explicit Feed(bool declared) {
        for (const char* name : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) ::unsetenv(name);
        std::filesystem::create_directories(dir);
        ca.write_ca(dir / "ca.pem");
        const std::string block = random_block();
        auto key = updater::generate_key();
        if (!key) return;
        pubkey = updater::public_key_text(*updater::public_key_of(*key));
        {
            // The whole file once, to sign it; freed before anything is measured.
            std::string file;
            file.reserve(kFileSize);
            while (file.size() < kFileSize) file += block;
            auto signed_file =
                updater::sign(*key, std::span(reinterpret_cast<const std::uint8_t*>(file.data()), file.size()));
            if (!signed_file) return;
            signature = updater::signature_text(*signed_file);
        }
        sim::cloud::Reply artifact{.body = block};
        artifact.streamed = kFileSize;
        if (!declared) artifact.chunked = 16 * 1024;
        server.route("GET", "/artifact", artifact);
        server.route("GET", "/app/update/linux/" + std::string(updater::host_arch()) + "/0.1.25",
                     sim::cloud::Reply::json(200, core::Value{{"version", "0.1.26"},
                                                              {"url", server.origin() + "/artifact"},
                                                              {"signature", signature}}
                                                      .dump()));
    }
    ~Feed() {
        server.stop();
        std::filesystem::remove_all(dir);
    }

    updater::Settings settings() const {
        return updater::Settings{
            .endpoint = server.origin() + "/app/update/{{target}}/{{arch}}/{{current_version}}",
            .pubkey = pubkey,
            .current_version = "0.1.25",
            .trust = {.ca_bundle = "/etc/ssl/certs/ca-certificates.crt", .extra_ca = dir / "ca.pem"},
            .target = std::nullopt};
    }
};

/// Checks, then downloads and verifies the update; its error text, or
/// empty. The verified download is released (its file removed) before it
/// answers.
asio::awaitable<std::string> check_and_download(updater::Updater& u) {
    auto offered = co_await u.check();
    if (!offered) co_return offered.error();
    if (!offered->is_object()) co_return std::string("no update offered");
    const auto rid = (*offered)["rid"].get<std::int64_t>();
    auto bytes = co_await u.download(rid, nullptr);
    u.close(rid);
    if (!bytes) co_return bytes.error();
    u.close(*bytes);
    co_return std::string();
}

void UpdateDownloadOf512MiB(benchmark::State& state) {
    const bool declared = state.range(0) == 1;
    state.SetLabel(declared ? "declared" : "unknown length");
    Feed feed(declared);
    if (feed.signature.empty()) {
        state.SkipWithError("the file could not be signed");
        return;
    }
    runtime::Runtime rt{2, 1};
    updater::Updater u(feed.settings());
    double peak_mb = 0;
    for (auto _ : state) {
        const auto before = status_kb("VmRSS");
        if (!before || !reset_peak()) {
            state.SkipWithError("this kernel does not let the peak resident size be read and reset");
            return;
        }
        auto done = asio::co_spawn(rt.executor(), check_and_download(u), asio::use_future);
        if (auto error = done.get(); !error.empty()) {
            state.SkipWithError(error.c_str());
            return;
        }
        const auto peak = status_kb("VmHWM");
        if (!peak) {
            state.SkipWithError("no peak resident size");
            return;
        }
        peak_mb = std::max(peak_mb, static_cast<double>(*peak - *before) * 1024 / 1e6);
    }
    state.counters["peak_MB"] = peak_mb;
    state.counters["file_MB"] = static_cast<double>(kFileSize) / 1e6;
}
BENCHMARK(UpdateDownloadOf512MiB)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
