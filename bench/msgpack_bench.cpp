// What a crafted 64 KB MessagePack reply costs the payload reader: containers
// that claim far more elements than the bytes behind them hold must fail
// quickly, without reserving memory for the claim.

#include "device_service/payload.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace {

using namespace qorvi;

constexpr std::size_t kReplySize = 64 * 1024;

// One array claiming 2^32 - 1 elements, then 64 KB of single-byte elements.
std::vector<std::uint8_t> one_huge_claim() {
    std::vector<std::uint8_t> bytes = {0xdd, 0xff, 0xff, 0xff, 0xff};
    bytes.resize(kReplySize, 0x01);
    return bytes;
}

// Arrays nested as deep as the reader allows, each claiming about what is
// left of the reply, the innermost cut short.
std::vector<std::uint8_t> nested_claims() {
    std::vector<std::uint8_t> bytes;
    while (bytes.size() + 3 <= 3 * (device_service::kMsgpackDepthLimit - 1)) {
        const std::size_t left = kReplySize - bytes.size() - 3;
        bytes.push_back(0xdc);
        bytes.push_back(static_cast<std::uint8_t>(left >> 8));
        bytes.push_back(static_cast<std::uint8_t>(left));
    }
    bytes.resize(kReplySize, 0xc1);
    return bytes;
}

void Decode(benchmark::State& state, std::vector<std::uint8_t> (*make)()) {
    const auto reply = make();
    for (auto _ : state) {
        auto decoded = device_service::decode_msgpack_payload(reply);
        benchmark::DoNotOptimize(decoded);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply.size()));
}

}  // namespace

BENCHMARK_CAPTURE(Decode, OneHugeClaim, one_huge_claim)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Decode, NestedClaims, nested_claims)->Unit(benchmark::kMicrosecond);
