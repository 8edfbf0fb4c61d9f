// What opening a show file costs on top of its cipher: a sealed show of
// 1 MiB and of 50 MiB opened (key derivation, decryption, the UTF-8 check,
// the answered text) against raw AES-256-GCM decrypting the same bytes into
// a fresh buffer.

#include "platform/crypto/crypto.hpp"
#include "show_container/container.hpp"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace qorvi;

/// A show-like text: the editor's JSON, ASCII but for a name now and then.
std::string show_text(std::size_t size) {
    const std::string piece =
        R"({"id":"evt-0042","track":"output-3","startMs":125000,"durationMs":1500,"kind":"pulse",)"
        R"("params":{"level":80,"rampMs":120,"repeat":false},"label":"Entrée – ✦"},)";
    std::string text;
    text.reserve(size + piece.size());
    while (text.size() + piece.size() <= size) text += piece;
    text.append(size - text.size(), ' ');
    return text;
}

core::Bytes sealed_show(std::size_t size) {
    const auto text = show_text(size);
    const show_container::Salt salt{1, 2, 3};
    const crypto::GcmNonce nonce{4, 5, 6};
    auto file = show_container::seal_show_container(
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), salt, nonce);
    return file.value_or(core::Bytes{});
}

void OpenShowFile(benchmark::State& state) {
    const auto file = sealed_show(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto text = show_container::open_show_container(file);
        if (!text) state.SkipWithError("the show did not open");
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(OpenShowFile)->Arg(1 << 20)->Arg(50 << 20)->Unit(benchmark::kMillisecond);

/// The bound: the cipher alone over the same ciphertext and tag, into a
/// buffer made for it (left uninitialised, as a cipher's output may be).
void RawAes256GcmOpen(benchmark::State& state) {
    const auto file = sealed_show(static_cast<std::size_t>(state.range(0)));
    const auto key = show_container::derive_show_key(std::span(file).subspan<9, show_container::kSaltSize>());
    const std::uint8_t* nonce = file.data() + 9 + show_container::kSaltSize;
    const std::size_t n = file.size() - show_container::kSmallestFile;
    const std::uint8_t* sealed = file.data() + show_container::kHeaderSize;
    for (auto _ : state) {
        std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[n]);
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        int len = 0;
        bool ok = EVP_DecryptInit_ex2(ctx, EVP_aes_256_gcm(), key->span().data(), nonce, nullptr) == 1 &&
                  EVP_DecryptUpdate(ctx, nullptr, &len, file.data(), show_container::kHeaderSize) == 1 &&
                  EVP_DecryptUpdate(ctx, out.get(), &len, sealed, static_cast<int>(n)) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<std::uint8_t*>(sealed + n)) == 1 &&
                  EVP_DecryptFinal_ex(ctx, out.get() + len, &len) == 1;
        EVP_CIPHER_CTX_free(ctx);
        if (!ok) state.SkipWithError("the cipher refused");
        benchmark::DoNotOptimize(out.get());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(RawAes256GcmOpen)->Arg(1 << 20)->Arg(50 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
