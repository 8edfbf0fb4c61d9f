/*
 * Presents BlueZ's adapters and devices as a BLE central, on top of one Bus shared by the central
 * and its peripherals. Listing the adapters connects the bus and reads the objects; an adapter
 * then scans and lists peripherals out of the mirror. State such as the link, properties and
 * signal strength is read from the mirror, while actions go out as D-Bus calls. A peripheral needs
 * discover_services before a read, write or subscribe, because that is what maps a characteristic
 * to its object path. Several BlueZ errors that only say the wanted state already holds count as
 * success.
 */
#include "platform/ble/bluez/central.hpp"

#include "platform/ble/bluez/bus.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <utility>

namespace qorvi::ble::bluez {

namespace {

using core::fail;

constexpr std::string_view kNotConnected = "the peripheral is not connected";
constexpr std::string_view kNoRssi = "no signal strength recorded for the peripheral";

/// Answers of BlueZ that mean "that is the state already".
constexpr std::string_view kInProgress = "org.bluez.Error.InProgress";
constexpr std::string_view kAlreadyConnected = "org.bluez.Error.AlreadyConnected";
constexpr std::string_view kNotConnectedError = "org.bluez.Error.NotConnected";
constexpr std::string_view kUnknownObject = "org.freedesktop.DBus.Error.UnknownObject";
/// The answers of a bus without bluetoothd.
constexpr std::string_view kServiceUnknown = "org.freedesktop.DBus.Error.ServiceUnknown";
constexpr std::string_view kNameHasNoOwner = "org.freedesktop.DBus.Error.NameHasNoOwner";

// The element type is given because an array without children has nothing to infer it from.
Variant empty_options() { return Variant::adopt(g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)); }

/// `(a{sv})` of one option.
Variant options_tuple(Variant options) { return Variant::adopt(g_variant_new("(@a{sv})", options.get())); }

/// The Bluetooth address in upper case, when it is one.
std::optional<std::string> device_id(const PropertyMap& props) {
    auto address = text_of(props, "Address");
    // Six pairs of hex digits and five colons make 17 characters. In "a0:b1:c2:d3:e4:f5" the
    // colons sit at 2, 5, 8, 11 and 14, the indexes that leave 2 when divided by 3; each other
    // place must be a hex digit. This one comes back as "A0:B1:C2:D3:E4:F5".
    if (!address || address->size() != 17) return std::nullopt;
    for (std::size_t i = 0; i < address->size(); ++i) {
        const char c = (*address)[i];
        const bool ok = i % 3 == 2 ? c == ':' : std::isxdigit(static_cast<unsigned char>(c)) != 0;
        if (!ok) return std::nullopt;
    }
    std::ranges::transform(*address, address->begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
    return address;
}

/// What a discovery found: the services, and the object of each
/// characteristic by (service UUID, characteristic UUID).
struct Gatt {
    // In UUID order once gatt_of has finished, with characteristics and descriptors in table order
    // inside each service.
    std::vector<Service> services;
    // If the same UUID pair occurs twice, the object with the lowest path is the one that reads
    // and writes reach.
    std::map<std::pair<Uuid, Uuid>, std::string> paths;
};

// A missing UUID and one that does not parse both give no value, and the callers skip the object.
std::optional<Uuid> uuid_of(const PropertyMap& props) {
    auto text = text_of(props, "UUID");
    return text ? Uuid::parse(*text) : std::nullopt;
}

/// The GATT table under a device from its objects; an object whose UUID
/// does not parse, or whose parent is missing, is skipped.
Gatt gatt_of(std::vector<std::pair<std::string, ObjectProps>> objects) {
    // Object paths carry the attribute handles in fixed-width hexadecimal,
    // so their order is the device's table order.
    std::ranges::sort(objects, {}, &std::pair<std::string, ObjectProps>::first);
    // Built in three passes, parents first, since each pass looks up its parent by path in the
    // index map the pass before has filled. Indexes are stored and not pointers, because the
    // vectors still grow.
    Gatt gatt;
    std::map<std::string, std::size_t> service_at;
    std::map<std::string, std::pair<std::size_t, std::size_t>> characteristic_at;
    for (const auto& [path, ifaces] : objects) {
        auto it = ifaces.find(kGattServiceIface);
        if (it == ifaces.end()) continue;
        auto u = uuid_of(it->second);
        if (!u) continue;
        service_at[path] = gatt.services.size();
        // A service that does not say whether it is primary is taken as primary.
        gatt.services.push_back(Service{*u, bool_of(it->second, "Primary").value_or(true), {}});
    }
    for (const auto& [path, ifaces] : objects) {
        auto it = ifaces.find(kGattCharacteristicIface);
        if (it == ifaces.end()) continue;
        auto u = uuid_of(it->second);
        auto service = path_of(it->second, "Service");
        // A skipped service takes its characteristics with it, and they in turn their descriptors,
        // because neither ever gets into the index maps.
        if (!u || !service || !service_at.contains(*service)) continue;
        const std::size_t s = service_at.at(*service);
        Service& owner = gatt.services[s];
        owner.characteristics.push_back(
            Characteristic{*u, owner.uuid, property_bits(strings_of(it->second, "Flags")), {}});
        characteristic_at[path] = {s, owner.characteristics.size() - 1};
        // try_emplace keeps the first entry, and the objects come in path order.
        gatt.paths.try_emplace({owner.uuid, *u}, path);
    }
    for (const auto& [path, ifaces] : objects) {
        auto it = ifaces.find(kGattDescriptorIface);
        if (it == ifaces.end()) continue;
        auto u = uuid_of(it->second);
        auto parent = path_of(it->second, "Characteristic");
        if (!u || !parent || !characteristic_at.contains(*parent)) continue;
        const auto [s, c] = characteristic_at.at(*parent);
        gatt.services[s].characteristics[c].descriptors.push_back(Descriptor{*u});
    }
    // Must come last: it moves the services, so the stored indexes no longer fit afterwards. Being
    // stable, it leaves services with equal UUIDs in table order.
    std::ranges::stable_sort(gatt.services, {}, &Service::uuid);
    return gatt;
}

class BluezPeripheral final : public Peripheral {
public:
    BluezPeripheral(std::shared_ptr<Bus> bus, std::string path, std::string id)
        : bus_(std::move(bus)), path_(std::move(path)), id_(std::move(id)) {}

    std::string id() const override { return id_; }

    // A device that is absent from the mirror gives an empty optional and not a failure.
    Async<std::optional<PeripheralProperties>> properties() override {
        auto props = bus_->props(path_, kDeviceIface);
        if (!props) co_return std::optional<PeripheralProperties>{};
        co_return std::optional<PeripheralProperties>(device_properties(*props));
    }

    Async<bool> is_connected() override { co_return linked(); }

    Async<void> connect() override {
        // Answered from the mirror without a call. If the mirror is behind and the device is
        // linked after all, BlueZ's AlreadyConnected below has the same outcome.
        if (linked()) co_return core::Outcome<void>{};
        auto reply = co_await bus_->call(path_, kDeviceIface, "Connect", {});
        if (!reply && reply.error().name != kAlreadyConnected) co_return fail(reply.error().text);
        co_return core::Outcome<void>{};
    }

    Async<void> disconnect() override {
        // Also when the link looks down: a Disconnect cancels a pending Connect.
        auto reply = co_await bus_->call(path_, kDeviceIface, "Disconnect", {});
        // Not being connected, or the object being gone, is the state that was asked for, so only
        // other errors fail.
        if (!reply && reply.error().name != kNotConnectedError && reply.error().name != kUnknownObject)
            co_return fail(reply.error().text);
        // Ends the streams now and does not wait for the property change that reports the lost
        // link.
        bus_->end_link(path_);
        co_return core::Outcome<void>{};
    }

    Async<void> discover_services() override {
        // Registered before the first look at the properties. A change that comes between the look
        // and the wait is then already in the mailbox, and the wait returns at once.
        auto waker = bus_->watch(path_);
        for (;;) {
            // Each wake-up checks everything again, as it may stand for any change of the device.
            // Removal and a lost link are tested before "ServicesResolved", so the wait ends with
            // an error when the device goes away.
            auto props = bus_->props(path_, kDeviceIface);
            if (!props) co_return fail(fmt::format("the device {} has gone from the adapter", id_));
            if (bool_of(*props, "Connected") != true) co_return fail(std::string(kNotConnected));
            if (bool_of(*props, "ServicesResolved") == true) break;
            co_await waker->receive();
        }
        // Adds GATT objects the mirror may still lack before the table is built from it.
        auto synced = co_await bus_->sync_objects();
        if (!synced) co_return fail(synced.error().text);
        Gatt gatt = gatt_of(bus_->objects_under(path_));
        // Taken after the last co_await, so the lock is never held while the coroutine is
        // suspended. The old table stays in use until the new one is complete, and a failed
        // discovery leaves it in place.
        std::lock_guard lock(m_);
        gatt_ = std::move(gatt);
        co_return core::Outcome<void>{};
    }

    std::vector<Service> services() const override {
        std::lock_guard lock(m_);
        return gatt_.services;
    }

    std::vector<Characteristic> characteristics() const override {
        std::vector<Characteristic> out;
        for (const auto& service : services())
            for (const auto& c : service.characteristics) out.push_back(c);
        // Ordered by characteristic UUID, then by service UUID. Full duplicates keep the order
        // they have in services().
        std::ranges::stable_sort(out, [](const Characteristic& a, const Characteristic& b) {
            return std::tie(a.uuid, a.service_uuid) < std::tie(b.uuid, b.service_uuid);
        });
        return out;
    }

    Async<Bytes> read(const Characteristic& wanted) override {
        // A copy of the path, so m_ is already released when the call goes out.
        auto path = object_of(wanted);
        if (!path) co_return fail(path.error());
        auto reply = co_await bus_->call(*path, kGattCharacteristicIface, "ReadValue", options_tuple(empty_options()));
        if (!reply) co_return fail(reply.error().text);
        // The reply is a tuple, and its first child is the value.
        const Variant value = Variant::adopt(g_variant_get_child_value(reply->get(), 0));
        auto bytes = bytes_of(value.get());
        if (!bytes)
            co_return fail(fmt::format("characteristic {} answered a value that is no byte array", wanted.uuid.text()));
        if (bytes->size() > kMaxAttributeValue) {
            co_return fail(fmt::format("characteristic {} answered {} bytes, more than {}", wanted.uuid.text(),
                                       bytes->size(), kMaxAttributeValue));
        }
        co_return std::move(*bytes);
    }

    Async<void> write(const Characteristic& wanted, std::span<const std::uint8_t> value, WriteType type) override {
        const Characteristic target = wanted;
        const Bytes bytes(value.begin(), value.end());
        auto path = object_of(target);
        if (!path) co_return fail(path.error());
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
        // "request" asks the device for a response, and "command" is a write without one.
        g_variant_builder_add(&options, "{sv}", "type",
                              g_variant_new_string(type == WriteType::WithResponse ? "request" : "command"));
        GVariant* data = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), 1);
        // Building the tuple takes over the floating references of the data and the options, so
        // neither is released separately.
        auto params = Variant::adopt(g_variant_new("(@ay@a{sv})", data, g_variant_builder_end(&options)));
        auto reply = co_await bus_->call(*path, kGattCharacteristicIface, "WriteValue", std::move(params));
        if (!reply) co_return fail(reply.error().text);
        co_return core::Outcome<void>{};
    }

    Async<void> subscribe(const Characteristic& wanted) override {
        // The UUID is needed again after the call has been awaited, so it comes from a copy and
        // not from the caller's reference.
        const Characteristic target = wanted;
        auto path = object_of(target);
        if (!path) co_return fail(path.error());
        auto reply = co_await bus_->call(*path, kGattCharacteristicIface, "StartNotify", {});
        // Notifying for this client already: the subscription stands.
        if (!reply && reply.error().name != kInProgress) co_return fail(reply.error().text);
        // From here on the bus matches value changes of this path to the device and passes them to
        // its open streams. Without the entry they would be ignored.
        bus_->note_subscribed(path_, *path, target.uuid);
        co_return core::Outcome<void>{};
    }

    Async<NotificationStream> notifications() override { co_return bus_->open_stream(path_); }

    Async<std::int16_t> read_rssi() override {
        auto props = bus_->props(path_, kDeviceIface);
        // Taken from the mirrored properties, with no question to the device, so it is the last
        // value BlueZ reported.
        auto rssi = props ? device_properties(*props).rssi : std::nullopt;
        if (!rssi) co_return fail(std::string(kNoRssi));
        co_return *rssi;
    }

private:
    // False for a device the mirror lacks as well as for one without a "Connected" property.
    bool linked() const {
        auto props = bus_->props(path_, kDeviceIface);
        return props && bool_of(*props, "Connected") == true;
    }

    // Looks the characteristic up by service and characteristic UUID together, since the same
    // characteristic UUID may occur in several services. Before the first successful discovery the
    // map is empty and every lookup fails.
    core::Outcome<std::string> object_of(const Characteristic& wanted) const {
        std::lock_guard lock(m_);
        auto it = gatt_.paths.find({wanted.service_uuid, wanted.uuid});
        if (it == gatt_.paths.end()) {
            return fail(fmt::format("characteristic {} of service {} has not been discovered", wanted.uuid.text(),
                                    wanted.service_uuid.text()));
        }
        return it->second;
    }

    const std::shared_ptr<Bus> bus_;
    const std::string path_;
    const std::string id_;
    mutable std::mutex m_;
    // Replaced as a whole by discover_services and guarded by m_.
    Gatt gatt_;
};

// Declared ahead because the adapter points to the central and the central creates adapters; the
// adapter's methods follow once both are complete.
class BluezCentral;

class BluezAdapter final : public Adapter {
public:
    BluezAdapter(std::shared_ptr<BluezCentral> central, std::string path)
        : central_(std::move(central)), path_(std::move(path)) {}

    Async<void> start_scan(ScanFilter filter) override;
    Async<void> stop_scan() override;
    Async<std::vector<PeripheralHandle>> peripherals() override;

private:
    // Keeps the central, and with it the bus, alive while an adapter is in use. The central stores
    // no adapters, so this makes no cycle.
    std::shared_ptr<BluezCentral> central_;
    const std::string path_;
};

class BluezCentral final : public Central, public std::enable_shared_from_this<BluezCentral> {
public:
    Async<std::vector<AdapterHandle>> adapters() override {
        std::vector<AdapterHandle> out;
        // No system bus means no adapters, which is an empty list and not an error. This is also
        // the step that opens the connection the later calls go out on.
        if (!co_await bus_->connected()) co_return out;
        auto synced = co_await bus_->sync_objects();
        if (!synced) {
            // A bus on which bluetoothd does not run is treated the same way; other failures are
            // reported.
            if (synced.error().name == kServiceUnknown || synced.error().name == kNameHasNoOwner) co_return out;
            co_return fail(synced.error().text);
        }
        auto paths = bus_->paths_with(kAdapterIface);
        // Plain text order, so hci0 comes before hci1, but hci10 comes before hci2.
        std::ranges::sort(paths);
        for (auto& path : paths) out.push_back(std::make_shared<BluezAdapter>(shared_from_this(), std::move(path)));
        co_return out;
    }

    Bus& bus() { return *bus_; }

    /// The adapter's peripherals as listed so far, after adding those of
    /// the mirror that are new, in the order first seen.
    std::vector<PeripheralHandle> listed(const std::string& adapter) {
        // What the mirror holds, read before our own lock is taken.
        std::vector<std::pair<std::string, std::string>> seen;  // path, id
        for (const auto& path : bus_->paths_with(kDeviceIface)) {
            auto props = bus_->props(path, kDeviceIface);
            // The mirror is unlocked between the two reads, so the device may have gone since its
            // path was listed.
            if (!props) continue;
            const auto owner = path_of(*props, "Adapter");
            // The "Adapter" property decides when there is one, otherwise the path does. The added
            // slash keeps /org/bluez/hci1 from claiming a device below /org/bluez/hci10.
            if (owner ? *owner != adapter : !path.starts_with(adapter + "/")) continue;
            // A device without a usable address is not a peripheral we can name.
            if (auto id = device_id(*props)) seen.emplace_back(path, std::move(*id));
        }
        std::lock_guard lock(m_);
        auto& list = listed_[adapter];
        for (auto& [path, id] : seen) {
            // A path is listed once. Later calls keep the first handle, so whoever holds a
            // peripheral shares its discovered table with later listings, and a device that has
            // left the mirror stays in the list.
            if (!known_.insert(path).second) continue;
            // The peripheral gets the bus and not the central, since the central holds this list
            // and would otherwise keep itself alive.
            list.push_back(std::make_shared<BluezPeripheral>(bus_, path, std::move(id)));
        }
        return list;
    }

private:
    const std::shared_ptr<Bus> bus_ = std::make_shared<Bus>();
    std::mutex m_;
    // Paths that already have a handle, across all adapters; guarded by m_ like listed_.
    std::set<std::string> known_;
    std::map<std::string, std::vector<PeripheralHandle>> listed_;
};

Async<void> BluezAdapter::start_scan(ScanFilter filter) {
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
    std::vector<std::string> texts;
    for (const auto& u : filter.services) texts.push_back(u.text());
    // Filled in a second loop, when texts no longer grows: a reallocation would leave the pointers
    // of short strings dangling.
    std::vector<const gchar*> strv;
    for (const auto& t : texts) strv.push_back(t.c_str());
    g_variant_builder_add(&options, "{sv}", "UUIDs", g_variant_new_strv(strv.data(), static_cast<gssize>(strv.size())));
    g_variant_builder_add(&options, "{sv}", "Transport", g_variant_new_string("le"));
    // The filter is set before discovery starts, so the scan begins with it.
    auto set = co_await central_->bus().call(path_, kAdapterIface, "SetDiscoveryFilter",
                                             options_tuple(Variant::adopt(g_variant_builder_end(&options))));
    if (!set) co_return fail(set.error().text);
    auto started = co_await central_->bus().call(path_, kAdapterIface, "StartDiscovery", {});
    // Our discovery runs already; the new filter applies to it.
    if (!started && started.error().name != kInProgress) co_return fail(started.error().text);
    co_return core::Outcome<void>{};
}

Async<void> BluezAdapter::stop_scan() {
    auto stopped = co_await central_->bus().call(path_, kAdapterIface, "StopDiscovery", {});
    if (!stopped) {
        // "Failed" is a general error name, so the text is checked as well. Only the answer that
        // no discovery was running counts as stopped.
        const bool idle = stopped.error().name == "org.bluez.Error.Failed" &&
                          stopped.error().text.find("No discovery started") != std::string::npos;
        if (!idle) co_return fail(stopped.error().text);
    }
    co_return core::Outcome<void>{};
}

Async<std::vector<PeripheralHandle>> BluezAdapter::peripherals() {
    // Brings in objects the mirror does not know yet, so a device found before the signals were
    // subscribed is listed too.
    auto synced = co_await central_->bus().sync_objects();
    if (!synced) co_return fail(synced.error().text);
    co_return central_->listed(path_);
}

}  // namespace

// The central has to be owned by a shared pointer, because adapters() calls shared_from_this.
std::shared_ptr<Central> system_central() { return std::make_shared<BluezCentral>(); }

}  // namespace qorvi::ble::bluez
