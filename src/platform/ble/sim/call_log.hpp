#pragma once
// What the simulated radio saw: one entry per call the back end made on it,
// in the order of the calls, and the notes of the simulated device. Tests
// assert on it:
//
//   EXPECT_THAT(peripheral->log(), Contains(sim::write(kAuth, frame, WriteType::WithResponse)));
//
// An entry records what was asked, not how it ended.

#include "core/text.hpp"
#include "platform/ble/central.hpp"

#include <cstdint>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace qorvi::ble::sim {

/// The operations of the central interface, by name.
enum class Op {
    Adapters,
    StartScan,
    StopScan,
    Peripherals,
    Properties,
    IsConnected,
    Connect,
    Disconnect,
    DiscoverServices,
    Read,
    Write,
    Subscribe,
    Notifications,
    ReadRssi,
};

/// The name of an operation in fleet files and printed entries: "startScan".
std::string_view op_name(Op op);
std::optional<Op> op_from_name(std::string_view name);

struct Call {
    enum class Kind {
        /// The back end called an operation.
        Call,
        /// The device sent a notification.
        Notify,
        /// The device noted something of its own ("DeviceMgmt reset").
        Note,
    };
    Kind kind = Kind::Call;
    Op op = Op::Adapters;
    /// Read, Write, Subscribe, Notify: the characteristic.
    std::optional<Uuid> characteristic;
    /// Write: the value written. Notify: the value sent.
    Bytes bytes;
    /// Write: how it was written.
    std::optional<WriteType> write_type;
    /// StartScan: the filter.
    std::optional<ScanFilter> filter;
    /// Note: the device's text.
    std::string note;

    bool operator==(const Call&) const = default;
};

/// Renders an entry for test output: Write(6e4f…0b0a, 0101a00020…, with-response).
std::string describe(const Call& call);
inline std::ostream& operator<<(std::ostream& os, const Call& call) { return os << describe(call); }

// ---- entries as tests expect them ----
Call call(Op op);
inline Call adapters() { return call(Op::Adapters); }
Call start_scan(ScanFilter filter);
inline Call stop_scan() { return call(Op::StopScan); }
inline Call connect() { return call(Op::Connect); }
inline Call disconnect() { return call(Op::Disconnect); }
inline Call discover_services() { return call(Op::DiscoverServices); }
inline Call open_notifications() { return call(Op::Notifications); }
Call read(Uuid characteristic);
Call write(Uuid characteristic, Bytes value, WriteType type);
Call subscribe(Uuid characteristic);
Call notify(Uuid characteristic, Bytes value);
Call note(std::string text);

/// The entries so far, safe to add to from any thread.
class CallLog {
public:
    void add(Call call) {
        std::lock_guard lock(m_);
        entries_.push_back(std::move(call));
    }
    std::vector<Call> entries() const {
        std::lock_guard lock(m_);
        return entries_;
    }

private:
    mutable std::mutex m_;
    std::vector<Call> entries_;
};

/// The values written to `characteristic`, in order.
std::vector<Bytes> writes_to(const std::vector<Call>& log, const Uuid& characteristic);
/// How many entries are calls of `op`.
std::size_t count_calls(const std::vector<Call>& log, Op op);

}  // namespace qorvi::ble::sim
