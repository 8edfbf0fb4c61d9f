/*
 * Simulates a BLE adapter and its peripherals in memory. An asynchronous operation builds its log
 * entry and passes it to enter(), which picks a fault, logs the call, holds it if need be and
 * answers an error or lets it go on to its own checks. Writes reach the attached firmware, whose
 * answers go through deliver() to the open notification streams. A link number ties those answers
 * to the connection they belong to. The mutexes guard the changing state and are not held across a
 * wait or a call into the firmware.
 */
#include "platform/ble/sim/radio.hpp"

#include "core/compiler.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace qorvi::ble::sim {

namespace {

using core::fail;

/// When a call held for `fault` is let go: nothing for a hang (only the link
/// going down or the caller's cancellation ends it), else its delay from now.
/// Fixed before the call is logged, so that a test that sees the call in the
/// log may move the clock at once.
struct Hold {
    // Needed beside `until`, because an empty `until` alone could mean either no hold or a hang.
    bool held = false;
    std::optional<core::Clock::time_point> until;
};

// A hang wins over a delay set on the same fault. A fault with neither, such as a plain error or
// an altered reply, does not hold the call.
Hold hold_for(const std::optional<Fault>& fault) {
    if (!fault || (!fault->hang && fault->delay_ms == 0)) return {};
    if (fault->hang) return {true, std::nullopt};
    return {true, core::deadline_after(fault->delay_ms)};
}

/// Holds the call; answers whether a close of `box` (the link went down)
/// ended the hold.
asio::awaitable<bool> hold(Hold h, std::shared_ptr<Mailbox<int>> box) {
    if (!h.held) co_return false;
    // The box is used as a sleep that can be cut short: link_down_locked() closes it, and
    // otherwise the wait ends at the deadline, if there is one.
    auto mail = co_await box->receive(h.until);
    co_return mail.status == Mailbox<int>::Status::Closed;
}

// An empty filter matches every peripheral; otherwise one service in common is enough.
bool advertises_any(const PeripheralSpec& spec, const ScanFilter& filter) {
    if (filter.services.empty()) return true;
    return std::ranges::any_of(filter.services,
                               [&](const Uuid& u) { return std::ranges::count(spec.advertised, u) > 0; });
}

std::vector<std::shared_ptr<SimPeripheral>> make_peripherals(std::vector<PeripheralSpec> specs) {
    std::vector<std::shared_ptr<SimPeripheral>> out;
    out.reserve(specs.size());
    for (auto& spec : specs) out.push_back(std::make_shared<SimPeripheral>(std::move(spec)));
    return out;
}

}  // namespace

std::vector<Service> sorted_services(std::vector<Service> services) {
    std::ranges::stable_sort(services, {}, &Service::uuid);
    return services;
}

// ---- peripheral ----

SimPeripheral::SimPeripheral(PeripheralSpec spec) : spec_(std::move(spec)) {
    connected_ = spec_.connected;
    // Links are numbered from 1. A peripheral that starts connected is on link 1; one that starts
    // unconnected has 0 and gets 1 at its first connect.
    link_ = connected_ ? 1 : 0;
    rssi_ = spec_.rssi;
    local_name_ = spec_.local_name;
    for (const auto& f : spec_.faults) faults_.add(f);
}

void SimPeripheral::attach_firmware(std::shared_ptr<Firmware> firmware) {
    std::lock_guard lock(m_);
    firmware_ = std::move(firmware);
}

bool SimPeripheral::linked() const {
    std::lock_guard lock(m_);
    return connected_;
}

// The scope decides how the link matters. Link needs a connection and fails if it goes down during
// the hold; Connecting needs none, but a link-down still ends its hold; Off ignores the link
// altogether. Callers must look at `error` before they use `fault`, since both can be set.
asio::awaitable<SimPeripheral::Entered> SimPeripheral::enter(Call call, std::optional<Uuid> characteristic,
                                                             Scope scope) {
    Entered out;
    // Counted before the link is checked, so a call that fails as not connected still uses up a
    // count. With skip = 1, a read made while unconnected is the one let through, and the next
    // matching read gets the fault.
    out.fault = faults_.take(call.op, characteristic);
    const Hold h = hold_for(out.fault);
    log_.add(std::move(call));
    auto box = std::make_shared<Mailbox<int>>();
    {
        // The link check and the registration of the box share one lock. A link that goes down is
        // therefore either seen here or finds the box in the list and closes it.
        std::lock_guard lock(m_);
        if (scope == Scope::Link && !connected_) {
            out.error = std::string(kNotConnected);
            co_return out;
        }
        if (scope != Scope::Off) {
            // The list holds weak references; the boxes of finished calls are cleared out here so
            // that it does not grow with every call.
            std::erase_if(held_, [](const auto& w) { return w.expired(); });
            held_.push_back(box);
        }
    }
    if (co_await hold(h, box)) {
        out.error = std::string(scope == Scope::Connecting ? kConnectCancelled : kLinkLost);
        co_return out;
    }
    // Reached when the hold ran its course, so a link lost during the hold is reported instead of
    // the fault's own text.
    if (out.fault && out.fault->error) out.error = *out.fault->error;
    co_return out;
}

Async<std::optional<PeripheralProperties>> SimPeripheral::properties() {
    Call asked = call(Op::Properties);
    auto entered = co_await enter(std::move(asked), std::nullopt, Scope::Off);
    if (entered.error) co_return fail(*entered.error);
    // Success with nothing in it, which a caller can tell from a failed call.
    if (entered.fault && entered.fault->absent) co_return std::optional<PeripheralProperties>{};
    PeripheralProperties props;
    props.advertisement_name = spec_.advertisement_name;
    props.services = spec_.advertised;
    props.service_data = spec_.service_data;
    {
        std::lock_guard lock(m_);
        props.local_name = local_name_;
        props.rssi = rssi_;
    }
    co_return std::optional<PeripheralProperties>(std::move(props));
}

Async<bool> SimPeripheral::is_connected() {
    Call asked = call(Op::IsConnected);
    auto entered = co_await enter(std::move(asked), std::nullopt, Scope::Off);
    if (entered.error) co_return fail(*entered.error);
    co_return linked();
}

Async<void> SimPeripheral::connect() {
    Call asked = call(Op::Connect);
    auto entered = co_await enter(std::move(asked), std::nullopt, Scope::Connecting);
    if (entered.error) co_return fail(*entered.error);
    {
        std::lock_guard lock(m_);
        // Checked after the hold, so what counts is whether the peripheral is in range when a
        // delayed connect completes.
        if (!in_range_) co_return fail(std::string(kOutOfRange));
        // Connecting again while connected succeeds and keeps the link number, so subscriptions,
        // streams and pending answers carry on.
        if (!connected_) {
            connected_ = true;
            ++link_;
        }
    }
    co_return core::Outcome<void>{};
}

// The caller must hold m_. Closing the held boxes wakes the calls waiting in enter(), including a
// connect that has no link yet. discovered_ is kept, so characteristics found earlier can be
// addressed again after a reconnect.
void SimPeripheral::link_down_locked() {
    connected_ = false;
    subscribed_.clear();
    for (const auto& feed : feeds_) feed.end();
    feeds_.clear();
    for (const auto& weak : held_)
        if (auto box = weak.lock()) box->close();
    held_.clear();
}

// Answers the firmware only if there was a link, so that it is told once per lost link. The caller
// tells it after the lock is released, because firmware that calls back into notify() would need
// the same mutex.
std::shared_ptr<Firmware> SimPeripheral::take_link_down() {
    std::lock_guard lock(m_);
    const bool was_linked = connected_;
    link_down_locked();
    return was_linked ? firmware_ : nullptr;
}

Async<void> SimPeripheral::disconnect() {
    Call asked = call(Op::Disconnect);
    // Off lets a disconnect go ahead without a link; it then still ends a held connect.
    auto entered = co_await enter(std::move(asked), std::nullopt, Scope::Off);
    if (entered.error) co_return fail(*entered.error);
    if (auto firmware = take_link_down()) firmware->on_link_down();
    co_return core::Outcome<void>{};
}

void SimPeripheral::rename(std::string name) {
    std::lock_guard lock(m_);
    local_name_ = std::move(name);
}

// The note is made even if there was no link to drop, while the firmware hears of it only if there
// was one.
void SimPeripheral::drop_link() {
    auto firmware = take_link_down();
    note("the device dropped the link");
    if (firmware) firmware->on_link_down();
}

void SimPeripheral::set_in_range(bool in_range) {
    {
        std::lock_guard lock(m_);
        // Setting the same range again does nothing, so it neither adds a note nor drops a link.
        if (in_range_ == in_range) return;
        in_range_ = in_range;
    }
    note(in_range ? "the device came into range" : "the device went out of range");
    // Called after the block above has released the mutex, which drop_link() takes itself. Coming
    // back into range does not restore the link.
    if (!in_range) drop_link();
}

Async<void> SimPeripheral::discover_services() {
    Call asked = call(Op::DiscoverServices);
    auto entered = co_await enter(std::move(asked), std::nullopt, Scope::Link);
    if (entered.error) co_return fail(*entered.error);
    {
        std::lock_guard lock(m_);
        // Checked again because the link can go down between the end of the hold and this lock.
        if (!connected_) co_return fail(std::string(kNotConnected));
        discovered_ = sorted_services(spec_.gatt);
    }
    co_return core::Outcome<void>{};
}

std::vector<Service> SimPeripheral::services() const {
    std::lock_guard lock(m_);
    return discovered_;
}

std::vector<Characteristic> SimPeripheral::characteristics() const {
    std::vector<Characteristic> out;
    {
        std::lock_guard lock(m_);
        for (const auto& service : discovered_)
            for (const auto& c : service.characteristics) out.push_back(c);
    }
    // Orders by characteristic first, so the same characteristic in two services ends up side by
    // side, with the lower service uuid first.
    std::ranges::stable_sort(out, [](const Characteristic& a, const Characteristic& b) {
        return std::tie(a.uuid, a.service_uuid) < std::tie(b.uuid, b.service_uuid);
    });
    return out;
}

// Looks up the pair of service and characteristic and returns the discovered entry, so the
// permission checks of the callers use its properties and not those in the caller's copy.
core::Outcome<Characteristic> SimPeripheral::addressed(const Characteristic& wanted) const {
    std::lock_guard lock(m_);
    if (!connected_) return fail(std::string(kNotConnected));
    for (const auto& service : discovered_) {
        // The search also goes on after a service that matches but lacks the characteristic, since
        // another may have the same uuid.
        if (service.uuid != wanted.service_uuid) continue;
        for (const auto& c : service.characteristics)
            if (c.uuid == wanted.uuid) return c;
    }
    return fail(fmt::format("characteristic {} of service {} has not been discovered", wanted.uuid.text(),
                            wanted.service_uuid.text()));
}

Async<Bytes> SimPeripheral::read(const Characteristic& wanted) {
    // Copied before the first wait, because the coroutine does not keep the object behind a
    // reference parameter alive.
    const Characteristic target = wanted;
    Call asked = sim::read(target.uuid);
    auto entered = co_await enter(std::move(asked), target.uuid, Scope::Link);
    if (entered.error) co_return fail(*entered.error);
    auto found = addressed(target);
    if (!found) co_return fail(found.error());
    if (!(found->properties & property::kRead))
        co_return fail(fmt::format("characteristic {} does not permit reads", target.uuid.text()));
    std::shared_ptr<Firmware> firmware;
    {
        std::lock_guard lock(m_);
        // The copy keeps the firmware alive while it is called outside the lock, even if another
        // is attached meanwhile.
        firmware = firmware_;
    }
    if (!firmware) co_return Bytes{};
    co_return firmware->on_read(target.uuid);
}

// A write passes its checks, runs the firmware, schedules the answers meant for later, applies the
// fault to the immediate ones and delivers them. Undelayed answers are queued before the write
// completes, and an answer that gets dropped does not make the write fail.
QORVI_FRAME_DELETE_WARNING_OFF
Async<void> SimPeripheral::write(const Characteristic& wanted, std::span<const std::uint8_t> value, WriteType type) {
    const Characteristic target = wanted;
    // A span does not own its bytes, so they too are copied before the first wait.
    Bytes bytes(value.begin(), value.end());
    Call asked = sim::write(target.uuid, bytes, type);
    auto entered = co_await enter(std::move(asked), target.uuid, Scope::Link);
    if (entered.error) co_return fail(*entered.error);
    auto found = addressed(target);
    if (!found) co_return fail(found.error());
    const bool with_response = type == WriteType::WithResponse;
    const std::uint8_t needed = with_response ? property::kWrite : property::kWriteWithoutResponse;
    if (!(found->properties & needed)) {
        co_return fail(fmt::format("characteristic {} does not permit writes {}", target.uuid.text(),
                                   with_response ? "with response" : "without response"));
    }

    std::shared_ptr<Firmware> firmware;
    std::uint64_t link = 0;
    {
        std::lock_guard lock(m_);
        firmware = firmware_;
        // Answers are bound to the link they were written on. If link 1 drops and the peripheral
        // reconnects as link 2, an answer still pending from link 1 is dropped by deliver().
        link = link_;
    }
    std::vector<Notification> replies;
    std::vector<Firmware::Later> later;
    if (firmware) {
        replies = firmware->on_write(target.uuid, bytes, type);
        later = firmware->take_later();
    }
    if (!later.empty()) {
        auto executor = co_await asio::this_coro::executor;
        for (auto& l : later) {
            // Fixed here so that the delay counts from the write and not from when the spawned
            // coroutine first runs.
            const auto when = core::deadline_after(l.delay_ms);
            asio::co_spawn(executor, deliver_later(weak_from_this(), std::move(l), link, when), asio::detached);
        }
    }

    std::uint64_t reply_delay_ms = 0;
    // Changes the immediate answers only; those taken as `later` are already scheduled and keep
    // their own content and delay.
    if (entered.fault) {
        const Fault& f = *entered.fault;
        reply_delay_ms = f.reply_delay_ms;
        switch (f.reply) {
            case Fault::Reply::AsIs:
                break;
            case Fault::Reply::None:
                replies.clear();
                break;
            case Fault::Reply::Tamper:
                // An answer ending in 0x10 ends in 0x11 afterwards. Empty answers are skipped, as
                // they have no last byte.
                for (auto& r : replies)
                    if (!r.value.empty()) r.value.back() ^= 0x01;
                break;
            case Fault::Reply::Replace:
                // Sends this one notification even if the firmware answered nothing or none is
                // attached.
                replies = {Notification{target.uuid, f.reply_bytes}};
                break;
        }
    }
    if (reply_delay_ms > 0) {
        auto executor = co_await asio::this_coro::executor;
        const auto when = core::deadline_after(reply_delay_ms);
        asio::co_spawn(executor,
                       deliver_later(weak_from_this(), Firmware::Later{0, std::move(replies), {}}, link, when),
                       asio::detached);
    } else {
        deliver(std::move(replies), link);
    }
    co_return core::Outcome<void>{};
}
QORVI_FRAME_DELETE_WARNING_ON

asio::awaitable<void> SimPeripheral::deliver_later(std::weak_ptr<SimPeripheral> self, Firmware::Later later,
                                                   std::uint64_t link, core::Clock::time_point when) {
    // `make` runs after this sleep, so it builds its notifications from the firmware's state at
    // that time. The peripheral is referenced weakly until then, so a pending answer does not keep
    // it alive.
    co_await core::sleep_until(when);
    auto peripheral = self.lock();
    if (!peripheral) co_return;
    // The firmware that made `make` lives as long as its peripheral.
    peripheral->deliver(later.make ? later.make() : std::move(later.notifications), link);
}

void SimPeripheral::deliver(std::vector<Notification> notifications, std::uint64_t link) {
    for (auto& n : notifications) {
        // Taken anew for each notification, so a link that drops partway through the list stops
        // the rest.
        std::lock_guard lock(m_);
        if (!connected_ || link_ != link) {
            log_.add(sim::note(fmt::format("notification on {} dropped: the link is down", n.uuid.text())));
            continue;
        }
        if (!subscribed_.contains(n.uuid)) {
            log_.add(sim::note(fmt::format("notification on {} dropped: not subscribed", n.uuid.text())));
            continue;
        }
        log_.add(sim::notify(n.uuid, n.value));
        // Numbered only once it is known to go out, so dropped notifications leave no gaps, and
        // set before the push so that every stream gets the same number.
        n.sequence = ++notification_count_;
        // The predicate does the delivery: it pushes a copy into each feed and removes the feeds
        // that refuse it.
        std::erase_if(feeds_, [&](const NotificationFeed& feed) { return !feed.push(n); });
    }
}

void SimPeripheral::notify(const Uuid& characteristic, Bytes value) {
    std::uint64_t link = 0;
    {
        std::lock_guard lock(m_);
        // Uses the current link, so a notification the device starts itself is dropped only if
        // that link is down or the characteristic is not subscribed.
        link = link_;
    }
    deliver({Notification{characteristic, std::move(value)}}, link);
}

Async<void> SimPeripheral::subscribe(const Characteristic& wanted) {
    const Characteristic target = wanted;
    Call asked = sim::subscribe(target.uuid);
    auto entered = co_await enter(std::move(asked), target.uuid, Scope::Link);
    if (entered.error) co_return fail(*entered.error);
    auto found = addressed(target);
    if (!found) co_return fail(found.error());
    if (!(found->properties & (property::kNotify | property::kIndicate))) {
        co_return fail(
            fmt::format("characteristic {} supports neither notifications nor indications", target.uuid.text()));
    }
    {
        std::lock_guard lock(m_);
        if (!connected_) co_return fail(std::string(kNotConnected));
        // A lost link clears this set, so a client must subscribe again after reconnecting.
        subscribed_.insert(target.uuid);
    }
    co_return core::Outcome<void>{};
}

Async<NotificationStream> SimPeripheral::notifications() {
    Call asked = call(Op::Notifications);
    auto entered = co_await enter(std::move(asked), std::nullopt, Scope::Link);
    if (entered.error) co_return fail(*entered.error);
    std::lock_guard lock(m_);
    if (!connected_) co_return fail(std::string(kNotConnected));
    auto [stream, feed] = make_notification_stream();
    // Added under the same lock as the link check, so a link that goes down later finds this feed
    // and ends it. The stream gets nothing that was delivered before this point.
    feeds_.push_back(std::move(feed));
    co_return std::move(stream);
}

Async<std::int16_t> SimPeripheral::read_rssi() {
    Call asked = call(Op::ReadRssi);
    auto entered = co_await enter(std::move(asked), std::nullopt, Scope::Off);
    if (entered.error) co_return fail(*entered.error);
    std::lock_guard lock(m_);
    if (!rssi_) co_return fail(std::string(kNoRssi));
    co_return *rssi_;
}

// ---- adapter and radio ----

SimRadio::SimRadio(bool has_adapter, std::vector<PeripheralSpec> peripherals, std::vector<Fault> faults)
    : has_adapter_(has_adapter),
      peripherals_(make_peripherals(std::move(peripherals))),
      seen_(peripherals_.size(), false) {
    for (auto& f : faults) faults_.add(std::move(f));
}

std::shared_ptr<SimPeripheral> SimRadio::peripheral(std::string_view id) const {
    for (const auto& p : peripherals_)
        if (p->id() == id) return p;
    return nullptr;
}

bool SimRadio::scanning() const {
    std::lock_guard lock(m_);
    return scanning_;
}

asio::awaitable<std::optional<std::string>> SimRadio::enter(Call call) {
    // No characteristic is passed, so a fault that names one does not match here.
    auto fault = faults_.take(call.op, std::nullopt);
    const Hold h = hold_for(fault);
    log_.add(std::move(call));
    // Nothing ends the adapter's holds but time and the caller's cancellation.
    co_await hold(h, std::make_shared<Mailbox<int>>());
    co_return fault ? fault->error : std::nullopt;
}

Async<std::vector<AdapterHandle>> SimRadio::adapters() {
    Call asked = sim::adapters();
    auto error = co_await enter(std::move(asked));
    if (error) co_return fail(*error);
    std::vector<AdapterHandle> out;
    // Each call makes a new handle, but they share this radio and with it the scan state.
    if (has_adapter_) out.push_back(std::make_shared<SimAdapter>(shared_from_this()));
    co_return out;
}

Async<void> SimAdapter::start_scan(ScanFilter filter) {
    Call asked = sim::start_scan(filter);
    auto error = co_await radio_->enter(std::move(asked));
    if (error) co_return fail(*error);
    std::lock_guard lock(radio_->m_);
    radio_->scanning_ = true;
    // seen_ runs parallel to peripherals_. Marks are added and not cleared, so after scans for two
    // different services the peripherals matching either are listed.
    for (std::size_t i = 0; i < radio_->peripherals_.size(); ++i)
        if (advertises_any(radio_->peripherals_[i]->spec(), filter)) radio_->seen_[i] = true;
    co_return core::Outcome<void>{};
}

Async<void> SimAdapter::stop_scan() {
    Call asked = sim::stop_scan();
    auto error = co_await radio_->enter(std::move(asked));
    if (error) co_return fail(*error);
    std::lock_guard lock(radio_->m_);
    // The marks in seen_ stay, so peripherals() still lists what was found once the scan has
    // stopped.
    radio_->scanning_ = false;
    co_return core::Outcome<void>{};
}

Async<std::vector<PeripheralHandle>> SimAdapter::peripherals() {
    Call asked = sim::call(Op::Peripherals);
    auto error = co_await radio_->enter(std::move(asked));
    if (error) co_return fail(*error);
    std::vector<PeripheralHandle> out;
    std::lock_guard lock(radio_->m_);
    for (std::size_t i = 0; i < radio_->peripherals_.size(); ++i)
        if (radio_->seen_[i]) out.push_back(radio_->peripherals_[i]);
    co_return out;
}

}  // namespace qorvi::ble::sim
