/*
 * Decodes one CBOR data item from the front of a byte span into a tree of Item values, or answers
 * a message that names a byte offset. A Reader moves a single cursor over the input: item() reads
 * a header and branches on its major type, while containers and tags call item() again one level
 * deeper. The first error is passed up unchanged through every level, and the partly built tree is
 * discarded.
 */
#include "secure_channel/cbor.hpp"

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <string_view>

namespace qorvi::secure_channel::cbor {

namespace {

// Major type 7 with additional information 31. It closes indefinite-length strings, arrays and
// maps, and is tested with at_break() before a header is read.
constexpr std::uint8_t kBreak = 0xFF;
constexpr std::uint8_t kIndefinite = 31;

/// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        std::size_t extra;
        std::uint32_t cp;
        if (b < 0x80) {
            ++i;
            continue;
        } else if (b >= 0xC2 && b <= 0xDF) {
            // Lead bytes 0xC0 and 0xC1 are excluded because they could only begin overlong forms
            // of values below 0x80. That is why the range check further down has no case for extra
            // == 1.
            extra = 1;
            cp = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            extra = 2;
            cp = b & 0x0F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            extra = 3;
            cp = b & 0x07;
        } else {
            return false;
        }
        // The difference still counts the lead byte, so a sequence cut off by the end of the
        // string is caught here, before s[i + k] is read.
        if (s.size() - i <= extra) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xC0) != 0x80) return false;
            // For E2 82 AC, cp goes from 0x2 to 0x82 to 0x20AC.
            cp = cp << 6 | (c & 0x3F);
        }
        // Lead bytes E0, F0 and F4 also admit values outside their range, so the finished code
        // point decides: E0 9F BF gives 0x7FF, which fits in two bytes and is refused.
        if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += extra + 1;
    }
    return true;
}

// Exponent 0 covers zero and the subnormals, which lack the implicit leading bit; other finite
// values add it as 1024. For 0xC000 the exponent is 16 and the mantissa 0, so 1024 * 2^-9 = 2, and
// the sign bit makes it -2.
double half_to_double(std::uint16_t h) {
    const int exponent = (h >> 10) & 0x1F;
    const int mantissa = h & 0x3FF;
    double value;
    if (exponent == 0)
        value = std::ldexp(mantissa, -24);
    else if (exponent != 31)
        value = std::ldexp(mantissa + 1024, exponent - 25);
    else
        value = mantissa == 0 ? INFINITY : NAN;
    return (h & 0x8000) ? -value : value;
}

// Keeps pos_ at or below in_.size(): each advance follows a bounds check, so remaining() cannot
// wrap around. The span is borrowed, so the bytes must outlive the reader.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}

    std::expected<Item, std::string> item(std::size_t depth) {
        const std::size_t start = pos_;
        auto head = header();
        if (!head) return std::unexpected(head.error());
        Item out;
        switch (head->major) {
            case 0:
            case 1:
                if (head->indefinite) return error_at(start, "indefinite length on an integer");
                out.type = head->major == 0 ? Item::Type::Unsigned : Item::Type::Negative;
                // A negative integer keeps its raw argument n, which stands for -1 - n: byte 0x20
                // gives Negative with number 0, meaning -1. This way the full 64-bit range fits
                // without overflow.
                out.number = head->argument;
                return out;
            case 2:
            case 3:
                return string(*head, start);
            case 4:
            case 5:
                return container(*head, start, depth);
            case 6: {
                if (head->indefinite) return error_at(start, "indefinite length on a tag");
                // Checked before recursing, so hostile or damaged input cannot drive the call
                // stack deeper than the limit. Tags use up a level just as arrays and maps do.
                if (depth + 1 > kMaxDepth) return too_deep(start);
                auto tagged = item(depth + 1);
                if (!tagged) return tagged;
                out.type = Item::Type::Tag;
                out.number = head->argument;
                out.items.push_back(std::move(*tagged));
                return out;
            }
            default:
                return simple(*head, start);
        }
    }

private:
    struct Header {
        std::uint8_t major = 0;
        std::uint8_t info = 0;  // the low five bits of the initial byte
        // The value, length, element count, tag number or float bits, depending on major; it stays
        // 0 when indefinite is set.
        std::uint64_t argument = 0;
        bool indefinite = false;
    };

    std::unexpected<std::string> error_at(std::size_t at, std::string_view what) const {
        return std::unexpected(fmt::format("{} at byte {}", what, at));
    }
    std::unexpected<std::string> end_of_input() const { return error_at(in_.size(), "unexpected end of input"); }
    std::unexpected<std::string> too_deep(std::size_t at) const {
        return error_at(at, fmt::format("nesting deeper than {} levels", kMaxDepth));
    }

    std::size_t remaining() const { return in_.size() - pos_; }
    bool at_break() const { return pos_ < in_.size() && in_[pos_] == kBreak; }

    std::expected<Header, std::string> header() {
        if (remaining() < 1) return end_of_input();
        const std::size_t start = pos_;
        const std::uint8_t initial = in_[pos_++];
        Header h;
        h.major = initial >> 5;
        h.info = initial & 0x1F;
        if (h.info < 24) {
            h.argument = h.info;
            return h;
        }
        if (h.info == kIndefinite) {
            // Callers consume a legitimate break before asking for a header, so one that arrives
            // here stands where an item is required, such as directly after a tag.
            if (h.major == 7) return error_at(start, "unexpected break");
            h.indefinite = true;
            return h;
        }
        if (h.info > 27) return error_at(start, fmt::format("reserved additional information {}", h.info));
        // Information 24, 25, 26 and 27 mean 1, 2, 4 and 8 bytes, most significant first. The
        // bytes 19 01 00 have information 25, so two bytes are read and the argument is 256.
        const std::size_t width = std::size_t{1} << (h.info - 24);
        if (remaining() < width) return end_of_input();
        for (std::size_t i = 0; i < width; ++i) h.argument = h.argument << 8 | in_[pos_++];
        return h;
    }

    /// Takes `length` bytes as the content of a string that starts at `start`.
    std::expected<std::string, std::string> take(std::uint64_t length, bool text, std::size_t start) {
        // Compared in 64 bits before the casts below, so a huge declared length fails here and is
        // neither truncated nor allocated.
        if (length > remaining()) return end_of_input();
        std::string out(reinterpret_cast<const char*>(in_.data() + pos_), static_cast<std::size_t>(length));
        pos_ += static_cast<std::size_t>(length);
        if (text && !valid_utf8(out)) return error_at(start, "text string is not valid UTF-8");
        return out;
    }

    std::expected<Item, std::string> string(const Header& head, std::size_t start) {
        const bool text = head.major == 3;
        Item out;
        out.type = text ? Item::Type::Text : Item::Type::Bytes;
        if (!head.indefinite) {
            auto content = take(head.argument, text, start);
            if (!content) return std::unexpected(content.error());
            out.data = std::move(*content);
            return out;
        }
        // Chunks of definite strings of the same kind, up to a break.
        for (;;) {
            if (at_break()) {
                ++pos_;
                return out;
            }
            const std::size_t chunk_start = pos_;
            auto chunk = header();
            if (!chunk) return std::unexpected(chunk.error());
            if (chunk->major != head.major || chunk->indefinite)
                return error_at(chunk_start, "indefinite-length string holds a chunk of another kind");
            // Each text chunk is validated separately, so a character split across two chunks is
            // refused. The bytes 7F 61 61 61 62 FF join to "ab".
            auto content = take(chunk->argument, text, chunk_start);
            if (!content) return std::unexpected(content.error());
            out.data += *content;
        }
    }

    std::expected<Item, std::string> container(const Header& head, std::size_t start, std::size_t depth) {
        // An empty array or map at the limit is refused too, since the check comes before any
        // element is read.
        if (depth + 1 > kMaxDepth) return too_deep(start);
        const bool map = head.major == 5;
        Item out;
        out.type = map ? Item::Type::Map : Item::Type::Array;
        // Reads one array element, or a key and then its value. Map entries therefore lie flat in
        // items, keys at even positions, in input order; duplicate keys are kept.
        auto one = [&]() -> std::expected<void, std::string> {
            for (int part = 0; part < (map ? 2 : 1); ++part) {
                if (part == 1 && at_break()) return error_at(pos_, "map key without a value");
                auto element = item(depth + 1);
                if (!element) return std::unexpected(element.error());
                out.items.push_back(std::move(*element));
            }
            return {};
        };
        if (head.indefinite) {
            for (;;) {
                // Looked for only between whole entries; a break in the place of a map value is
                // reported by one().
                if (at_break()) {
                    ++pos_;
                    return out;
                }
                if (auto r = one(); !r) return std::unexpected(r.error());
            }
        }
        // Every element takes at least one byte, so a declared count larger
        // than the input fails at its end without allocating for the count.
        for (std::uint64_t i = 0; i < head.argument; ++i)
            if (auto r = one(); !r) return std::unexpected(r.error());
        return out;
    }

    std::expected<Item, std::string> simple(const Header& head, std::size_t start) {
        Item out;
        switch (head.info) {
            case 25:
                out.type = Item::Type::Float;
                // header() has already assembled the bits in big-endian order, so they only need
                // reinterpreting; the narrower formats widen to double without loss.
                out.real = half_to_double(static_cast<std::uint16_t>(head.argument));
                return out;
            case 26:
                out.type = Item::Type::Float;
                out.real = std::bit_cast<float>(static_cast<std::uint32_t>(head.argument));
                return out;
            case 27:
                out.type = Item::Type::Float;
                out.real = std::bit_cast<double>(head.argument);
                return out;
            case 24:
                // The two-byte form is only for values the one-byte form cannot hold.
                if (head.argument < 32) return error_at(start, "simple value in a needlessly long form");
                [[fallthrough]];
            default:
                // Reached by information 0 to 23 and by long-form values from 32 up: F4 gives
                // number 20, F8 20 gives 32, and F8 14 is refused above.
                out.type = Item::Type::Simple;
                out.number = head.argument;
                return out;
        }
    }

    std::span<const std::uint8_t> in_;
    std::size_t pos_ = 0;
};

}  // namespace

std::expected<Item, std::string> decode_first(std::span<const std::uint8_t> bytes) {
    Reader reader(bytes);
    // Bytes after the first item are left unread and cause no error: 01 02 yields 1. Empty input
    // fails at byte 0.
    return reader.item(0);
}

}  // namespace qorvi::secure_channel::cbor
