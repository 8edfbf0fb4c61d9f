// What the two sealed envelopes cost on top of the cipher: sealing a frame of
// the secure channel and of the LAN, against raw AES-256-GCM on the same
// payload sizes (and the raw cipher's seal and open together).

#include "lan_client/lan_frame.hpp"
#include "lan_client/lan_key.hpp"
#include "platform/crypto/crypto.hpp"
#include "secure_channel/channel.hpp"

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <vector>

namespace {

using namespace qorvi;

std::array<std::uint8_t, 32> fixed_key() {
    std::array<std::uint8_t, 32> key{};
    // Byte i is i * 7 + 1, from 1, 8, 15 up to 218 for i = 31, so no value wraps and every run
    // uses the same key.
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return key;
}

// The parentheses pick the count-and-value constructor: size bytes, each 0x5a.
std::vector<std::uint8_t> payload(std::int64_t size) { return std::vector<std::uint8_t>(size, 0x5a); }

void ChannelSeal(benchmark::State& state) {
    const auto key = fixed_key();
    const auto plain = payload(state.range(0));
    secure_channel::V3Channel channel;
    channel.key = crypto::Key32(std::span<const std::uint8_t, 32>(key));
    for (auto _ : state) {
        auto sealed = channel.seal(secure_channel::frame_kind::kCommand, plain);
        if (!sealed) {
            // The counter is used up after 2^32 frames: start a fresh channel.
            channel = secure_channel::V3Channel{};
            // Assigning a new channel replaced the key along with the counter, so it has to be set
            // again before the next seal.
            channel.key = crypto::Key32(std::span<const std::uint8_t, 32>(key));
            continue;
        }
        benchmark::DoNotOptimize(sealed->data());
    }
    // Only plaintext bytes count, so what the envelope adds shows as lower throughput: 1000 passes
    // at 16 bytes report 16,000.
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(ChannelSeal)->Arg(16)->Arg(64)->Arg(224);

void LanFrameSeal(benchmark::State& state) {
    const auto raw = fixed_key();
    // Built once, outside the loop, so that making the key is not timed.
    const auto key = lan_client::LanKey(std::span<const std::uint8_t, 32>(raw));
    const auto plain = payload(state.range(0));
    for (auto _ : state) {
        auto sealed = lan_client::LanFrame::seal(key, plain);
        benchmark::DoNotOptimize(sealed);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(LanFrameSeal)->Arg(16)->Arg(224)->Arg(2048);

void RawGcmSeal(benchmark::State& state) {
    const auto key = fixed_key();
    // The same nonce and associated data serve each pass, leaving only the cipher call in the
    // loop.
    const crypto::GcmNonce nonce{};
    const std::array<std::uint8_t, 1> aad{0x04};
    const auto plain = payload(state.range(0));
    for (auto _ : state) {
        auto sealed = crypto::aes256gcm_seal(key, nonce, aad, plain);
        benchmark::DoNotOptimize(sealed);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
// These sizes cover those of both envelope benchmarks, so each of their rows has a raw one to
// compare with; keep them in step.
BENCHMARK(RawGcmSeal)->Arg(16)->Arg(64)->Arg(224)->Arg(2048);

void RawGcmSealOpen(benchmark::State& state) {
    const auto key = fixed_key();
    const crypto::GcmNonce nonce{};
    const std::array<std::uint8_t, 1> aad{0x04};
    const auto plain = payload(state.range(0));
    for (auto _ : state) {
        auto sealed = crypto::aes256gcm_seal(key, nonce, aad, plain);
        // Opening needs the key, nonce and associated data used to seal, or the tag check fails.
        auto opened = crypto::aes256gcm_open(key, nonce, aad, *sealed);
        benchmark::DoNotOptimize(opened);
    }
    // Each payload counts once though it is both sealed and opened: a 64-byte pass adds 64, not
    // 128.
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(RawGcmSealOpen)->Arg(16)->Arg(64)->Arg(224)->Arg(2048);

}  // namespace
