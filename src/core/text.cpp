/*
 * Converts between bytes and text (hexadecimal, Base64, UTF-8), makes random ids, and renders
 * strings, optionals and floats for debug output. The trimming, splitting, lossy and debug
 * functions step through their input with next_scalar, which turns a bad byte into U+FFFD and
 * still moves on, so those loops end on every input. is_valid_utf8 has scans of its own and picks
 * one by what the CPU offers. Malformed hexadecimal or Base64 is reported to the caller, while
 * uuid_v4 aborts when it gets no random bytes. DebugStruct gathers its text over field() calls
 * until finish() closes it.
 */
#include "core/text.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <sys/random.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace qorvi::core {

// ---- hexadecimal ----

std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0f]);
    }
    return out;
}

namespace {
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

// Takes upper and lower case alike. Empty text gives empty bytes, not nullopt; an odd length or
// one bad digit refuses the whole text.
std::optional<Bytes> from_hex(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    Bytes out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int hi = hex_digit(text[i]), lo = hex_digit(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return out;
}

// The width of 4 counts the "0x", so 5 becomes "0x05".
std::string hex_byte(std::uint8_t byte) { return fmt::format("{:#04x}", byte); }

// ---- Base64 ----

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Symbol values run from 0 to 63, so 0xff cannot be mistaken for one.
constexpr std::uint8_t kInvalid = 0xff;
constexpr char kPad = '=';

// Starts with every byte invalid and then fills in the 64 symbols. '=' stays invalid, so the
// decoder's loop over whole quads refuses padding without a test for it.
constexpr std::array<std::uint8_t, 256> make_decode_table() {
    std::array<std::uint8_t, 256> table{};
    for (auto& t : table) t = kInvalid;
    for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
    return table;
}
constexpr auto kDecode = make_decode_table();

std::string invalid_symbol(std::size_t offset, unsigned char byte) {
    // The byte is written as a number, not a character: '!' at offset 2 gives "Invalid symbol 33,
    // offset 2."
    return fmt::format("Invalid symbol {}, offset {}.", byte, offset);
}
}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Three bytes make 24 bits, cut into four 6-bit indices from the top down: "Man" becomes
        // "TWFu".
        std::uint32_t n = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
        for (int shift : {18, 12, 6, 0}) out.push_back(kAlphabet[(n >> shift) & 63]);
    }
    std::size_t rest = bytes.size() - i;
    // One byte left over fills one symbol and the top two bits of a second, whose other four bits
    // are zero: "M" becomes "TQ==". base64_decode insists on those zeros.
    if (rest == 1) {
        std::uint32_t n = bytes[i] << 16;
        out.push_back(kAlphabet[(n >> 18) & 63]);
        out.push_back(kAlphabet[(n >> 12) & 63]);
        out += "==";
    } else if (rest == 2) {
        // Two bytes left over fill 16 of the 18 bits of three symbols: "Ma" becomes "TWE=".
        std::uint32_t n = bytes[i] << 16 | bytes[i + 1] << 8;
        out.push_back(kAlphabet[(n >> 18) & 63]);
        out.push_back(kAlphabet[(n >> 12) & 63]);
        out.push_back(kAlphabet[(n >> 6) & 63]);
        out.push_back(kPad);
    }
    return out;
}

Outcome<Bytes> base64_decode(std::string_view text) {
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t len = text.size();
    // Every quad but the last is decoded whole; the last one (up to four
    // symbols) carries the padding and the length checks.
    const std::size_t rem = len % 4;
    // A length of 8 gives a body of 4, since the final full quad may hold padding; a length of 10
    // gives 8, leaving two symbols for the tail.
    const std::size_t body = rem == 0 ? (len >= 4 ? len - 4 : 0) : len - rem;

    Bytes out;
    out.reserve(len / 4 * 3 + 3);
    for (std::size_t q = 0; q < body; q += 4) {
        std::uint32_t n = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            auto m = kDecode[in[q + k]];
            if (m == kInvalid) return fail(invalid_symbol(q + k, in[q + k]));
            n = n << 6 | m;
        }
        out.push_back(static_cast<std::uint8_t>(n >> 16));
        out.push_back(static_cast<std::uint8_t>(n >> 8));
        out.push_back(static_cast<std::uint8_t>(n));
    }

    // morsels counts the 6-bit values stored in m, padding the '=' signs, and first_pad is the
    // place of the first '=' within the tail, kept for the error message.
    std::size_t morsels = 0, padding = 0, first_pad = 0;
    unsigned char last_symbol = 0;
    std::array<std::uint8_t, 4> m{};
    for (std::size_t k = 0; body + k < len; ++k) {
        unsigned char b = in[body + k];
        if (b == kPad) {
            // A byte needs at least two symbols, so '=' cannot stand in the first two places of
            // the tail.
            if (k < 2) return fail(invalid_symbol(body + k, b));
            if (padding == 0) first_pad = k;
            ++padding;
            continue;
        }
        // With anything but '=' after padding, the first '=' gets the blame: "ab=c" reports symbol
        // 61 at offset 2.
        if (padding > 0) return fail(invalid_symbol(body + first_pad, kPad));
        auto v = kDecode[b];
        if (v == kInvalid) return fail(invalid_symbol(body + k, b));
        last_symbol = b;
        m[morsels++] = v;
    }
    // A lone symbol carries 6 bits, too few for a byte: "abcde" has a body of 4 and one symbol
    // left, and reports length 5.
    if (len > 0 && morsels < 2) return fail(fmt::format("Invalid input length: {}", body + morsels));
    // Padding is required, so "TQ" is refused where "TQ==" is accepted.
    if ((padding + morsels) % 4 != 0) return fail(std::string("Invalid padding"));
    // Reached with no symbols only for empty input, as the length check has refused the rest.
    if (morsels == 0) return out;

    // The values are packed against the top of the word, the first in bits 31 to 26, so whole
    // bytes can be read from the top down. Places without a symbol stay zero.
    std::uint32_t n =
        std::uint32_t(m[0]) << 26 | std::uint32_t(m[1]) << 20 | std::uint32_t(m[2]) << 14 | std::uint32_t(m[3]) << 8;
    // Two, three or four symbols yield 1, 2 or 3 bytes.
    const std::size_t tail_bytes = morsels * 6 / 8;
    // Masks everything below the whole bytes, 0x00ffffff for one byte. Bits set there would be
    // dropped silently and let several texts decode to the same bytes: "TR==" is refused, although
    // its first eight bits are those of "TQ==".
    const std::uint32_t unused = ~std::uint32_t{0} >> (tail_bytes * 8);
    if ((n & unused) != 0) {
        return fail(fmt::format("Invalid last symbol {}, offset {}.", last_symbol, body + morsels - 1));
    }
    for (std::size_t k = 0; k < tail_bytes; ++k) out.push_back(static_cast<std::uint8_t>(n >> (24 - 8 * k)));
    return out;
}

// ---- random ----

Outcome<void> os_random(std::span<std::uint8_t> out) {
    // getrandom may deliver fewer bytes than asked for or be interrupted by a signal, so the loop
    // goes on from done until the span is full. An empty span succeeds without a call. After an
    // error the span may be partly filled.
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t got = ::getrandom(out.data() + done, out.size() - done, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail(os_error(errno));
        }
        done += static_cast<std::size_t>(got);
    }
    return {};
}

std::string uuid_v4() {
    std::array<std::uint8_t, 16> b{};
    if (!os_random(b)) {
        // getrandom() only fails before the kernel's pool is ready or when the
        // call is unavailable; neither can happen on a supported system.
        std::abort();
    }
    // The upper half of byte 6 becomes 4, the version, and the top two bits of byte 8 become 10,
    // the variant. The other 122 bits stay random.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
    std::string h = hex(b);
    return fmt::format("{}-{}-{}-{}-{}", h.substr(0, 8), h.substr(8, 4), h.substr(12, 4), h.substr(16, 4),
                       h.substr(20));
}

// Checks the 8-4-4-4-12 layout and the hex digits of either case, not the version or variant, so
// ids other than those of uuid_v4 pass too.
bool is_uuid(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : hex_digit(text[i]) < 0) return false;
    }
    return true;
}

// ---- UTF-8 ----

namespace {
// Decodes one scalar at `i`; an invalid sequence yields U+FFFD over one byte.
char32_t next_scalar(std::string_view s, std::size_t& i) {
    // The caller must make sure that i is below s.size(); the lead byte is read without a test.
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) return ++i, lead;
    // The number of continuation bytes the lead asks for. Zero marks a byte that cannot lead: a
    // stray continuation, 0xc0 and 0xc1, which could start only overlong forms, and anything above
    // 0xf4.
    const std::size_t need = lead >= 0xf0 && lead <= 0xf4  ? 3
                             : lead >= 0xe0 && lead < 0xf0 ? 2
                             : lead >= 0xc2 && lead < 0xe0 ? 1
                                                           : 0;
    // i + need is the index of the sequence's last byte. A sequence cut off by the end gives one
    // U+FFFD per byte: a final e2 82 yields two.
    if (need == 0 || i + need >= s.size()) return ++i, U'\uFFFD';
    // Keeps the payload bits of the lead: 5, 4 or 3 of them for one, two or three continuations.
    // For e2 82 ac, cp goes from 0x2 to 0x82 to 0x20ac.
    char32_t cp = lead & (0x3f >> need);
    for (std::size_t k = 1; k <= need; ++k) {
        if ((byte(i + k) & 0xc0) != 0x80) return ++i, U'\uFFFD';
        cp = cp << 6 | (byte(i + k) & 0x3f);
    }
    // The smallest scalar that needs each length, indexed by the number of continuations. e0 80 80
    // decodes to 0, below 0x800, and is refused as overlong.
    static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[need] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return ++i, U'\uFFFD';
    i += need + 1;
    return cp;
}

// Takes cp as it comes, without a test for surrogates or range; the callers pass what next_scalar
// returned. U+00E9 becomes c3 a9.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xc0 | cp >> 6));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xe0 | cp >> 12));
        out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else {
        out.push_back(static_cast<char>(0xf0 | cp >> 18));
        out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    }
}

// The zero-width space U+200B is not in this set, so trimming and splitting treat it as part of a
// word.
bool is_unicode_whitespace(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f || cp == 0x205f ||
           cp == 0x3000;
}

// Characters that a debug rendering shows as \u{..}: controls and the
// invisible format characters.
bool needs_unicode_escape(char32_t cp) {
    return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || cp == 0xad || (cp >= 0x200b && cp <= 0x200f) || cp == 0x2028 ||
           cp == 0x2029 || (cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2060 && cp <= 0x2064) || cp == 0xfeff;
}
}  // namespace

// The result can outgrow the reserved size, since each bad byte turns into the three bytes of
// U+FFFD.
std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
    std::string_view s(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) append_utf8(out, next_scalar(s, i));
    return out;
}

namespace {

bool valid_utf8_scalar(std::span<const std::uint8_t> bytes) {
    // Runs of ASCII 32 and 8 bytes at a time, and each longer sequence
    // checked in place with the ranges of RFC 3629 (no overlong forms, no
    // surrogates, nothing above U+10FFFF).
    const std::uint8_t* p = bytes.data();
    const std::uint8_t* const end = p + bytes.size();
    while (p != end) {
        constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
        // Stops at the first 32 bytes that hold a non-ASCII byte; the 8-byte loop then narrows the
        // place down, and the ASCII bytes still left before it go one at a time.
        while (end - p >= 32) {
            std::uint64_t w[4];
            std::memcpy(w, p, sizeof w);
            if ((w[0] | w[1] | w[2] | w[3]) & kHighBits) break;
            p += 32;
        }
        while (end - p >= 8) {
            std::uint64_t word = 0;
            std::memcpy(&word, p, sizeof word);
            if (word & kHighBits) break;
            p += 8;
        }
        // The strides may land exactly on the end, where reading the lead would run past the
        // buffer.
        if (p == end) break;
        const std::uint8_t lead = *p;
        if (lead < 0x80) {
            ++p;
            continue;
        }
        std::size_t need = 0;
        // Four leads narrow this range. ed a0 80 would encode the surrogate U+D800, and a0 lies
        // above the 0x9f allowed after 0xed.
        std::uint8_t low = 0x80, high = 0xbf;  // the range of the second byte
        if (lead >= 0xc2 && lead <= 0xdf) {
            need = 1;
        } else if (lead >= 0xe0 && lead <= 0xef) {
            need = 2;
            if (lead == 0xe0) low = 0xa0;
            if (lead == 0xed) high = 0x9f;
        } else if (lead >= 0xf0 && lead <= 0xf4) {
            need = 3;
            if (lead == 0xf0) low = 0x90;
            if (lead == 0xf4) high = 0x8f;
        } else {
            return false;
        }
        // The length is compared first, so that neither p[1] nor the continuations read below lie
        // beyond the end.
        if (static_cast<std::size_t>(end - p) <= need || p[1] < low || p[1] > high) return false;
        for (std::size_t k = 2; k <= need; ++k) {
            if ((p[k] & 0xc0) != 0x80) return false;
        }
        p += need + 1;
    }
    return true;
}

#if defined(__x86_64__)
// The same check 32 bytes at a time with AVX2, by table lookups on the
// nibbles of each byte and the byte before it: every pair of bytes that
// cannot stand next to each other in UTF-8 sets a bit of its error class,
// and a continuation byte is required exactly where a three- or four-byte
// sequence still needs one. Data flows through; nothing is written.
namespace avx2 {

constexpr std::uint8_t kTooShort = 1 << 0;  // a lead or ASCII where a continuation is due
constexpr std::uint8_t kTooLong = 1 << 1;  // a continuation after ASCII
constexpr std::uint8_t kOverlong3 = 1 << 2;
constexpr std::uint8_t kTooLarge = 1 << 3;
constexpr std::uint8_t kSurrogate = 1 << 4;
constexpr std::uint8_t kOverlong2 = 1 << 5;
// Shares its bit with kOverlong4. Both concern a lead of 1111xxxx followed by 1000xxxx, and either
// one is an error, so the scan need not tell them apart.
constexpr std::uint8_t kTooLarge1000 = 1 << 6;
constexpr std::uint8_t kOverlong4 = 1 << 6;
constexpr std::uint8_t kTwoConts = 1 << 7;  // a continuation after a continuation
// Errors that do not depend on the low half of the first byte. They stand in every entry of the
// byte1_low table so that the AND of the three tables does not lose them.
constexpr std::uint8_t kCarry = kTooShort | kTooLong | kTwoConts;

// Writes the 16 entries into both halves of the register, because the shuffle in lookup works on
// each 128-bit half separately.
#define QORVI_LANES(...) _mm256_setr_epi8(__VA_ARGS__, __VA_ARGS__)

__attribute__((target("avx2"))) inline __m256i lookup(__m256i table, __m256i nibbles) {
    return _mm256_shuffle_epi8(table, nibbles);
}

/// The input moved on by one, two and three bytes: each byte's predecessor
/// of that distance, reaching into the previous block. The shifts are
/// literal byte counts: _mm256_alignr_epi8 takes only an immediate, even in an
/// unoptimised build.
__attribute__((target("avx2"))) inline __m256i carried(__m256i input, __m256i previous) {
    // Puts the upper half of previous next to the lower half of input. alignr also works per half,
    // and this gives each half the bytes that come right before it.
    return _mm256_permute2x128_si256(previous, input, 0x21);
}
__attribute__((target("avx2"))) inline __m256i before1(__m256i input, __m256i previous) {
    return _mm256_alignr_epi8(input, carried(input, previous), 15);
}
__attribute__((target("avx2"))) inline __m256i before2(__m256i input, __m256i previous) {
    return _mm256_alignr_epi8(input, carried(input, previous), 14);
}
__attribute__((target("avx2"))) inline __m256i before3(__m256i input, __m256i previous) {
    return _mm256_alignr_epi8(input, carried(input, previous), 13);
}

// Returns a block that is zero where the input is well formed, given the 32 bytes before it. Each
// table lists the errors still possible for one nibble, and an error counts if all three agree:
// for c0 80 only kOverlong2 survives. A sequence that runs past the end of the block is left to
// the next call.
__attribute__((target("avx2"))) inline __m256i block_errors(__m256i input, __m256i previous) {
    const __m256i low_nibble = _mm256_set1_epi8(0x0f);
    const __m256i prev1 = before1(input, previous);
    const auto c = [](std::uint8_t v) { return static_cast<char>(v); };
    // Bytes have no shift of their own, so 16-bit units are shifted and the mask removes the bits
    // that came over from the neighbour.
    const __m256i byte1_high =
        lookup(QORVI_LANES(c(kTooLong), c(kTooLong), c(kTooLong), c(kTooLong), c(kTooLong), c(kTooLong), c(kTooLong),
                           c(kTooLong), c(kTwoConts), c(kTwoConts), c(kTwoConts), c(kTwoConts),
                           c(kTooShort | kOverlong2), c(kTooShort), c(kTooShort | kOverlong3 | kSurrogate),
                           c(kTooShort | kTooLarge | kTooLarge1000 | kOverlong4)),
               _mm256_and_si256(_mm256_srli_epi16(prev1, 4), low_nibble));
    const __m256i byte1_low =
        lookup(QORVI_LANES(c(kCarry | kOverlong3 | kOverlong2 | kOverlong4), c(kCarry | kOverlong2), c(kCarry),
                           c(kCarry), c(kCarry | kTooLarge), c(kCarry | kTooLarge | kTooLarge1000),
                           c(kCarry | kTooLarge | kTooLarge1000), c(kCarry | kTooLarge | kTooLarge1000),
                           c(kCarry | kTooLarge | kTooLarge1000), c(kCarry | kTooLarge | kTooLarge1000),
                           c(kCarry | kTooLarge | kTooLarge1000), c(kCarry | kTooLarge | kTooLarge1000),
                           c(kCarry | kTooLarge | kTooLarge1000), c(kCarry | kTooLarge | kTooLarge1000 | kSurrogate),
                           c(kCarry | kTooLarge | kTooLarge1000), c(kCarry | kTooLarge | kTooLarge1000)),
               _mm256_and_si256(prev1, low_nibble));
    const __m256i byte2_high = lookup(
        QORVI_LANES(c(kTooShort), c(kTooShort), c(kTooShort), c(kTooShort), c(kTooShort), c(kTooShort), c(kTooShort),
                    c(kTooShort), c(kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 | kOverlong4),
                    c(kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge),
                    c(kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge),
                    c(kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge), c(kTooShort), c(kTooShort),
                    c(kTooShort), c(kTooShort)),
        _mm256_and_si256(_mm256_srli_epi16(input, 4), low_nibble));
    const __m256i special = _mm256_and_si256(_mm256_and_si256(byte1_high, byte1_low), byte2_high);
    // Only 111xxxxx two bytes back, or 1111xxxx three back, reach 0x80 here.
    const __m256i third = _mm256_subs_epu8(before2(input, previous), _mm256_set1_epi8(c(0xe0 - 0x80)));
    const __m256i fourth = _mm256_subs_epu8(before3(input, previous), _mm256_set1_epi8(c(0xf0 - 0x80)));
    // Keeps the top bit alone, the same bit as kTwoConts.
    const __m256i must_continue = _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8(c(0x80)));
    // A continuation after a continuation is right exactly where a longer sequence still needs
    // one. In e2 82 ac both sides have the top bit set at ac and cancel out; with only one side
    // set, an error remains.
    return _mm256_xor_si256(must_continue, special);
}

#undef QORVI_LANES

__attribute__((target("avx2"))) bool valid(std::span<const std::uint8_t> bytes) {
    const std::uint8_t* p = bytes.data();
    const std::size_t n = bytes.size();
    __m256i previous = _mm256_setzero_si256();
    __m256i errors = _mm256_setzero_si256();
    // A block that ends inside a sequence: ASCII cannot follow it.
    __m256i unfinished = _mm256_setzero_si256();
    // The highest values that leave nothing open at the end of a block: the last byte must be
    // below 0xc0, the one before below 0xe0, the third from the end below 0xf0. The saturating
    // subtraction leaves a non-zero byte where that is exceeded.
    const __m256i last_leads = _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                                -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, static_cast<char>(0xf0 - 1),
                                                static_cast<char>(0xe0 - 1), static_cast<char>(0xc0 - 1));
    std::size_t at = 0;
    for (; at + 32 <= n; at += 32) {
        const __m256i input = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + at));
        // No top bit set means that the block is all ASCII. Its one possible error is an open
        // sequence from the block before, so the tables are skipped.
        if (_mm256_movemask_epi8(input) == 0) {
            errors = _mm256_or_si256(errors, unfinished);
            unfinished = _mm256_setzero_si256();
        } else {
            errors = _mm256_or_si256(errors, block_errors(input, previous));
            unfinished = _mm256_subs_epu8(input, last_leads);
        }
        // Needed after ASCII blocks too, since the next block looks back up to three bytes.
        previous = input;
    }
    // The rest, padded with zeros: a sequence cut off by the end meets a zero
    // where its continuation is due.
    alignas(32) std::uint8_t tail[32] = {};
    if (n > at) std::memcpy(tail, p + at, n - at);
    // Runs even when the length is a multiple of 32. The tail holds at least one zero behind the
    // data, which exposes a sequence cut off at the very end.
    const __m256i input = _mm256_load_si256(reinterpret_cast<const __m256i*>(tail));
    errors = _mm256_or_si256(errors, block_errors(input, previous));
    // Errors are gathered over the whole input and tested once here, so a bad byte does not end
    // the scan early.
    return _mm256_testz_si256(errors, errors) != 0;
}

}  // namespace avx2
#endif

}  // namespace

bool is_valid_utf8(std::span<const std::uint8_t> bytes) {
    // One scan, nothing built.
#if defined(__x86_64__)
    static const bool has_avx2 = __builtin_cpu_supports("avx2");
    // The functions in avx2 are compiled for that instruction set whatever the build targets, so
    // they may run only after this check, which is made once.
    if (has_avx2) return avx2::valid(bytes);
#endif
    return valid_utf8_scalar(bytes);
}

std::string_view trim_unicode_whitespace(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t i = begin;
        if (!is_unicode_whitespace(next_scalar(text, i))) break;
        begin = i;
    }
    // Scalars are decoded forwards, so the end is found by remembering where the last non-space
    // stopped. In "  a b " begin is 2 and end 5, giving "a b". Text of nothing but whitespace
    // gives an empty view.
    std::size_t end = begin;
    for (std::size_t i = begin; i < text.size();) {
        if (!is_unicode_whitespace(next_scalar(text, i))) end = i;
    }
    return text.substr(begin, end - begin);
}

std::string_view first_line(std::string_view text) {
    const auto lf = text.find('\n');
    // Without a line feed the whole text comes back, including a trailing '\r'; that is dropped
    // only in front of a '\n'.
    if (lf == std::string_view::npos) return text;
    std::string_view line = text.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

// Runs of whitespace separate words once, and leading or trailing ones add no empty word. The
// views point into text and must not outlive it.
std::vector<std::string_view> split_unicode_whitespace(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t start = 0;
    bool in_word = false;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t at = i;
        const bool space = is_unicode_whitespace(next_scalar(text, i));
        if (space && in_word) words.push_back(text.substr(start, at - start));
        if (!space && !in_word) start = at;
        in_word = !space;
    }
    // A word that reaches the end has no space after it to close it.
    if (in_word) words.push_back(text.substr(start));
    return words;
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    std::size_t cut = max_bytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) --cut;
    return text.substr(0, cut);
}

// ---- debug renderings ----

std::string debug_str(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        // Bytes that are not UTF-8 show up as U+FFFD, so the rendering does not preserve them.
        char32_t cp = next_scalar(text, i);
        switch (cp) {
            case U'\t':
                out += "\\t";
                break;
            case U'\r':
                out += "\\r";
                break;
            case U'\n':
                out += "\\n";
                break;
            case U'\\':
                out += "\\\\";
                break;
            case U'"':
                out += "\\\"";
                break;
            case U'\0':
                out += "\\0";
                break;
            default:
                if (needs_unicode_escape(cp)) {
                    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
                } else {
                    append_utf8(out, cp);
                }
        }
    }
    out += '"';
    return out;
}

// Expects text that is already rendered and adds no quotes; debug_opt_str quotes its text first,
// giving Some("a").
std::string debug_some(std::string_view rendered) { return fmt::format("Some({})", rendered); }

std::string debug_opt_str(const std::optional<std::string>& text) {
    return text ? debug_some(debug_str(*text)) : std::string(kNone);
}

std::string debug_opt_int(const std::optional<std::int64_t>& value) {
    return value ? debug_some(std::to_string(*value)) : std::string(kNone);
}

DebugStruct& DebugStruct::field(std::string_view name, std::string_view rendered) {
    // The first field opens the brace and later ones add a comma. With text_ starting as "P", two
    // fields give "P { x: 1, y: 2 }" after finish().
    text_ += any_ ? ", " : " { ";
    text_ += name;
    text_ += ": ";
    text_ += rendered;
    any_ = true;
    return *this;
}

// With no field the brace was never opened, so the text goes out unchanged.
std::string DebugStruct::finish() const { return any_ ? text_ + " }" : text_; }

std::string debug_tuple(std::string_view name, std::initializer_list<std::string_view> rendered) {
    std::string out(name);
    out += '(';
    bool first = true;
    for (auto r : rendered) {
        if (!first) out += ", ";
        out += r;
        first = false;
    }
    out += ')';
    return out;
}

// Writes the shortest digits that read back as the same double, without an exponent however large
// or small the value is. to_chars supplies digits and exponent, and the rest places the point.
std::string decimal_float(double value) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    if (ec != std::errc{}) return "NaN";
    std::string_view sci(buf, static_cast<std::size_t>(end - buf));
    if (sci == "inf" || sci == "-inf") return sci[0] == '-' ? "-inf" : "inf";
    // Searched for rather than compared, since a sign may stand in front of it.
    if (sci.find("nan") != std::string_view::npos) return "NaN";

    std::string out;
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    const auto e_pos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_pos))
        if (c != '.') digits += c;
    int exponent = 0;
    // from_chars accepts a minus sign but not a plus, so a '+' is stepped over.
    std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+'), sci.data() + sci.size(), exponent);
    // The sign is already in out, so negative zero gives "-0".
    if (digits == "0") return out + "0";

    // The value is 0.d1d2d3... * 10^(exponent + 1).
    const int point = exponent + 1;
    const int n = static_cast<int>(digits.size());
    // 0.00125 arrives as 1.25e-03: digits "125" and point -2, hence two zeros after "0.".
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (point >= n) {
        // 1500 arrives as 1.5e+03: digits "15" and point 4, hence two zeros behind.
        out += digits;
        out.append(static_cast<std::size_t>(point - n), '0');
    } else {
        // 125.5 has the digits "1255" and point 3, so the point goes after the third digit.
        out += digits.substr(0, static_cast<std::size_t>(point));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(point));
    }
    return out;
}

// Marks whole numbers as floats: 3 becomes "3.0", while infinities and NaN stay as they are.
std::string decimal_float_with_point(double value) {
    std::string text = decimal_float(value);
    if (text.find('.') == std::string::npos && text.find("inf") == std::string::npos && text != "NaN") {
        text += ".0";
    }
    return text;
}

std::string os_error(int error_number) {
    char buf[256];
    // This variant may return a pointer to a fixed string and leave buf untouched, so the returned
    // pointer is what gets printed.
    const char* message = ::strerror_r(error_number, buf, sizeof buf);  // GNU variant
    return fmt::format("{} (os error {})", message, error_number);
}

}  // namespace qorvi::core
