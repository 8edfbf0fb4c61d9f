#pragma once
// Faults the simulated radio injects into the calls of the back end. A fault
// names one operation (and, for reads, writes and subscriptions, optionally
// one characteristic); it lets `skip` matching calls through, then applies to
// the next `times` of them (to every one after the skipped when `times` is
// absent). Applying means, in this order: hold the call (a delay on the clock,
// or a hang that only a disconnect or the caller's cancellation ends), then
// fail it with `error`, or else let it run with its reply altered.

#include "core/text.hpp"
#include "platform/ble/sim/call_log.hpp"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qorvi::ble::sim {

struct Fault {
    Op op = Op::Connect;
    /// Read, Write, Subscribe: only calls on this characteristic.
    std::optional<Uuid> characteristic;
    std::uint32_t skip = 0;
    std::optional<std::uint32_t> times;

    /// The call fails with this text.
    std::optional<std::string> error;
    /// The call does not complete until the peripheral disconnects (then it
    /// fails) or the caller gives up on it.
    bool hang = false;
    /// The call completes this many milliseconds of clock time later.
    std::uint64_t delay_ms = 0;
    /// Properties: the library holds none for the peripheral.
    bool absent = false;

    /// Write: what becomes of the notifications the device sends in answer.
    enum class Reply {
        AsIs,
        /// The device stays silent.
        None,
        /// The last byte of each answer is flipped (x ^ 0x01).
        Tamper,
        /// One notification on the written characteristic with `reply_bytes`
        /// takes the place of the device's answers.
        Replace,
    };
    Reply reply = Reply::AsIs;
    Bytes reply_bytes;
    /// Write: the answers come this many milliseconds after the write.
    std::uint64_t reply_delay_ms = 0;
};

/// The faults of one peripheral or of the adapter, with their counts.
class FaultSet {
public:
    void add(Fault fault) {
        std::lock_guard lock(m_);
        entries_.push_back({std::move(fault), 0});
    }

    /// Counts the call against every fault that matches it and answers the
    /// first of them that applies to it.
    std::optional<Fault> take(Op op, const std::optional<Uuid>& characteristic) {
        std::lock_guard lock(m_);
        std::optional<Fault> applied;
        for (auto& entry : entries_) {
            const Fault& f = entry.fault;
            if (f.op != op) continue;
            if (f.characteristic && f.characteristic != characteristic) continue;
            const std::uint64_t n = ++entry.seen;
            const bool active = n > f.skip && (!f.times || n <= std::uint64_t{f.skip} + *f.times);
            if (active && !applied) applied = f;
        }
        return applied;
    }

private:
    struct Entry {
        Fault fault;
        std::uint64_t seen = 0;
    };
    std::mutex m_;
    std::vector<Entry> entries_;
};

}  // namespace qorvi::ble::sim
