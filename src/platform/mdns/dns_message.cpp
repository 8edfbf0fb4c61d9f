/*
 * Turns DNS questions into a query packet and a received packet into a Message. Encoding appends
 * big-endian fields and length-prefixed labels to one buffer. Decoding walks a bounds-checked
 * Reader from the header through questions and records, and the first malformed part refuses the
 * whole message. The Reader keeps a single position over the whole packet, since a compressed name
 * may refer to bytes long before the record that holds it. Two ASCII-only helpers compare and fold
 * names.
 */
#include "platform/mdns/dns_message.hpp"

#include <asio/ip/address_v4.hpp>
#include <asio/ip/address_v6.hpp>

#include <array>

namespace qorvi::mdns {

namespace {

void put16(core::Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

/// Writes a dotted name as labels; the final dot is optional.
void put_name(core::Bytes& out, std::string_view name) {
    // Each round takes the text up to the next dot and writes its length, then its bytes. For
    // "_udp.local." that gives 4 "_udp", 5 "local", and then the closing zero. Empty labels are
    // skipped because a zero length would end the name early, and the cap of 63 keeps the top two
    // bits of the length clear, which would otherwise mark a pointer.
    while (!name.empty()) {
        const auto dot = name.find('.');
        const auto label = name.substr(0, dot);
        if (!label.empty()) {
            out.push_back(static_cast<std::uint8_t>(std::min<std::size_t>(label.size(), 63)));
            out.insert(out.end(), label.begin(), label.begin() + std::min<std::size_t>(label.size(), 63));
        }
        if (dot == std::string_view::npos) break;
        name.remove_prefix(dot + 1);
    }
    out.push_back(0);
}

// Cursor over a whole message, which it views without owning, so the bytes must outlive it. Every
// read checks the remaining length first and answers false rather than passing the end; multi-byte
// values are big-endian.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> b) : b_(b) {}

    bool u8(std::uint8_t& v) {
        if (pos_ + 1 > b_.size()) return false;
        v = b_[pos_++];
        return true;
    }
    bool u16(std::uint16_t& v) {
        if (pos_ + 2 > b_.size()) return false;
        v = static_cast<std::uint16_t>(b_[pos_] << 8 | b_[pos_ + 1]);
        pos_ += 2;
        return true;
    }
    bool u32(std::uint32_t& v) {
        std::uint16_t hi, lo;
        if (!u16(hi) || !u16(lo)) return false;
        v = std::uint32_t(hi) << 16 | lo;
        return true;
    }
    /// A possibly compressed name at the current position. Pointers may
    /// only point backwards, which rules out loops.
    bool name(std::string& out) { return name_at(pos_, out, true); }

    std::size_t pos() const { return pos_; }
    void seek(std::size_t p) { pos_ = p; }
    std::span<const std::uint8_t> bytes() const { return b_; }

private:
    // Follows a name from `at` and collects its labels as dotted text with a final dot. `p` roams
    // through the message, while `at` moves just past the name's own bytes: after the closing
    // zero, or after the first pointer if there is one.
    bool name_at(std::size_t& at, std::string& out, bool advance) {
        out.clear();
        std::size_t p = at;
        std::size_t limit = b_.size();  // a pointer must point before this
        bool jumped = false;
        for (;;) {
            if (p >= b_.size()) return false;
            const std::uint8_t len = b_[p];
            if ((len & 0xc0) == 0xc0) {
                if (p + 1 >= b_.size()) return false;
                const std::size_t target = std::size_t(len & 0x3f) << 8 | b_[p + 1];
                // Each target must lie below the previous one, so the jumps run out. Bytes c0 0c
                // give target 12, which is accepted at position 40 but refused at position 12 or
                // after an earlier jump to 12.
                if (target >= limit || target >= p) return false;
                // A pointer ends the name where it stands, so only the first one sets the position
                // to resume from; later ones belong to earlier parts of the message.
                if (!jumped && advance) at = p + 2;
                jumped = true;
                limit = target;
                p = target;
                continue;
            }
            if ((len & 0xc0) != 0) return false;  // the 0x40 and 0x80 label types are not in use
            if (len == 0) {
                if (!jumped && advance) at = p + 1;
                // The root name has no labels and would come out empty, so it is written as a
                // single dot.
                if (out.empty()) out.push_back('.');
                return true;
            }
            if (p + 1 + len > b_.size()) return false;
            out.append(reinterpret_cast<const char*>(b_.data() + p + 1), len);
            out.push_back('.');
            // Bounds the text a small packet can produce by chaining pointers; the count includes
            // the dots.
            if (out.size() > 255) return false;
            p += 1 + len;
        }
    }

    std::span<const std::uint8_t> b_;
    std::size_t pos_ = 0;
};

// Folds only A to Z and ignores the locale, so bytes of UTF-8 text in a name stay as they are.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

core::Bytes encode_query(std::span<const Question> questions) {
    core::Bytes out;
    put16(out, 0);  // id
    put16(out, 0);  // flags: a standard query
    // The header holds six 16-bit fields: id, flags and four counts. Only the question count is
    // filled; the three record counts stay zero.
    put16(out, static_cast<std::uint16_t>(questions.size()));
    put16(out, 0);
    put16(out, 0);
    put16(out, 0);
    for (const auto& q : questions) {
        put_name(out, q.name);
        put16(out, q.type);
        // The top bit of the class field asks for a unicast answer, so class IN goes out as 0x8001
        // with the bit and 0x0001 without.
        put16(out, static_cast<std::uint16_t>(rr::IN | (q.unicast_response ? 0x8000 : 0)));
    }
    return out;
}

core::Outcome<Message> decode_message(std::span<const std::uint8_t> bytes) {
    Reader r(bytes);
    Message m;
    std::uint16_t qd, an, ns, ar;
    if (!r.u16(m.id) || !r.u16(m.flags) || !r.u16(qd) || !r.u16(an) || !r.u16(ns) || !r.u16(ar)) {
        return core::fail("short header");
    }
    for (std::uint16_t i = 0; i < qd; ++i) {
        Question q;
        std::uint16_t cls;
        if (!r.name(q.name) || !r.u16(q.type) || !r.u16(cls)) return core::fail("truncated question");
        q.unicast_response = (cls & 0x8000) != 0;
        m.questions.push_back(std::move(q));
    }
    // The three record sections share one layout and are read as one run. The sum is kept in
    // size_t because three 16-bit counts can reach 196605.
    const std::size_t total = std::size_t(an) + ns + ar;
    for (std::size_t i = 0; i < total; ++i) {
        Record rec;
        std::uint16_t cls, rdlength;
        if (!r.name(rec.name) || !r.u16(rec.type) || !r.u16(cls) || !r.u32(rec.ttl) || !r.u16(rdlength)) {
            return core::fail("truncated record");
        }
        // The top bit is the cache-flush flag, not part of the class: 0x8001 becomes class 1 with
        // the flag set.
        rec.cls = cls & 0x7fff;
        rec.cache_flush = (cls & 0x8000) != 0;
        const std::size_t start = r.pos(), end = start + rdlength;
        // This check must come before the switch, whose TXT, A and AAAA cases index `bytes`
        // directly up to `end`.
        if (end > bytes.size()) return core::fail("record data beyond the message");
        switch (rec.type) {
            case rr::PTR:
                // The Reader is bounded by the message, not by this record, so a name that runs
                // into the next record shows only in the position afterwards.
                if (!r.name(rec.target) || r.pos() > end) return core::fail("bad PTR record");
                break;
            case rr::SRV:
                if (!r.u16(rec.priority) || !r.u16(rec.weight) || !r.u16(rec.port) || !r.name(rec.target) ||
                    r.pos() > end) {
                    return core::fail("bad SRV record");
                }
                break;
            case rr::TXT:
                // The data is a run of strings, each behind a length byte. Data 3 "a=1" 0 yields
                // the one entry "a=1", as empty strings are dropped; a length reaching past `end`
                // refuses the message.
                for (std::size_t p = start; p < end;) {
                    const std::size_t len = bytes[p];
                    if (p + 1 + len > end) return core::fail("bad TXT record");
                    if (len > 0) rec.txt.emplace_back(reinterpret_cast<const char*>(bytes.data() + p + 1), len);
                    p += 1 + len;
                }
                break;
            case rr::A:
                if (rdlength != 4) return core::fail("bad A record");
                rec.address = asio::ip::address_v4(asio::ip::address_v4::bytes_type{
                    bytes[start], bytes[start + 1], bytes[start + 2], bytes[start + 3]});
                break;
            case rr::AAAA: {
                if (rdlength != 16) return core::fail("bad AAAA record");
                asio::ip::address_v6::bytes_type b;
                std::copy(bytes.begin() + static_cast<std::ptrdiff_t>(start),
                          bytes.begin() + static_cast<std::ptrdiff_t>(end), b.begin());
                rec.address = asio::ip::address_v6(b);
                break;
            }
            default:
                break;
        }
        // Moves to the declared end whatever the case above consumed. This skips the data of other
        // types, and of TXT and address records, which are read without moving the Reader.
        r.seek(end);
        m.records.push_back(std::move(rec));
    }
    return m;
}

bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// Two names have equal keys exactly when same_name holds for them, so a map keyed this way agrees
// with that comparison.
std::string name_key(std::string_view name) {
    std::string out(name);
    for (char& c : out) c = lower(c);
    return out;
}

}  // namespace qorvi::mdns
