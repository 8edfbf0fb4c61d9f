/*
 * Answers DNS-style queries over a loopback UDP socket on behalf of a settable list of service
 * instances. Each datagram passes through one parse that collects its questions, which are
 * recorded for waiting tests, and then through a writer that builds a single reply with compressed
 * names. The instance list and the recorded questions are shared between the socket's handler and
 * the callers, under one mutex. An empty reply means that nothing is sent, which is how malformed
 * and unmatched queries end.
 */
#include "sim/lan/mdns_responder.hpp"

#include "sim/lan/udp_socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <map>
#include <stdexcept>

namespace qorvi::sim::lan {

namespace {

constexpr std::uint16_t kA = 1, kPtr = 12, kTxt = 16, kAaaa = 28, kSrv = 33;
constexpr std::uint32_t kTtl = 10;  // the most a direct answer to a one-shot querier may carry

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Names from read_name end in a dot, so configured names need the same form before they can
// compare equal.
std::string with_dot(std::string s) {
    if (s.empty() || s.back() != '.') s += '.';
    return s;
}

/// Writes a message, compressing every name suffix already written.
class Writer {
public:
    std::vector<std::uint8_t> out;

    void u16(std::uint16_t v) {
        out.push_back(static_cast<std::uint8_t>(v >> 8));
        out.push_back(static_cast<std::uint8_t>(v));
    }
    void u32(std::uint32_t v) {
        u16(static_cast<std::uint16_t>(v >> 16));
        u16(static_cast<std::uint16_t>(v));
    }
    // Writes label by label, remembering where each remaining suffix began. After "lamp.local." at
    // offset 12, "local." is known at 17, so "desk.local." becomes the label "desk" and the
    // pointer 0xc011. Lookups ignore case, so a repeated name takes the spelling written first.
    // Offsets are indexes into `out`, which must therefore hold the message from its first header
    // byte.
    void name(const std::string& dotted) {
        std::string rest = with_dot(dotted);
        while (!rest.empty() && rest != ".") {
            auto it = offsets_.find(lower(rest));
            if (it != offsets_.end()) {
                u16(static_cast<std::uint16_t>(0xc000 | it->second));
                return;
            }
            // A pointer has 14 bits for the offset, so suffixes starting further on are not
            // remembered and get written out again.
            if (out.size() < 0x3fff) offsets_[lower(rest)] = out.size();
            const auto dot = rest.find('.');
            out.push_back(static_cast<std::uint8_t>(dot));
            out.insert(out.end(), rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(dot));
            rest = rest.substr(dot + 1);
        }
        // Only a name spelled out to its end needs the closing zero; a pointer already ends the
        // name.
        out.push_back(0);
    }
    /// A record header; answers where its data length goes.
    std::size_t record(const std::string& owner, std::uint16_t type, bool flush) {
        name(owner);
        u16(type);
        // Class IN, with the top bit telling caches to replace what they hold for this name and
        // type.
        u16(static_cast<std::uint16_t>(1 | (flush ? 0x8000 : 0)));
        u32(kTtl);
        const std::size_t at = out.size();
        u16(0);
        return at;
    }
    void end_record(std::size_t at) {
        // The two length bytes do not count themselves: with `at` 50 and four address bytes, the
        // size is 56 and the length 4.
        const std::size_t len = out.size() - at - 2;
        out[at] = static_cast<std::uint8_t>(len >> 8);
        out[at + 1] = static_cast<std::uint8_t>(len);
    }

private:
    std::map<std::string, std::size_t> offsets_;
};

/// A name in a query (the querier under test writes plain labels; pointers
/// are followed anyway).
bool read_name(std::span<const std::uint8_t> b, std::size_t& p, std::string& out) {
    const std::size_t n = b.size();
    out.clear();
    std::size_t at = p;
    bool jumped = false;
    // The step limit ends pointers that form a loop; labels and pointers both use up steps.
    for (int guard = 0; guard < 64; ++guard) {
        if (at >= n) return false;
        const std::uint8_t len = b[at];
        if ((len & 0xc0) == 0xc0) {
            if (at + 1 >= n) return false;
            // The caller goes on after the first pointer, wherever the name itself continues;
            // later jumps must not move `p`.
            if (!jumped) p = at + 2;
            jumped = true;
            // The low six bits and the next byte form the offset: 0xc0 0x0c leads to 12, just past
            // the header.
            at = std::size_t(len & 0x3f) << 8 | b[at + 1];
            continue;
        }
        if (len == 0) {
            if (!jumped) p = at + 1;
            if (out.empty()) out.push_back('.');
            return true;
        }
        if (at + 1 + len > n) return false;
        out.append(reinterpret_cast<const char*>(&b[at + 1]), len);
        out.push_back('.');
        at += 1 + len;
    }
    return false;
}

}  // namespace

MdnsResponder::MdnsResponder(std::string service_type)
    : type_(with_dot(std::move(service_type))),
      service_("127.0.0.1", 0, [this](std::span<const std::uint8_t> query, const sockaddr_in& from) {
          // Runs for each datagram and replies straight to its sender, whether or not a unicast
          // response was asked for.
          if (auto reply = answer(query); !reply.empty()) service_.send_to(reply, from);
      }) {}

void MdnsResponder::set_instances(std::vector<MdnsInstance> instances) {
    std::lock_guard lock(m_);
    instances_ = std::move(instances);
}

std::vector<SeenQuestion> MdnsResponder::questions() const {
    std::lock_guard lock(m_);
    return seen_;
}

// `n` is compared with the whole record of questions, not with those arriving after the call;
// false means the limit passed first.
bool MdnsResponder::wait_for_questions(std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, limit, [&] { return seen_.size() >= n; });
}

std::vector<std::uint8_t> MdnsResponder::answer(std::span<const std::uint8_t> q) {
    const std::size_t n = q.size();
    if (n < 12) return {};  // shorter than a header
    if (q[2] & 0x80) return {};  // a response, not a question
    const std::uint16_t id = static_cast<std::uint16_t>(q[0] << 8 | q[1]);
    const std::size_t count = static_cast<std::size_t>(q[4] << 8 | q[5]);
    std::vector<SeenQuestion> asked;
    std::size_t p = 12;
    for (std::size_t i = 0; i < count; ++i) {
        SeenQuestion s;
        // Four more bytes must follow the name, for type and class. One bad question drops the
        // whole query before anything is recorded.
        if (!read_name(q, p, s.name) || p + 4 > n) return {};
        s.type = static_cast<std::uint16_t>(q[p] << 8 | q[p + 1]);
        s.unicast_response = (q[p + 2] & 0x80) != 0;
        p += 4;
        asked.push_back(s);
    }
    std::vector<MdnsInstance> instances;
    {
        std::lock_guard lock(m_);
        // Questions are recorded even when no instance matches them. The instances are copied so
        // that the reply can be built without holding the lock.
        seen_.insert(seen_.end(), asked.begin(), asked.end());
        instances = instances_;
    }
    cv_.notify_all();

    Writer w;
    int answers = 0, additional = 0;
    auto full = [&](const MdnsInstance& i) { return i.label + "." + type_; };
    auto srv = [&](const MdnsInstance& i) {
        auto at = w.record(full(i), kSrv, true);
        w.u16(0);
        w.u16(0);
        w.u16(i.port);
        w.name(i.host);
        w.end_record(at);
    };
    auto txt = [&](const MdnsInstance& i) {
        auto at = w.record(full(i), kTxt, true);
        // A TXT record may not have empty data, so no entries become one string of length zero.
        if (i.txt.empty()) w.out.push_back(0);
        for (const auto& s : i.txt) {
            w.out.push_back(static_cast<std::uint8_t>(s.size()));
            w.out.insert(w.out.end(), s.begin(), s.end());
        }
        w.end_record(at);
    };
    // Returns how many records it wrote, since an instance may have several addresses or none of
    // the wanted family; text that parses as neither is skipped.
    auto addresses = [&](const MdnsInstance& i, bool v4, bool v6) {
        int written = 0;
        for (const auto& a : i.addresses) {
            std::uint8_t bytes[16];
            if (v4 && ::inet_pton(AF_INET, a.c_str(), bytes) == 1) {
                auto at = w.record(i.host, kA, true);
                w.out.insert(w.out.end(), bytes, bytes + 4);
                w.end_record(at);
                ++written;
            } else if (v6 && ::inet_pton(AF_INET6, a.c_str(), bytes) == 1) {
                auto at = w.record(i.host, kAaaa, true);
                w.out.insert(w.out.end(), bytes, bytes + 16);
                w.end_record(at);
                ++written;
            }
        }
        return written;
    };

    // Header, then the questions repeated, then the records; the counts are
    // filled in at the end.
    w.u16(id);
    // Marks the message as an authoritative response.
    w.u16(0x8400);
    w.u16(static_cast<std::uint16_t>(asked.size()));
    w.u16(0);
    w.u16(0);
    w.u16(0);
    for (const auto& s : asked) {
        w.name(s.name);
        w.u16(s.type);
        w.u16(1);
    }
    // Extra records wait here because the answers must all come before the additional section. The
    // pointers stay valid because the local copy is not changed.
    std::vector<const MdnsInstance*> bundle;
    for (const auto& s : asked) {
        for (const auto& i : instances) {
            if (s.type == kPtr && lower(s.name) == lower(type_)) {
                // Several instances share the service type's name, so this record leaves the flush
                // bit clear; setting it would make one instance displace another.
                auto at = w.record(type_, kPtr, false);
                w.name(full(i));
                w.end_record(at);
                ++answers;
                if (i.bundled) bundle.push_back(&i);
            } else if (s.type == kSrv && lower(s.name) == lower(full(i))) {
                srv(i), ++answers;
            } else if (s.type == kTxt && lower(s.name) == lower(full(i))) {
                txt(i), ++answers;
            } else if ((s.type == kA || s.type == kAaaa) && lower(s.name) == lower(with_dot(i.host))) {
                answers += addresses(i, s.type == kA, s.type == kAaaa);
            }
        }
    }
    for (const MdnsInstance* i : bundle) {
        srv(*i);
        txt(*i);
        // SRV and TXT make two, so an instance with one address adds three.
        additional += 2 + addresses(*i, true, true);
    }
    if (answers == 0) return {};
    // Bytes 6 and 7 hold the answer count and 10 and 11 the additional count; the authority count
    // between them stays zero.
    w.out[6] = static_cast<std::uint8_t>(answers >> 8);
    w.out[7] = static_cast<std::uint8_t>(answers);
    w.out[10] = static_cast<std::uint8_t>(additional >> 8);
    w.out[11] = static_cast<std::uint8_t>(additional);
    return w.out;
}

}  // namespace qorvi::sim::lan
