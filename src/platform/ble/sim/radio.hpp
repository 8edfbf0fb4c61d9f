#pragma once
// The simulated radio: an in-process Central with zero or one adapter and a
// fixed set of peripherals, for the tests and the harness. It behaves as a
// real adapter does where the back end can tell:
//
// - a scan sees the peripherals that advertise a service of its filter (all
//   of them with an empty filter) at once; the adapter then lists every
//   peripheral a scan has seen, in the order they were given, for good;
// - discovery, reads, writes, subscriptions and notification streams need
//   the link; a write must use a write type the characteristic's properties
//   permit, a read needs the read bit, a subscription the notify or indicate
//   bit; the device notifies only on characteristics the back end subscribed
//   to on the current link;
// - a disconnect ends every stream, drops the subscriptions, and fails the
//   calls still held on the link (a pending connect is cancelled by it).
//
// What a peripheral answers to reads and writes is its Firmware's business
// (the simulated controller of tests/sim). Every call is logged, faults are
// injected per call (faults.hpp), and every wait runs on the back end's clock.

#include "platform/ble/central.hpp"
#include "platform/ble/mailbox.hpp"
#include "platform/ble/sim/call_log.hpp"
#include "platform/ble/sim/faults.hpp"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace qorvi::ble::sim {

/// The radio's own error texts.
inline constexpr std::string_view kNotConnected = "the peripheral is not connected";
inline constexpr std::string_view kConnectCancelled = "the connection attempt was cancelled";
inline constexpr std::string_view kLinkLost = "the peripheral disconnected";
inline constexpr std::string_view kNoRssi = "no signal strength recorded for the peripheral";
inline constexpr std::string_view kOutOfRange = "the peripheral is out of range";

/// The device behind a peripheral's GATT table.
class Firmware {
public:
    virtual ~Firmware() = default;
    /// The value a read of the characteristic answers, or the error text.
    virtual core::Outcome<Bytes> on_read(const Uuid& characteristic) = 0;
    /// A write the device has received; answers the notifications it sends
    /// back, in order.
    virtual std::vector<Notification> on_write(const Uuid& characteristic, std::span<const std::uint8_t> value,
                                               WriteType type) = 0;
    /// The link has gone down: what the device keeps per connection goes.
    virtual void on_link_down() {}

    /// Answers the device sends some clock time after a write. With `make`,
    /// they are made when they are due instead (a device that seals each frame
    /// as it sends it, behind whatever it answered meanwhile).
    struct Later {
        std::uint64_t delay_ms = 0;
        std::vector<Notification> notifications;
        std::function<std::vector<Notification>()> make;
    };
    /// Taken right after on_write: what that write's answer sends later.
    virtual std::vector<Later> take_later() { return {}; }
};

/// A peripheral as the radio holds it.
struct PeripheralSpec {
    std::string id{};
    std::optional<std::string> local_name{};
    std::optional<std::string> advertisement_name{};
    std::optional<std::int16_t> rssi{};
    std::vector<Uuid> advertised{};
    std::map<Uuid, Bytes> service_data{};
    /// What a service discovery finds.
    std::vector<Service> gatt{};
    /// Linked to this computer from the start.
    bool connected = false;
    std::vector<Fault> faults{};
};

class SimPeripheral final : public Peripheral, public std::enable_shared_from_this<SimPeripheral> {
public:
    explicit SimPeripheral(PeripheralSpec spec);

    // ---- the central interface ----
    std::string id() const override { return spec_.id; }
    Async<std::optional<PeripheralProperties>> properties() override;
    Async<bool> is_connected() override;
    Async<void> connect() override;
    Async<void> disconnect() override;
    Async<void> discover_services() override;
    std::vector<Service> services() const override;
    std::vector<Characteristic> characteristics() const override;
    Async<Bytes> read(const Characteristic& characteristic) override;
    Async<void> write(const Characteristic& characteristic, std::span<const std::uint8_t> value,
                      WriteType type) override;
    Async<void> subscribe(const Characteristic& characteristic) override;
    Async<NotificationStream> notifications() override;
    Async<std::int16_t> read_rssi() override;

    // ---- the test's and the device's side ----
    void attach_firmware(std::shared_ptr<Firmware> firmware);
    std::vector<Call> log() const { return log_.entries(); }
    /// The device notes something in the log.
    void note(std::string text) { log_.add(sim::note(std::move(text))); }
    /// The device notifies on its own (an event); dropped unless the back end
    /// subscribed to the characteristic on the current link.
    void notify(const Uuid& characteristic, Bytes value);
    /// The device takes a new local name (its advertisements carry it from now on).
    void rename(std::string name);
    /// The device ends the link (switched off, out of range, rebooted).
    void drop_link();
    /// The device leaves the radio's reach (its link ends; a connect fails
    /// with kOutOfRange) or comes back into it.
    void set_in_range(bool in_range);
    void add_fault(Fault fault) { faults_.add(std::move(fault)); }
    bool linked() const;
    /// The advertisement view a scan filter matches.
    const PeripheralSpec& spec() const { return spec_; }

private:
    /// How a call relates to the link: not at all (properties, signal
    /// strength), a connect (a disconnect cancels it), or a call that needs
    /// the link and fails when it goes down while the call is held.
    enum class Scope { Off, Connecting, Link };
    struct Entered {
        std::optional<std::string> error;
        std::optional<Fault> fault;
    };
    /// Logs the call, checks the link its scope needs, and holds the call for
    /// its fault; the error text is the one the call fails with.
    asio::awaitable<Entered> enter(Call call, std::optional<Uuid> characteristic, Scope scope);
    static asio::awaitable<void> deliver_later(std::weak_ptr<SimPeripheral> self, Firmware::Later later,
                                               std::uint64_t link, core::Clock::time_point when);
    /// The characteristic of the table the back end addresses, or the error
    /// text (also when the link is down).
    core::Outcome<Characteristic> addressed(const Characteristic& wanted) const;
    void deliver(std::vector<Notification> notifications, std::uint64_t link);
    void link_down_locked();
    /// Takes the link down; answers the firmware to tell when there was a link.
    std::shared_ptr<Firmware> take_link_down();

    const PeripheralSpec spec_;
    FaultSet faults_;
    CallLog log_;

    mutable std::mutex m_;
    bool connected_ = false;
    bool in_range_ = true;
    /// Counts the links; a late answer of an earlier link is dropped.
    std::uint64_t link_ = 0;
    std::optional<std::int16_t> rssi_;
    std::optional<std::string> local_name_;
    std::vector<Service> discovered_;
    std::set<Uuid> subscribed_;
    std::vector<NotificationFeed> feeds_;
    /// The number of the last notification delivered (for the whole life of the peripheral).
    std::uint64_t notification_count_ = 0;
    std::vector<std::weak_ptr<Mailbox<int>>> held_;
    std::shared_ptr<Firmware> firmware_;
};

class SimRadio;

/// A handle to the radio's one adapter; every handle drives the same one.
class SimAdapter final : public Adapter {
public:
    explicit SimAdapter(std::shared_ptr<SimRadio> radio) : radio_(std::move(radio)) {}
    Async<void> start_scan(ScanFilter filter) override;
    Async<void> stop_scan() override;
    Async<std::vector<PeripheralHandle>> peripherals() override;

private:
    std::shared_ptr<SimRadio> radio_;
};

/// Made with std::make_shared: its adapter handles share it.
class SimRadio final : public Central, public std::enable_shared_from_this<SimRadio> {
public:
    /// A radio with one adapter (none when `has_adapter` is false) and these
    /// peripherals, in the adapter's order. `faults` apply to the adapter's
    /// own operations (adapters, startScan, stopScan, peripherals).
    SimRadio(bool has_adapter, std::vector<PeripheralSpec> peripherals, std::vector<Fault> faults = {});

    Async<std::vector<AdapterHandle>> adapters() override;

    /// The adapter-level calls (adapters, scans, peripheral lists).
    std::vector<Call> log() const { return log_.entries(); }
    std::size_t size() const { return peripherals_.size(); }
    std::shared_ptr<SimPeripheral> peripheral(std::size_t index) const { return peripherals_.at(index); }
    /// The peripheral with that id, or null.
    std::shared_ptr<SimPeripheral> peripheral(std::string_view id) const;
    bool scanning() const;
    void add_fault(Fault fault) { faults_.add(std::move(fault)); }

private:
    friend class SimAdapter;
    asio::awaitable<std::optional<std::string>> enter(Call call);

    const bool has_adapter_;
    const std::vector<std::shared_ptr<SimPeripheral>> peripherals_;
    FaultSet faults_;
    CallLog log_;

    mutable std::mutex m_;
    bool scanning_ = false;
    std::vector<bool> seen_;
};

/// The services of a GATT table in the order discovery reports them.
std::vector<Service> sorted_services(std::vector<Service> services);

}  // namespace qorvi::ble::sim
