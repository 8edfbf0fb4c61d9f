#include "lan_client/lan_key.hpp"

#include "core/text.hpp"

#include <fmt/format.h>

namespace qorvi::lan_client {

namespace {
/// Wipes a decoded buffer when it goes, whatever the path out.
struct WipedBytes {
    core::Bytes bytes;
    ~WipedBytes() { crypto::cleanse(bytes); }
};
}  // namespace

core::Outcome<LanKey> decode_lan_key(std::string_view text) {
    auto decoded = core::base64_decode(core::trim_unicode_whitespace(text));
    if (!decoded) return core::fail(fmt::format("bad LAN key base64: {}", decoded.error()));
    WipedBytes raw{std::move(*decoded)};
    if (raw.bytes.size() != LanKey::size()) return core::fail("LAN key must be exactly 32 bytes");
    return LanKey(std::span<const std::uint8_t, 32>(raw.bytes.data(), 32));
}

core::Outcome<std::string> resolve_lan_key(const std::optional<std::string>& text) {
    if (text) {
        auto decoded = core::base64_decode(core::trim_unicode_whitespace(*text));
        if (!decoded) return core::fail("Invalid LAN key: not valid base64.");
        WipedBytes raw{std::move(*decoded)};
        if (raw.bytes.size() != LanKey::size()) {
            return core::fail(
                fmt::format("Invalid LAN key: decoded to {} bytes, expected exactly 32.", raw.bytes.size()));
        }
        return core::base64_encode(raw.bytes);
    }
    LanKey fresh;
    if (auto ok = crypto::random_bytes(fresh.mutable_span()); !ok) {
        return core::fail(fmt::format("Could not generate a LAN key from the system RNG: {}", ok.error()));
    }
    return core::base64_encode(fresh.span());
}

}  // namespace qorvi::lan_client
