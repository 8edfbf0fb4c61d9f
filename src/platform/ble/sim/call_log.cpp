/*
 * Translates operations to and from their names, builds log entries, renders them as text and
 * searches finished logs. The builders set just the fields that belong to an entry and leave the
 * rest at their defaults, because Call's equality compares every field and a test's expected entry
 * must match a logged one exactly.
 */
#include "platform/ble/sim/call_log.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

namespace qorvi::ble::sim {

namespace {

// Serves both directions of the lookup. A new Op needs a row here and a higher count; without its
// row the code still compiles, and op_name() answers "unknown" for it.
constexpr std::array<std::pair<Op, std::string_view>, 14> kOpNames{{
    {Op::Adapters, "adapters"},
    {Op::StartScan, "startScan"},
    {Op::StopScan, "stopScan"},
    {Op::Peripherals, "peripherals"},
    {Op::Properties, "properties"},
    {Op::IsConnected, "isConnected"},
    {Op::Connect, "connect"},
    {Op::Disconnect, "disconnect"},
    {Op::DiscoverServices, "discoverServices"},
    {Op::Read, "read"},
    {Op::Write, "write"},
    {Op::Subscribe, "subscribe"},
    {Op::Notifications, "notifications"},
    {Op::ReadRssi, "readRssi"},
}};

}  // namespace

std::string_view op_name(Op op) {
    for (const auto& [o, name] : kOpNames)
        if (o == op) return name;
    return "unknown";
}

std::optional<Op> op_from_name(std::string_view name) {
    for (const auto& [o, n] : kOpNames)
        if (n == name) return o;
    return std::nullopt;
}

std::string describe(const Call& call) {
    switch (call.kind) {
        case Call::Kind::Note:
            return fmt::format("Note({})", core::debug_str(call.note));
        case Call::Kind::Notify:
            return fmt::format("Notify({}, {})", call.characteristic ? call.characteristic->text() : "?",
                               core::hex(call.bytes));
        case Call::Kind::Call:
            break;
    }
    std::string out(op_name(call.op));
    std::vector<std::string> parts;
    // The arguments come out in a fixed order and those not set are left out, so a call with none
    // prints as "stopScan()".
    if (call.characteristic) parts.push_back(call.characteristic->text());
    if (call.op == Op::Write) parts.push_back(core::hex(call.bytes));
    if (call.write_type) parts.emplace_back(write_type_word(*call.write_type));
    // A filter without services still prints its brackets, as "startScan([])".
    if (call.filter) {
        std::vector<std::string> uuids;
        for (const auto& u : call.filter->services) uuids.push_back(u.text());
        parts.push_back(fmt::format("[{}]", fmt::join(uuids, ", ")));
    }
    return fmt::format("{}({})", out, fmt::join(parts, ", "));
}

// The initialisers are positional and must follow the order of the fields in Call.
Call call(Op op) { return Call{Call::Kind::Call, op, std::nullopt, {}, std::nullopt, std::nullopt, {}}; }

Call start_scan(ScanFilter filter) {
    Call c = call(Op::StartScan);
    c.filter = std::move(filter);
    return c;
}

Call read(Uuid characteristic) {
    Call c = call(Op::Read);
    c.characteristic = characteristic;
    return c;
}

Call write(Uuid characteristic, Bytes value, WriteType type) {
    Call c = call(Op::Write);
    c.characteristic = characteristic;
    c.bytes = std::move(value);
    c.write_type = type;
    return c;
}

Call subscribe(Uuid characteristic) {
    Call c = call(Op::Subscribe);
    c.characteristic = characteristic;
    return c;
}

Call notify(Uuid characteristic, Bytes value) {
    Call c;
    c.kind = Call::Kind::Notify;
    c.characteristic = characteristic;
    c.bytes = std::move(value);
    return c;
}

Call note(std::string text) {
    Call c;
    c.kind = Call::Kind::Note;
    c.note = std::move(text);
    return c;
}

// The kind is checked because a Notify entry can carry the same characteristic, with bytes the
// device sent.
std::vector<Bytes> writes_to(const std::vector<Call>& log, const Uuid& characteristic) {
    std::vector<Bytes> out;
    for (const auto& c : log)
        if (c.kind == Call::Kind::Call && c.op == Op::Write && c.characteristic == characteristic)
            out.push_back(c.bytes);
    return out;
}

// Notes and notifications keep the default op, Op::Adapters, so without the check of the kind a
// count of Adapters would include them.
std::size_t count_calls(const std::vector<Call>& log, Op op) {
    std::size_t n = 0;
    for (const auto& c : log)
        if (c.kind == Call::Kind::Call && c.op == op) ++n;
    return n;
}

}  // namespace qorvi::ble::sim
