/*
 * Builds a simulated radio and its devices from a JSON description. Text passes from load to
 * from_json to from_value, which parses the whole tree into peripheral specs, controller settings
 * and faults before it creates the radio, so a bad description gives an error naming the JSON path
 * and no half-built fleet. Objects with fixed members are read through a helper that remembers the
 * names asked for and rejects leftovers at the end. Within a peripheral, order matters where one
 * member edits what another has built, as with the GATT table. Finally each controller is attached
 * to the peripheral at the same index.
 */
#include "sim/ble/fleet.hpp"

#include "sim/ble/cbor_writer.hpp"
#include "sim/ble/v1_opcodes.hpp"

#include <fmt/format.h>

#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <tuple>

namespace qorvi::sim {

namespace {

using core::fail;
using core::Outcome;
using core::Value;

/// A JSON object whose members are ticked off as they are read, so that a
/// misspelt member is an error instead of a silently ignored default.
class Members {
public:
    // The object is held by reference and take() returns pointers into it, so the JSON tree must
    // outlive this reader and those pointers; a temporary value would leave them dangling.
    Members(const Value& value, std::string path) : value_(value), path_(std::move(path)) {}

    /// `path` names the object in errors; empty for the fleet itself.
    static Outcome<Members> of(const Value& value, std::string path) {
        if (!value.is_object())
            return fail(fmt::format("{}: expected an object, got {}", path.empty() ? "fleet" : path, value.dump()));
        return Members(value, std::move(path));
    }

    /// The member, or null when it is absent (or written as null).
    const Value* take(std::string_view key) {
        // The name is recorded before the lookup, so finish() accepts a member written as null
        // even though the caller sees it as absent and keeps its default.
        seen_.insert(std::string(key));
        auto it = value_.find(key);
        if (it == value_.end() || it->is_null()) return nullptr;
        return &*it;
    }
    // Joins the names with a dot, which gives error paths such as "peripherals[0].enroll.slot"; at
    // the top level the key stands alone.
    std::string at(std::string_view key) const {
        return path_.empty() ? std::string(key) : fmt::format("{}.{}", path_, key);
    }
    const std::string& path() const { return path_; }

    // Must run after the last take(), because a name not yet asked for counts as unknown. This
    // also rejects members that are taken under a condition: "absent" in a read fault is an error
    // because parse_fault asks for it on Properties alone. The first unknown name ends the check.
    Outcome<void> finish() const {
        for (const auto& [key, v] : value_.items())
            if (!seen_.contains(key))
                return fail(fmt::format("{}: unknown member \"{}\"", path_.empty() ? "fleet" : path_, key));
        return {};
    }

private:
    const Value& value_;
    std::string path_;
    std::set<std::string, std::less<>> seen_;
};

// This reader and the ones below convert nothing between JSON types: 5 where "5" is expected is an
// error that shows the path and the value found.
Outcome<std::string> text(const Value& v, const std::string& path) {
    if (!v.is_string()) return fail(fmt::format("{}: expected a string, got {}", path, v.dump()));
    return v.get<std::string>();
}

Outcome<bool> boolean(const Value& v, const std::string& path) {
    if (!v.is_boolean()) return fail(fmt::format("{}: expected true or false, got {}", path, v.dump()));
    return v.get<bool>();
}

// Both bounds are inclusive. hi must not be negative, because it is cast to unsigned for the first
// comparison. A number with a fraction part, even 5.0, is not an integer in JSON terms here and is
// refused.
Outcome<std::int64_t> integer(const Value& v, const std::string& path, std::int64_t lo, std::int64_t hi) {
    bool ok = false;
    std::int64_t n = 0;
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        // The comparison is made before the cast to signed. Otherwise 18446744073709551615 would
        // turn into -1 and pass a range such as the one for "rssi", which goes from -32768 to
        // 32767.
        ok = u <= static_cast<std::uint64_t>(hi);
        n = ok ? static_cast<std::int64_t>(u) : 0;
    } else if (v.is_number_integer()) {
        n = v.get<std::int64_t>();
        ok = true;
    }
    if (!ok || n < lo || n > hi) {
        return fail(fmt::format("{}: expected an integer from {} to {}, got {}", path, lo, hi, v.dump()));
    }
    return n;
}

Outcome<ble::Uuid> uuid(const Value& v, const std::string& path) {
    auto t = text(v, path);
    if (!t) return fail(t.error());
    auto parsed = ble::Uuid::parse(*t);
    // Two different errors can come out: text() reports a value that is not a string, and this one
    // a string that does not parse as a UUID.
    if (!parsed)
        return fail(fmt::format("{}: expected a UUID (8-4-4-4-12 hexadecimal digits), got {}", path, v.dump()));
    return *parsed;
}

Outcome<core::Bytes> hex_bytes(const Value& v, const std::string& path) {
    auto t = text(v, path);
    if (!t) return fail(t.error());
    auto bytes = core::from_hex(*t);
    if (!bytes) return fail(fmt::format("{}: expected hexadecimal digits, got {}", path, v.dump()));
    return *bytes;
}

// Accepts the form AA:BB:CC:DD:EE:FF: six pairs and five colons make 17 characters. Lower-case
// digits are refused, so one address has one spelling and ids can be compared as plain strings.
bool is_peripheral_id(std::string_view id) {
    if (id.size() != 17) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        const char c = id[i];
        // Positions 2, 5, 8, 11 and 14 leave remainder 2 and must hold a colon; the others must
        // hold a digit or one of A to F.
        if (i % 3 == 2 ? c != ':' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

// Reads one fault for the operation op. Which members are allowed depends on op, and members left
// out keep the defaults of Fault.
Outcome<Fault> parse_fault(const Value& v, const std::string& path, ble::sim::Op op) {
    using ble::sim::Op;
    auto m = Members::of(v, path);
    if (!m) return fail(m.error());
    Fault f;
    f.op = op;
    if (auto* x = m->take("error")) {
        auto t = text(*x, m->at("error"));
        if (!t) return fail(t.error());
        f.error = *t;
    }
    if (auto* x = m->take("hang")) {
        auto b = boolean(*x, m->at("hang"));
        if (!b) return fail(b.error());
        f.hang = *b;
    }
    const std::int64_t kMax32 = std::numeric_limits<std::uint32_t>::max();
    // The largest count of milliseconds that can be multiplied by 1,000,000 and still fit a signed
    // 64-bit number: 9223372036854.
    const std::int64_t kMaxMs = std::numeric_limits<std::int64_t>::max() / 1'000'000;
    if (auto* x = m->take("delayMs")) {
        auto n = integer(*x, m->at("delayMs"), 0, kMaxMs);
        if (!n) return fail(n.error());
        f.delay_ms = static_cast<std::uint64_t>(*n);
    }
    if (auto* x = m->take("skip")) {
        auto n = integer(*x, m->at("skip"), 0, kMax32);
        if (!n) return fail(n.error());
        f.skip = static_cast<std::uint32_t>(*n);
    }
    // The lower bound is 1, not 0 as for "skip", so a fault that would apply zero times is an
    // error.
    if (auto* x = m->take("times")) {
        auto n = integer(*x, m->at("times"), 1, kMax32);
        if (!n) return fail(n.error());
        f.times = static_cast<std::uint32_t>(*n);
    }
    // A characteristic is asked for on these three operations alone; on any other one it stays
    // unasked and finish() reports it as unknown.
    const bool on_characteristic = op == Op::Read || op == Op::Write || op == Op::Subscribe;
    if (on_characteristic) {
        if (auto* x = m->take("characteristic")) {
            auto u = uuid(*x, m->at("characteristic"));
            if (!u) return fail(u.error());
            f.characteristic = *u;
        }
    }
    if (op == Op::Properties) {
        if (auto* x = m->take("absent")) {
            auto b = boolean(*x, m->at("absent"));
            if (!b) return fail(b.error());
            f.absent = *b;
        }
    }
    if (op == Op::Write) {
        if (auto* x = m->take("reply")) {
            auto t = text(*x, m->at("reply"));
            if (!t) return fail(t.error());
            if (*t == "none") {
                f.reply = Fault::Reply::None;
            } else if (*t == "tamper") {
                f.reply = Fault::Reply::Tamper;
            } else {
                return fail(fmt::format("{}: expected \"none\" or \"tamper\", got {}", m->at("reply"), x->dump()));
            }
        }
        if (auto* x = m->take("replyHex")) {
            // This test relies on "reply" having been read just above: "none" and "tamper" both
            // move f.reply away from AsIs. With the two blocks swapped, a later "reply" would
            // silently overwrite Replace.
            if (f.reply != Fault::Reply::AsIs)
                return fail(fmt::format("{}: \"reply\" and \"replyHex\" exclude each other", path));
            auto b = hex_bytes(*x, m->at("replyHex"));
            if (!b) return fail(b.error());
            f.reply = Fault::Reply::Replace;
            f.reply_bytes = *b;
        }
        if (auto* x = m->take("replyDelayMs")) {
            auto n = integer(*x, m->at("replyDelayMs"), 0, kMaxMs);
            if (!n) return fail(n.error());
            f.reply_delay_ms = static_cast<std::uint64_t>(*n);
        }
    }
    if (auto done = m->finish(); !done) return fail(done.error());
    return f;
}

/// "faults": {"<op>": {…} | [{…}, …]} with the operations `allowed`.
Outcome<std::vector<Fault>> parse_faults(const Value& v, const std::string& path, bool adapter_level) {
    using ble::sim::Op;
    // The keys are operation names rather than fixed members, so they are checked one by one below
    // instead of through Members.
    if (!v.is_object()) return fail(fmt::format("{}: expected an object, got {}", path, v.dump()));
    std::vector<Fault> out;
    for (const auto& [name, spec] : v.items()) {
        const std::string at = fmt::format("{}.{}", path, name);
        auto op = ble::sim::op_from_name(name);
        const bool adapter_op =
            op && (*op == Op::Adapters || *op == Op::StartScan || *op == Op::StopScan || *op == Op::Peripherals);
        // An unknown name and a known operation of the wrong level give the same error. With
        // adapter_level false, "StartScan" as an operation makes adapter_op true, the two differ,
        // and the fault is refused.
        if (!op || adapter_op != adapter_level) {
            return fail(fmt::format("{}: not an operation of {}", at, adapter_level ? "the adapter" : "a peripheral"));
        }
        // A list keeps its order in the result, and its index goes into the error path; a single
        // object is read as one fault without an index.
        if (spec.is_array()) {
            for (std::size_t i = 0; i < spec.size(); ++i) {
                auto f = parse_fault(spec[i], fmt::format("{}[{}]", at, i), *op);
                if (!f) return fail(f.error());
                out.push_back(std::move(*f));
            }
        } else {
            auto f = parse_fault(spec, at, *op);
            if (!f) return fail(f.error());
            out.push_back(std::move(*f));
        }
    }
    return out;
}

// The two halves of a peripheral are kept apart because they go to different owners: the spec to
// the radio, the config to the controller.
struct Parsed {
    ble::sim::PeripheralSpec spec;
    ControllerConfig config;
};

// Reads one peripheral into its spec and config. It stops at the first error, so a caller sees one
// problem at a time. Members that are absent leave the defaults in place, except "id", which is
// required.
Outcome<Parsed> parse_peripheral(const Value& v, const std::string& path) {
    auto m = Members::of(v, path);
    if (!m) return fail(m.error());
    Parsed out;
    auto& spec = out.spec;
    auto& config = out.config;

    const Value* id = m->take("id");
    if (!id) return fail(fmt::format("{}: the member \"id\" is required", path));
    auto id_text = text(*id, m->at("id"));
    if (!id_text) return fail(id_text.error());
    if (!is_peripheral_id(*id_text)) {
        return fail(
            fmt::format("{}: expected six upper-case hexadecimal pairs joined by colons (AA:BB:CC:DD:EE:FF), got {}",
                        m->at("id"), id->dump()));
    }
    spec.id = *id_text;

    // Both names are read by the same steps; the pair ties each JSON member to the field it fills.
    // The field is written after the type check, so an absent name leaves it untouched.
    for (auto [key, field] :
         {std::pair{"name", &spec.local_name}, std::pair{"advertisementName", &spec.advertisement_name}}) {
        if (auto* x = m->take(key)) {
            auto t = text(*x, m->at(key));
            if (!t) return fail(t.error());
            *field = *t;
        }
    }
    if (auto* x = m->take("rssi")) {
        // The range is that of the 16-bit field, so the cast below cannot change the value.
        auto n = integer(*x, m->at("rssi"), std::numeric_limits<std::int16_t>::min(),
                         std::numeric_limits<std::int16_t>::max());
        if (!n) return fail(n.error());
        spec.rssi = static_cast<std::int16_t>(*n);
    }
    if (auto* x = m->take("advertises")) {
        if (!x->is_array())
            return fail(fmt::format("{}: expected an array of UUIDs, got {}", m->at("advertises"), x->dump()));
        for (std::size_t i = 0; i < x->size(); ++i) {
            auto u = uuid((*x)[i], fmt::format("{}[{}]", m->at("advertises"), i));
            if (!u) return fail(u.error());
            spec.advertised.push_back(*u);
        }
    }
    if (auto* x = m->take("serviceData")) {
        if (!x->is_object())
            return fail(fmt::format("{}: expected an object, got {}", m->at("serviceData"), x->dump()));
        for (const auto& [key, data] : x->items()) {
            const std::string at = fmt::format("{}.{}", m->at("serviceData"), key);
            // The keys are UUIDs, so they are parsed here with an error of their own; the values
            // are hexadecimal text, decoded into bytes.
            auto u = ble::Uuid::parse(key);
            if (!u) return fail(fmt::format("{}: the key is not a UUID", at));
            auto b = hex_bytes(data, at);
            if (!b) return fail(b.error());
            spec.service_data[*u] = *b;
        }
    }
    // Without a "layout" the table is built for None, just as when "none" is written out; the
    // chain below has no branch that assigns it.
    Layout layout = Layout::None;
    if (auto* x = m->take("layout")) {
        auto t = text(*x, m->at("layout"));
        if (!t) return fail(t.error());
        if (*t == "v1") {
            layout = Layout::V1;
        } else if (*t == "legacy") {
            layout = Layout::Legacy;
        } else if (*t == "both") {
            layout = Layout::Both;
        } else if (*t != "none") {
            return fail(fmt::format("{}: expected \"v1\", \"legacy\", \"both\" or \"none\", got {}", m->at("layout"),
                                    x->dump()));
        }
    }
    // The table must exist before "omit" and "commandProperties" are read, since both edit it in
    // place.
    spec.gatt = gatt_table(layout);
    if (auto* x = m->take("omit")) {
        if (!x->is_array())
            return fail(fmt::format("{}: expected an array of UUIDs, got {}", m->at("omit"), x->dump()));
        for (std::size_t i = 0; i < x->size(); ++i) {
            auto u = uuid((*x)[i], fmt::format("{}[{}]", m->at("omit"), i));
            if (!u) return fail(u.error());
            // Characteristics are removed from every service of the table, while the services
            // themselves stay, even when empty. A UUID that the layout does not have removes
            // nothing and is not an error.
            for (auto& service : spec.gatt)
                std::erase_if(service.characteristics, [&](const ble::Characteristic& c) { return c.uuid == *u; });
        }
    }
    if (auto* x = m->take("connected")) {
        auto b = boolean(*x, m->at("connected"));
        if (!b) return fail(b.error());
        spec.connected = *b;
    }

    // Both members are taken before either is used, so that giving the two together is caught
    // here. "deviceInfo" is JSON that gets encoded as CBOR; "deviceInfoHex" is served as written,
    // so it can hold bytes that are not valid CBOR.
    const Value* info = m->take("deviceInfo");
    const Value* info_hex = m->take("deviceInfoHex");
    if (info && info_hex) return fail(fmt::format("{}: \"deviceInfo\" and \"deviceInfoHex\" exclude each other", path));
    if (info) {
        auto bytes = encode_cbor(*info);
        if (!bytes) return fail(fmt::format("{}: {}", m->at("deviceInfo"), bytes.error()));
        config.device_info = *bytes;
    }
    if (info_hex) {
        auto bytes = hex_bytes(*info_hex, m->at("deviceInfoHex"));
        if (!bytes) return fail(bytes.error());
        config.device_info = *bytes;
    }
    if (auto* x = m->take("pairingMode")) {
        auto b = boolean(*x, m->at("pairingMode"));
        if (!b) return fail(b.error());
        config.pairing_mode = *b;
    }
    // Either member may be left out: {"slot": 3} sets the slot to 3 and leaves the result at 0,
    // which is success.
    if (auto* x = m->take("enroll")) {
        auto e = Members::of(*x, m->at("enroll"));
        if (!e) return fail(e.error());
        if (auto* r = e->take("result")) {
            auto n = integer(*r, e->at("result"), 0, 255);
            if (!n) return fail(n.error());
            config.enroll_result = static_cast<std::uint8_t>(*n);
        }
        if (auto* s = e->take("slot")) {
            auto n = integer(*s, e->at("slot"), 0, 255);
            if (!n) return fail(n.error());
            config.enroll_slot = static_cast<std::uint8_t>(*n);
        }
        if (auto done = e->finish(); !done) return fail(done.error());
    }
    // prove_result is an optional, so 0 and absent differ: {"result": 0} accepts without checking
    // the proof, while an empty object leaves the check in place.
    if (auto* x = m->take("prove")) {
        auto p = Members::of(*x, m->at("prove"));
        if (!p) return fail(p.error());
        if (auto* r = p->take("result")) {
            auto n = integer(*r, p->at("result"), 0, 255);
            if (!n) return fail(n.error());
            config.prove_result = static_cast<std::uint8_t>(*n);
        }
        if (auto done = p->finish(); !done) return fail(done.error());
    }
    if (auto* x = m->take("session")) {
        auto p = Members::of(*x, m->at("session"));
        if (!p) return fail(p.error());
        if (auto* r = p->take("allowPlain")) {
            auto b = boolean(*r, p->at("allowPlain"));
            if (!b) return fail(b.error());
            config.session_allow_plain = *b;
        }
        // An optional as well: a written 0 overrides the decision made by the channel, and leaving
        // it out keeps that decision.
        if (auto* r = p->take("result")) {
            auto n = integer(*r, p->at("result"), 0, 255);
            if (!n) return fail(n.error());
            config.session_result = static_cast<std::uint8_t>(*n);
        }
        if (auto done = p->finish(); !done) return fail(done.error());
    }
    if (auto* x = m->take("events")) {
        if (!x->is_array()) return fail(fmt::format("{}: expected an array, got {}", m->at("events"), x->dump()));
        // Events are appended in the order of the list. An id must fit 16 bits, so 65535 is the
        // highest, and an event without a payload carries empty text.
        for (std::size_t i = 0; i < x->size(); ++i) {
            auto e = Members::of((*x)[i], fmt::format("{}[{}]", m->at("events"), i));
            if (!e) return fail(e.error());
            const Value* id = e->take("id");
            if (!id) return fail(fmt::format("{}: the member \"id\" is required", e->path()));
            auto n = integer(*id, e->at("id"), 0, 0xFFFF);
            if (!n) return fail(n.error());
            std::string payload;
            if (auto* t = e->take("payload")) {
                auto text_value = text(*t, e->at("payload"));
                if (!text_value) return fail(text_value.error());
                payload = *text_value;
            }
            if (auto done = e->finish(); !done) return fail(done.error());
            config.events.emplace_back(static_cast<std::uint16_t>(*n), std::move(payload));
        }
    }
    // The same bound as for fault delays, so a delay in milliseconds can be scaled by a million
    // without overflow.
    const std::int64_t kMaxAfterMs = std::numeric_limits<std::int64_t>::max() / 1'000'000;
    if (auto* x = m->take("replies")) {
        if (!x->is_object()) return fail(fmt::format("{}: expected an object, got {}", m->at("replies"), x->dump()));
        for (const auto& [name, spec] : x->items()) {
            const std::string at = fmt::format("{}.{}", m->at("replies"), name);
            auto opcode = v1_opcode_of(name);
            if (!opcode) return fail(fmt::format("{}: not a v1 command name", at));
            // One answer, or a list of answers taken in turn.
            const bool listed = spec.is_array();
            // An empty list is refused because the last answer of a list repeats, and here there
            // would be none to repeat.
            if (listed && spec.empty()) return fail(fmt::format("{}: expected at least one answer", at));
            std::vector<ControllerConfig::Reply> answers;
            // A bare object counts as one answer. Its own size() must not be used for that:
            // {"payload": "x", "result": 0} has two members and would run the loop twice.
            for (std::size_t i = 0; i < (listed ? spec.size() : 1); ++i) {
                const std::string item_at = listed ? fmt::format("{}[{}]", at, i) : at;
                auto r = Members::of(listed ? spec[i] : spec, item_at);
                if (!r) return fail(r.error());
                ControllerConfig::Reply reply;
                if (auto* p = r->take("payload")) {
                    auto t = text(*p, r->at("payload"));
                    if (!t) return fail(t.error());
                    reply.payload = *t;
                }
                if (auto* p = r->take("result")) {
                    auto n = integer(*p, r->at("result"), 0, 255);
                    if (!n) return fail(n.error());
                    reply.result = static_cast<std::uint8_t>(*n);
                }
                if (auto* p = r->take("frames")) {
                    // At least one frame is required, and the upper bound is 65535.
                    auto n = integer(*p, r->at("frames"), 1, 0xFFFF);
                    if (!n) return fail(n.error());
                    reply.frames = static_cast<std::uint32_t>(*n);
                }
                if (auto* p = r->take("afterMs")) {
                    auto n = integer(*p, r->at("afterMs"), 0, kMaxAfterMs);
                    if (!n) return fail(n.error());
                    reply.after_ms = static_cast<std::uint64_t>(*n);
                }
                if (auto done = r->finish(); !done) return fail(done.error());
                answers.push_back(std::move(reply));
            }
            config.replies[*opcode] = std::move(answers);
        }
    }
    if (auto* x = m->take("after")) {
        if (!x->is_object()) return fail(fmt::format("{}: expected an object, got {}", m->at("after"), x->dump()));
        for (const auto& [name, spec] : x->items()) {
            const std::string at = fmt::format("{}.{}", m->at("after"), name);
            auto opcode = v1_opcode_of(name);
            if (!opcode) return fail(fmt::format("{}: not a v1 command name", at));
            // Unlike "replies", a single object is not accepted here; one event still needs a list
            // around it. An empty list is allowed and adds no events.
            if (!spec.is_array()) return fail(fmt::format("{}: expected an array, got {}", at, spec.dump()));
            std::vector<ControllerConfig::AfterEvent> events;
            for (std::size_t i = 0; i < spec.size(); ++i) {
                auto e = Members::of(spec[i], fmt::format("{}[{}]", at, i));
                if (!e) return fail(e.error());
                ControllerConfig::AfterEvent event;
                const Value* id = e->take("event");
                if (!id) return fail(fmt::format("{}: the member \"event\" is required", e->path()));
                auto n = integer(*id, e->at("event"), 0, 0xFFFF);
                if (!n) return fail(n.error());
                event.id = static_cast<std::uint16_t>(*n);
                if (auto* p = e->take("payload")) {
                    auto t = text(*p, e->at("payload"));
                    if (!t) return fail(t.error());
                    event.payload = *t;
                }
                if (auto* p = e->take("afterMs")) {
                    auto ms = integer(*p, e->at("afterMs"), 0, kMaxAfterMs);
                    if (!ms) return fail(ms.error());
                    event.after_ms = static_cast<std::uint64_t>(*ms);
                }
                if (auto done = e->finish(); !done) return fail(done.error());
                events.push_back(std::move(event));
            }
            config.after[*opcode] = std::move(events);
        }
    }
    if (auto* x = m->take("upload")) {
        auto u = Members::of(*x, m->at("upload"));
        if (!u) return fail(u.error());
        ControllerConfig::UploadFault fault;
        // Records that "failAtChunk" was given. The number alone cannot show it, because 0 is a
        // valid chunk, the first one.
        bool v1_fault = false;
        if (auto* p = u->take("order")) {
            auto t = text(*p, u->at("order"));
            // The test for a missing string comes first so that *t is not read from a failed
            // result; a value of the wrong type and an unknown word share one message.
            if (!t || (*t != "okThenData" && *t != "dataThenOk"))
                return fail(
                    fmt::format("{}: expected \"okThenData\" or \"dataThenOk\", got {}", u->at("order"), p->dump()));
            config.text_upload.data_first = *t == "dataThenOk";
        }
        // Lines count from 1, so 0 is refused. The fields are optionals, and a member that is
        // absent leaves its field empty, which means no such line.
        for (auto [key, field] : {std::pair{"errorAtLine", &config.text_upload.error_at_line},
                                  std::pair{"silentAtLine", &config.text_upload.silent_at_line}}) {
            if (auto* p = u->take(key)) {
                auto n = integer(*p, u->at(key), 1, std::numeric_limits<std::uint32_t>::max());
                if (!n) return fail(n.error());
                *field = static_cast<std::uint32_t>(*n);
            }
        }
        if (auto* p = u->take("failAtChunk")) {
            v1_fault = true;
            auto n = integer(*p, u->at("failAtChunk"), 0, std::numeric_limits<std::uint32_t>::max());
            if (!n) return fail(n.error());
            fault.fail_at_chunk = static_cast<std::uint32_t>(*n);
        }
        if (auto* p = u->take("result")) {
            auto n = integer(*p, u->at("result"), 0, 255);
            if (!n) return fail(n.error());
            fault.result = static_cast<std::uint8_t>(*n);
        }
        if (auto done = u->finish(); !done) return fail(done.error());
        // The fault is stored after finish() has checked the members, and only when a chunk was
        // named, so an "upload" object that sets just the text options leaves v1 uploads
        // undisturbed.
        if (v1_fault) config.upload_fault = fault;
    }
    if (auto* x = m->take("legacy")) {
        if (!x->is_object()) return fail(fmt::format("{}: expected an object, got {}", m->at("legacy"), x->dump()));
        for (const auto& [name, steps] : x->items()) {
            const std::string at = fmt::format("{}.{}", m->at("legacy"), name);
            if (!steps.is_array()) return fail(fmt::format("{}: expected an array of steps, got {}", at, steps.dump()));
            std::vector<ControllerConfig::LegacyStep> script;
            for (std::size_t i = 0; i < steps.size(); ++i) {
                auto st = Members::of(steps[i], fmt::format("{}[{}]", at, i));
                if (!st) return fail(st.error());
                ControllerConfig::LegacyStep step;
                // Counts how many of the three value members a step has. Each one found overwrites
                // step, so the count has to be checked before the step is kept.
                int given = 0;
                // Each row gives the member's name, whether it is a status line, and whether its
                // text is hexadecimal. "dataHex" is there for data that JSON text cannot carry,
                // such as arbitrary bytes.
                for (auto [key, is_status, hex] : {std::tuple{"data", false, false}, std::tuple{"dataHex", false, true},
                                                   std::tuple{"status", true, false}}) {
                    if (auto* v = st->take(key)) {
                        ++given;
                        step.status = is_status;
                        if (hex) {
                            auto b = hex_bytes(*v, st->at(key));
                            if (!b) return fail(b.error());
                            step.value = *b;
                        } else {
                            auto t = text(*v, st->at(key));
                            if (!t) return fail(t.error());
                            step.value = core::Bytes(t->begin(), t->end());
                        }
                    }
                }
                if (given != 1)
                    return fail(
                        fmt::format("{}: a step has exactly one of \"data\", \"dataHex\", \"status\"", st->path()));
                if (auto* v = st->take("early")) {
                    auto b = boolean(*v, st->at("early"));
                    if (!b) return fail(b.error());
                    step.early = *b;
                }
                if (auto done = st->finish(); !done) return fail(done.error());
                script.push_back(std::move(step));
            }
            config.legacy[name] = std::move(script);
        }
    }
    if (auto* x = m->take("errorFrom")) {
        if (!x->is_object()) return fail(fmt::format("{}: expected an object, got {}", m->at("errorFrom"), x->dump()));
        for (const auto& [name, from] : x->items()) {
            // The keys are free command names, so a name is not checked here. Counting starts at
            // 1: with 3, the first two lines are answered as usual and the third is the first to
            // get the error.
            auto n = integer(from, fmt::format("{}.{}", m->at("errorFrom"), name), 1,
                             std::numeric_limits<std::uint32_t>::max());
            if (!n) return fail(n.error());
            config.error_from[name] = static_cast<std::size_t>(*n);
        }
    }
    if (auto* x = m->take("commandProperties")) {
        auto n = integer(*x, m->at("commandProperties"), 0, 255);
        if (!n) return fail(n.error());
        // Replaces the whole property byte of the legacy command characteristic instead of adding
        // bits. It has no effect when the layout lacks that characteristic or "omit" has removed
        // it.
        for (auto& service : spec.gatt)
            for (auto& c : service.characteristics)
                if (c.uuid == gatt::kLegacyCommand) c.properties = static_cast<std::uint8_t>(*n);
    }
    if (auto* x = m->take("files")) {
        if (!x->is_object()) return fail(fmt::format("{}: expected an object, got {}", m->at("files"), x->dump()));
        for (const auto& [key, content] : x->items()) {
            const std::string at = fmt::format("{}.{}", m->at("files"), key);
            // The storage part is put in lower case but the path is kept as written, so it needs
            // its leading slash: "SPIFFS:/show.json" is what a GET_SHOW without a filename finds.
            // "SD:/a" and "sd:/a" are one key, and the one read later replaces the other.
            const auto file = file_key(key);
            if (!file) return fail(fmt::format("{}: the key is not \"storage:path\"", at));
            auto t = text(content, at);
            if (!t) return fail(t.error());
            config.files[*file] = core::Bytes(t->begin(), t->end());
        }
    }
    if (auto* x = m->take("unanswered")) {
        if (!x->is_array()) return fail(fmt::format("{}: expected an array, got {}", m->at("unanswered"), x->dump()));
        for (std::size_t i = 0; i < x->size(); ++i) {
            const std::string at = fmt::format("{}[{}]", m->at("unanswered"), i);
            auto t = text((*x)[i], at);
            if (!t) return fail(t.error());
            // A name without a v1 opcode is not an error, because it can still be a legacy text
            // command. The name goes into one set, and its opcode, if there is one, into the
            // other.
            if (auto opcode = v1_opcode_of(*t)) config.unanswered_opcodes.insert(*opcode);
            config.unanswered.insert(*t);
        }
    }
    if (auto* x = m->take("buildInfo")) {
        if (!x->is_object()) return fail(fmt::format("{}: expected an object, got {}", m->at("buildInfo"), x->dump()));
        // The whole record is replaced, not merged: a "buildInfo" with just a version drops the
        // default build and channel.
        config.records.build_info = *x;
    }
    // When this is absent, output_faults stays null, and the output fault commands then act as
    // though the device had no such report.
    if (auto* x = m->take("outputFaults")) {
        if (!x->is_object())
            return fail(fmt::format("{}: expected an object, got {}", m->at("outputFaults"), x->dump()));
        config.records.output_faults = *x;
    }
    if (auto* x = m->take("enrolledKeys")) {
        if (!x->is_array()) return fail(fmt::format("{}: expected an array, got {}", m->at("enrolledKeys"), x->dump()));
        for (std::size_t i = 0; i < x->size(); ++i) {
            const std::string at = fmt::format("{}[{}]", m->at("enrolledKeys"), i);
            auto b = hex_bytes((*x)[i], at);
            // The size is checked before the span below is made, as that span reads exactly 32
            // bytes. The error gives the position but not the value, which is key material.
            if (!b || b->size() != 32) return fail(fmt::format("{}: expected 64 hexadecimal digits", at));
            config.enrolled_keys.emplace_back(std::span<const std::uint8_t, 32>(b->data(), 32));
            // Wipes the decoded bytes. This has to follow emplace_back, because the span passed
            // there points into the same buffer.
            crypto::cleanse(*b);
        }
    }
    if (auto* x = m->take("faults")) {
        auto faults = parse_faults(*x, m->at("faults"), false);
        if (!faults) return fail(faults.error());
        spec.faults = std::move(*faults);
    }
    // Comes after every take() above; a member added to this function must be read before this
    // line or it will be rejected as unknown.
    if (auto done = m->finish(); !done) return fail(done.error());
    return out;
}

}  // namespace

// Parses everything first and creates the radio and controllers last. An empty object is a valid
// fleet: the adapter is present and there are no peripherals.
Outcome<Fleet> Fleet::from_value(const Value& value) {
    auto m = Members::of(value, "");
    if (!m) return fail(m.error());
    bool adapter = true;
    if (auto* x = m->take("adapter")) {
        auto b = boolean(*x, m->at("adapter"));
        if (!b) return fail(b.error());
        adapter = *b;
    }
    std::vector<Parsed> parsed;
    if (auto* x = m->take("peripherals")) {
        if (!x->is_array()) return fail(fmt::format("{}: expected an array, got {}", m->at("peripherals"), x->dump()));
        std::set<std::string, std::less<>> ids;
        for (std::size_t i = 0; i < x->size(); ++i) {
            const std::string at = fmt::format("peripherals[{}]", i);
            auto p = parse_peripheral((*x)[i], at);
            if (!p) return fail(p.error());
            // insert() reports false for an id already in the set. Ids must differ because
            // device() returns the first match, and a second device with the same id could not be
            // reached.
            if (!ids.insert(p->spec.id).second)
                return fail(fmt::format("{}: the id {} is taken already", at, p->spec.id));
            parsed.push_back(std::move(*p));
        }
    }
    std::vector<Fault> faults;
    if (auto* x = m->take("faults")) {
        // The flag true asks for adapter operations, so a peripheral operation such as a write is
        // refused at this level.
        auto f = parse_faults(*x, "faults", true);
        if (!f) return fail(f.error());
        faults = std::move(*f);
    }
    if (auto done = m->finish(); !done) return fail(done.error());

    std::vector<ble::sim::PeripheralSpec> specs;
    // The specs keep the order of parsed, which is what lets index i below pick both the radio's
    // peripheral and the config that belongs to it.
    for (const auto& p : parsed) specs.push_back(p.spec);
    Fleet fleet;
    fleet.radio_ = std::make_shared<ble::sim::SimRadio>(adapter, std::move(specs), std::move(faults));
    for (std::size_t i = 0; i < parsed.size(); ++i) {
        auto peripheral = fleet.radio_->peripheral(i);
        // The config is moved out, so parsed[i].config must not be read afterwards. The controller
        // takes the peripheral as a weak pointer and therefore does not keep it alive.
        auto controller = std::make_shared<Controller>(std::move(parsed[i].config), peripheral);
        peripheral->attach_firmware(controller);
        fleet.devices_.push_back(Device{peripheral, controller});
    }
    return fleet;
}

Outcome<Fleet> Fleet::from_json(std::string_view text) {
    auto value = core::parse_json(text);
    // Syntax errors are caught here with one general message; wrong members and values are
    // reported by from_value with their path.
    if (!value) return fail("fleet: not a JSON text");
    return from_value(*value);
}

Outcome<Fleet> Fleet::load(const std::filesystem::path& file) {
    // Binary mode keeps the bytes as they are in the file, without newline translation on Windows.
    std::ifstream in(file, std::ios::binary);
    if (!in) return fail(fmt::format("cannot read the fleet file {}", file.string()));
    std::ostringstream text;
    text << in.rdbuf();
    auto fleet = from_json(text.str());
    // Puts the file name in front of the parse error, so the message shows both the file and the
    // place in it.
    if (!fleet) return fail(fmt::format("{}: {}", file.string(), fleet.error()));
    return fleet;
}

// Compares ids exactly, so the id must be in upper case as in the description. For an unknown id
// the result is a default Device, which the caller has to check for before using its peripheral or
// controller.
Device Fleet::device(std::string_view id) const {
    for (const auto& d : devices_)
        if (d.peripheral->id() == id) return d;
    return {};
}

}  // namespace qorvi::sim
