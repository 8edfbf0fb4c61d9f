/*
 * Serves the simulated radio of a Fleet on the system bus as org.bluez, so that a BlueZ client can
 * scan, connect, read, write and receive notifications. serve connects to the bus, builds a
 * Server, exports the first objects and then claims the name. Method calls arrive on the GLib main
 * loop; GetManagedObjects is answered there, while the others become coroutines on one asio
 * thread, which drive the peripherals. Changes go back as InterfacesAdded, InterfacesRemoved and
 * PropertiesChanged signals. Both threads share the object tree under one mutex.
 */
#include "sim/bluez/sim_bluez.hpp"

#include <gio/gio.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <fmt/format.h>

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qorvi::sim::bluez {

namespace {

constexpr const char* kName = "org.bluez";
constexpr const char* kAdapterPath = "/org/bluez/hci0";
constexpr const char* kObjectManager = "org.freedesktop.DBus.ObjectManager";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
constexpr const char* kAdapter = "org.bluez.Adapter1";
constexpr const char* kDevice = "org.bluez.Device1";
constexpr const char* kService = "org.bluez.GattService1";
constexpr const char* kChar = "org.bluez.GattCharacteristic1";
constexpr const char* kDesc = "org.bluez.GattDescriptor1";

// GDBus checks a call against these signatures before it dispatches it, which is why the handlers
// index into their arguments without testing them. Each interface given to register_object has to
// be described here. No properties are declared: their values reach clients through
// GetManagedObjects and the signals.
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.DBus.ObjectManager">
    <method name="GetManagedObjects"><arg type="a{oa{sa{sv}}}" direction="out"/></method>
    <signal name="InterfacesAdded"><arg type="o"/><arg type="a{sa{sv}}"/></signal>
    <signal name="InterfacesRemoved"><arg type="o"/><arg type="as"/></signal>
  </interface>
  <interface name="org.bluez.Adapter1">
    <method name="SetDiscoveryFilter"><arg type="a{sv}" direction="in"/></method>
    <method name="StartDiscovery"/>
    <method name="StopDiscovery"/>
  </interface>
  <interface name="org.bluez.Device1">
    <method name="Connect"/>
    <method name="Disconnect"/>
  </interface>
  <interface name="org.bluez.GattService1"/>
  <interface name="org.bluez.GattCharacteristic1">
    <method name="ReadValue"><arg type="a{sv}" direction="in"/><arg type="ay" direction="out"/></method>
    <method name="WriteValue"><arg type="ay" direction="in"/><arg type="a{sv}" direction="in"/></method>
    <method name="StartNotify"/>
    <method name="StopNotify"/>
  </interface>
  <interface name="org.bluez.GattDescriptor1"/>
</node>)";

/// A GVariant reference of our own.
struct Ref {
    GVariant* v = nullptr;
    Ref() = default;
    // Sinks a fresh floating value, or adds a reference to one that is already owned, so it suits
    // both g_variant_new results and borrowed parameters. The pointer must not be null.
    explicit Ref(GVariant* floating) : v(g_variant_ref_sink(floating)) {}
    Ref(const Ref& o) : v(o.v ? g_variant_ref(o.v) : nullptr) {}
    // Copies first and swaps after, so self-assignment is harmless and the old value is released
    // by the destructor of the copy.
    Ref& operator=(const Ref& o) {
        Ref copy(o);
        std::swap(v, copy.v);
        return *this;
    }
    ~Ref() {
        if (v) g_variant_unref(v);
    }
};

using Props = std::map<std::string, Ref>;

// The result is floating: it has to be consumed by an "@" format, a builder or a Ref, or it leaks.
// Each value in the map must be set, since a default Ref holds null.
GVariant* props_dict(const Props& props) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    for (const auto& [k, v] : props) g_variant_builder_add(&b, "{sv}", k.c_str(), v.v);
    return g_variant_builder_end(&b);
}

// Copies the bytes, so the source may go away at once. An empty span gives an empty "ay".
GVariant* byte_array(std::span<const std::uint8_t> bytes) {
    return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), 1);
}

// The length is passed explicitly, so the pointer array needs no null at its end and an empty
// vector gives an empty "as". The texts are copied before the pointers go out of scope.
GVariant* strv(const std::vector<std::string>& texts) {
    std::vector<const gchar*> raw;
    for (const auto& t : texts) raw.push_back(t.c_str());
    return g_variant_new_strv(raw.data(), static_cast<gssize>(raw.size()));
}

// Turns the property bits of a characteristic into the strings of its Flags, lowest bit first. For
// example 0x12 is 0x02 and 0x10 and gives "read", "notify"; 0 gives an empty list.
std::vector<std::string> flags_of(std::uint8_t bits) {
    static const std::pair<std::uint8_t, const char*> kFlags[] = {
        {0x01, "broadcast"}, {0x02, "read"},     {0x04, "write-without-response"},      {0x08, "write"},
        {0x10, "notify"},    {0x20, "indicate"}, {0x40, "authenticated-signed-writes"}, {0x80, "extended-properties"},
    };
    std::vector<std::string> out;
    for (const auto& [bit, name] : kFlags)
        if (bits & bit) out.emplace_back(name);
    return out;
}

struct Object {
    /// Interface → properties, in the order added.
    std::vector<std::pair<std::string, Props>> interfaces;
    // One id per exported interface; remove_object needs each of them to take the path off the
    // connection.
    std::vector<guint> registrations;
};

/// A characteristic object and what it addresses on the simulated radio.
struct CharObject {
    std::string device;
    ble::Characteristic characteristic;
};

// What the server knows of one peripheral. Coroutines keep pointers to these across suspensions,
// so the vector that holds them must not grow or shrink after the constructor.
struct DeviceState {
    std::shared_ptr<ble::sim::SimPeripheral> peripheral;
    std::string path;
    // Set when the device is first announced and not reset after that, so a later scan does not
    // announce it twice.
    bool exported = false;
    // True while a forward_notifications coroutine is reading this device; one reader serves every
    // characteristic of the device.
    bool reading = false;
    /// The GATT objects exported for the current link.
    std::vector<std::string> gatt;
};

class Server {
public:
    // Prepares the devices but exports nothing yet. The io thread starts last, when the members
    // its coroutines use are filled in.
    Server(Fleet fleet, GDBusConnection* connection)
        : fleet_(std::move(fleet)), connection_(connection), work_(asio::make_work_guard(io_)) {
        GError* error = nullptr;
        info_ = g_dbus_node_info_new_for_xml(kIntrospection, &error);
        if (!info_) {
            std::fprintf(stderr, "qorvi-sim-bluez: %s\n", error->message);
            std::abort();
        }
        for (std::size_t i = 0; i < fleet_.radio().size(); ++i) {
            auto p = fleet_.radio().peripheral(i);
            // The path follows BlueZ's form, as a colon is not allowed in an object path: an id of
            // "AA:BB" becomes /org/bluez/hci0/dev_AA_BB.
            std::string path = std::string(kAdapterPath) + "/dev_" + p->id();
            for (auto& c : path)
                if (c == ':') c = '_';
            devices_.push_back(DeviceState{p, path, false, false, {}});
        }
        io_thread_ = std::thread([this] { io_.run(); });
    }

    // Call it once, after construction and before the bus name is claimed. The root goes through
    // register_object, so it is exported without an InterfacesAdded. Without an adapter the root
    // is the only object a client can find.
    void start() {
        register_object("/", {{kObjectManager, {}}});
        if (has_adapter()) {
            Props adapter;
            adapter["Address"] = Ref(g_variant_new_string("00:11:22:33:44:55"));
            adapter["Powered"] = Ref(g_variant_new_boolean(TRUE));
            adapter["Discovering"] = Ref(g_variant_new_boolean(FALSE));
            add_object(kAdapterPath, {{kAdapter, adapter}});
        }
    }

private:
    // Runs the query on the io thread and blocks for its result, so that thread must already be
    // running and must not be the caller, or the wait would never end. It also fills adapter_,
    // which the discovery methods use.
    bool has_adapter() {
        // The radio lists its one adapter, or none; the sim answers at once.
        auto listed = asio::co_spawn(io_, fleet_.central()->adapters(), asio::use_future).get();
        if (listed && !listed->empty()) adapter_ = listed->front();
        return adapter_ != nullptr;
    }

    // ---- the object tree ----

    void register_object(const std::string& path, std::vector<std::pair<std::string, Props>> interfaces) {
        static const GDBusInterfaceVTable vtable{&Server::method_thunk, nullptr, nullptr, {}};
        std::lock_guard lock(m_);
        Object& object = objects_[path];
        // objects_ is sorted by path, so order_ keeps the order of export separately. A path that
        // is already listed is not added again.
        if (std::find(order_.begin(), order_.end(), path) == order_.end()) order_.push_back(path);
        for (auto& [iface, props] : interfaces) {
            GDBusInterfaceInfo* iinfo = g_dbus_node_info_lookup_interface(info_, iface.c_str());
            // GDBus delivers calls on the main context that is the thread's default at
            // registration. Neither thread pushes one of its own, so objects registered from the
            // io thread are also dispatched by the main loop in serve.
            const guint id =
                g_dbus_connection_register_object(connection_, path.c_str(), iinfo, &vtable, this, nullptr, nullptr);
            object.registrations.push_back(id);
            object.interfaces.emplace_back(iface, std::move(props));
        }
    }

    /// Exports an object and announces it.
    void add_object(const std::string& path, std::vector<std::pair<std::string, Props>> interfaces) {
        // The announcement is built first because the interfaces are moved into register_object
        // below. The signal goes out last, so a client that reacts to it finds the object already
        // exported.
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a{sa{sv}}"));
        for (const auto& [iface, props] : interfaces)
            g_variant_builder_add(&b, "{s@a{sv}}", iface.c_str(), props_dict(props));
        GVariant* announced = g_variant_builder_end(&b);
        register_object(path, std::move(interfaces));
        g_dbus_connection_emit_signal(connection_, nullptr, "/", kObjectManager, "InterfacesAdded",
                                      g_variant_new("(o@a{sa{sv}})", path.c_str(), announced), nullptr);
    }

    // Unexports an object and announces which interfaces went with it. An unknown path is ignored
    // without a signal.
    void remove_object(const std::string& path) {
        std::vector<std::string> ifaces;
        {
            std::lock_guard lock(m_);
            auto it = objects_.find(path);
            if (it == objects_.end()) return;
            for (guint id : it->second.registrations) g_dbus_connection_unregister_object(connection_, id);
            // The names are copied before the entry is erased, since the signal is sent after the
            // lock is released.
            for (const auto& [iface, props] : it->second.interfaces) ifaces.push_back(iface);
            objects_.erase(it);
            std::erase(order_, path);
        }
        g_dbus_connection_emit_signal(connection_, nullptr, "/", kObjectManager, "InterfacesRemoved",
                                      g_variant_new("(o@as)", path.c_str(), strv(ifaces)), nullptr);
    }

    /// Sets properties and emits one PropertiesChanged.
    void set(const std::string& path, const std::string& iface, Props changed) {
        {
            // Merges the new values into the stored ones, so a later GetManagedObjects agrees with
            // the signal. Properties that are not in changed keep their value, and a path that is
            // gone gets neither an update nor a signal.
            std::lock_guard lock(m_);
            auto it = objects_.find(path);
            if (it == objects_.end()) return;
            for (auto& [name, props] : it->second.interfaces)
                if (name == iface)
                    for (const auto& [k, v] : changed) props[k] = v;
        }
        g_dbus_connection_emit_signal(connection_, nullptr, path.c_str(), kProperties, "PropertiesChanged",
                                      g_variant_new("(s@a{sv}@as)", iface.c_str(), props_dict(changed), strv({})),
                                      nullptr);
    }

    void set_bool(const std::string& path, const std::string& iface, const char* name, bool value) {
        Props changed;
        changed[name] = Ref(g_variant_new_boolean(value));
        set(path, iface, changed);
    }

    // Builds the whole reply under the lock, so a client sees one consistent tree. The at() below
    // relies on order_ and objects_ naming the same paths; register_object and remove_object
    // change both under the same lock.
    GVariant* managed_objects() {
        std::lock_guard lock(m_);
        GVariantBuilder all;
        g_variant_builder_init(&all, G_VARIANT_TYPE("a{oa{sa{sv}}}"));
        for (const auto& path : order_) {
            const Object& object = objects_.at(path);
            GVariantBuilder ifaces;
            g_variant_builder_init(&ifaces, G_VARIANT_TYPE("a{sa{sv}}"));
            for (const auto& [iface, props] : object.interfaces) {
                // The object manager's interface is left out of its own answer, so the root
                // appears with an empty set of interfaces.
                if (iface == kObjectManager) continue;
                g_variant_builder_add(&ifaces, "{s@a{sv}}", iface.c_str(), props_dict(props));
            }
            g_variant_builder_add(&all, "{o@a{sa{sv}}}", path.c_str(), g_variant_builder_end(&ifaces));
        }
        return g_variant_new("(@a{oa{sa{sv}}})", g_variant_builder_end(&all));
    }

    // ---- devices ----

    DeviceState* device_at(const std::string& path) {
        // A linear search over a list fixed at construction; the pointer stays valid for the life
        // of the server, and null means that no device has this path.
        for (auto& d : devices_)
            if (d.path == path) return &d;
        return nullptr;
    }

    Props device_props(const DeviceState& d) {
        const auto& spec = d.peripheral->spec();
        Props p;
        p["Address"] = Ref(g_variant_new_string(spec.id.c_str()));
        p["AddressType"] = Ref(g_variant_new_string("random"));
        // BlueZ keeps one name: the complete local name, else the advertised one.
        const auto& name = spec.local_name ? spec.local_name : spec.advertisement_name;
        if (name) p["Name"] = Ref(g_variant_new_string(name->c_str()));
        // Alias is present even without a name and then falls back to the id, whereas Name is left
        // out. RSSI is likewise left out when the spec gives none.
        p["Alias"] = Ref(g_variant_new_string(name ? name->c_str() : spec.id.c_str()));
        p["Adapter"] = Ref(g_variant_new_object_path(kAdapterPath));
        p["Paired"] = Ref(g_variant_new_boolean(FALSE));
        p["Connected"] = Ref(g_variant_new_boolean(d.peripheral->linked()));
        p["ServicesResolved"] = Ref(g_variant_new_boolean(FALSE));
        if (spec.rssi) p["RSSI"] = Ref(g_variant_new_int16(*spec.rssi));
        std::vector<std::string> uuids;
        for (const auto& u : spec.advertised) uuids.push_back(u.text());
        p["UUIDs"] = Ref(strv(uuids));
        GVariantBuilder data;
        g_variant_builder_init(&data, G_VARIANT_TYPE("a{sv}"));
        for (const auto& [u, bytes] : spec.service_data)
            g_variant_builder_add(&data, "{sv}", u.text().c_str(), byte_array(bytes));
        p["ServiceData"] = Ref(g_variant_builder_end(&data));
        return p;
    }

    /// Exports the devices the radio's adapter has seen and that are not
    /// exported yet, in the radio's order.
    asio::awaitable<void> export_seen() {
        // Runs after a scan was started and before the caller is answered, so the devices are on
        // the bus when StartDiscovery returns. If the radio cannot list its peripherals, nothing
        // is exported and the caller carries on.
        auto seen = co_await adapter_->peripherals();
        if (!seen) co_return;
        for (const auto& handle : *seen) {
            for (auto& d : devices_) {
                // With A and B seen and A already exported, only B is announced.
                if (d.peripheral != handle || d.exported) continue;
                d.exported = true;
                add_object(d.path, {{kDevice, device_props(d)}});
            }
        }
    }

    /// Exports the GATT table a discovery found, under the device.
    void export_gatt(DeviceState& d) {
        // One counter numbers services, characteristics and descriptors alike, so paths are unique
        // within a device. A service with a characteristic that has one descriptor, followed by a
        // second characteristic, gives service0010, char0011, desc0012 and char0013. It restarts
        // with each call, so the same table gets the same paths after a reconnect.
        int handle = 0x0010;
        for (const auto& service : d.peripheral->services()) {
            const std::string spath = fmt::format("{}/service{:04x}", d.path, handle++);
            Props sp;
            sp["UUID"] = Ref(g_variant_new_string(service.uuid.text().c_str()));
            sp["Primary"] = Ref(g_variant_new_boolean(service.primary));
            sp["Device"] = Ref(g_variant_new_object_path(d.path.c_str()));
            add_object(spath, {{kService, sp}});
            d.gatt.push_back(spath);
            for (const auto& c : service.characteristics) {
                const std::string cpath = fmt::format("{}/char{:04x}", spath, handle++);
                Props cp;
                cp["UUID"] = Ref(g_variant_new_string(c.uuid.text().c_str()));
                cp["Service"] = Ref(g_variant_new_object_path(spath.c_str()));
                cp["Flags"] = Ref(strv(flags_of(c.properties)));
                cp["Value"] = Ref(byte_array({}));
                cp["Notifying"] = Ref(g_variant_new_boolean(FALSE));
                add_object(cpath, {{kChar, cp}});
                {
                    std::lock_guard lock(m_);
                    // This comes after the announcement, yet a quick client cannot miss it: its
                    // call is handled on the io thread, which is busy here until the function
                    // returns.
                    chars_[cpath] = CharObject{d.path, c};
                }
                d.gatt.push_back(cpath);
                for (const auto& desc : c.descriptors) {
                    const std::string dpath = fmt::format("{}/desc{:04x}", cpath, handle++);
                    Props dp;
                    dp["UUID"] = Ref(g_variant_new_string(desc.uuid.text().c_str()));
                    dp["Characteristic"] = Ref(g_variant_new_object_path(cpath.c_str()));
                    add_object(dpath, {{kDesc, dp}});
                    d.gatt.push_back(dpath);
                }
            }
        }
    }

    void link_down(DeviceState& d) {
        // Parents were recorded before their children, so walking backwards removes descriptors
        // before their characteristic and characteristics before their service.
        for (auto it = d.gatt.rbegin(); it != d.gatt.rend(); ++it) {
            {
                std::lock_guard lock(m_);
                // Service and descriptor paths are not in chars_; erasing them does nothing.
                chars_.erase(*it);
            }
            remove_object(*it);
        }
        // An empty list also tells device_method to discover again on the next Connect, and
        // forward_notifications that the disconnection was already reported.
        d.gatt.clear();
        Props changed;
        changed["Connected"] = Ref(g_variant_new_boolean(FALSE));
        changed["ServicesResolved"] = Ref(g_variant_new_boolean(FALSE));
        set(d.path, kDevice, changed);
    }

    /// Turns the device's notifications into Value changes until its link ends.
    asio::awaitable<void> forward_notifications(DeviceState* d, ble::NotificationStream stream) {
        // Owns the stream for the life of one link. A notification names its characteristic by
        // UUID only, so the path is looked up among those of this device; one without an exported
        // characteristic is dropped.
        while (auto n = co_await stream.next()) {
            std::string path;
            {
                // The scope ends before set is called, because set takes the same mutex and
                // std::mutex is not recursive.
                std::lock_guard lock(m_);
                for (const auto& [cpath, c] : chars_)
                    if (c.device == d->path && c.characteristic.uuid == n->uuid) path = cpath;
            }
            if (path.empty()) continue;
            Props changed;
            changed["Value"] = Ref(byte_array(n->value));
            set(path, kChar, changed);
        }
        // Cleared so that StartNotify on a later link opens a new stream and starts a new reader.
        d->reading = false;
        // The stream ended with the link; when the device dropped it, BlueZ
        // reports the disconnection.
        if (!d->peripheral->linked() && !d->gatt.empty()) link_down(*d);
    }

    // ---- method calls ----

    static void method_thunk(GDBusConnection*, const gchar* sender, const gchar* path, const gchar* iface,
                             const gchar* method, GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
        static_cast<Server*>(self)->on_method(sender, path, iface, method, params, invocation);
    }

    /// Answers a method without out arguments.
    static void done(GDBusMethodInvocation* invocation) { g_dbus_method_invocation_return_value(invocation, nullptr); }

    // Uses up the invocation, as done does. A handler must answer exactly once on each path, so
    // callers return right after this.
    static void fail(GDBusMethodInvocation* invocation, const char* name, const std::string& text) {
        g_dbus_method_invocation_return_dbus_error(invocation, name, text.c_str());
    }

    // Runs on the main loop. The texts are taken by value because the coroutine started below
    // outlives the callback that lent them.
    void on_method(std::string sender, std::string path, std::string iface, std::string method, GVariant* params,
                   GDBusMethodInvocation* invocation) {
        if (iface == kObjectManager) {
            g_dbus_method_invocation_return_value(invocation, managed_objects());
            return;
        }
        // The parameters belong to the invocation, so this takes a reference of its own for the
        // coroutine, which may still read them after the callback has returned.
        Ref args(params);
        asio::co_spawn(
            io_, handle(std::move(sender), std::move(path), std::move(iface), std::move(method), args, invocation),
            asio::detached);
    }

    // Holds the arguments by value in its frame. The methods it awaits take them by reference,
    // which works because this frame lives until they finish.
    asio::awaitable<void> handle(std::string sender, std::string path, std::string iface, std::string method, Ref args,
                                 GDBusMethodInvocation* invocation) {
        if (iface == kAdapter) co_return co_await adapter_method(sender, method, args, invocation);
        if (iface == kDevice) co_return co_await device_method(path, method, invocation);
        if (iface == kChar) co_return co_await char_method(path, method, args, invocation);
        fail(invocation, "org.freedesktop.DBus.Error.UnknownMethod", "no such method");
    }

    asio::awaitable<void> adapter_method(const std::string& sender, const std::string& method, const Ref& args,
                                         GDBusMethodInvocation* invocation) {
        if (method == "SetDiscoveryFilter") {
            GVariant* dict = g_variant_get_child_value(args.v, 0);
            ble::ScanFilter filter;
            // Null when the key is missing or has another type; the filter then has an empty list
            // of services. UUID texts that do not parse are skipped.
            GVariant* uuids = g_variant_lookup_value(dict, "UUIDs", G_VARIANT_TYPE_STRING_ARRAY);
            if (uuids) {
                gsize n = 0;
                const gchar** texts = g_variant_get_strv(uuids, &n);
                for (gsize i = 0; i < n; ++i)
                    if (auto u = ble::Uuid::parse(texts[i])) filter.services.push_back(*u);
                // Only the array is freed: the strings in it belong to uuids, which therefore has
                // to stay referenced until the loop is done.
                g_free(texts);
                g_variant_unref(uuids);
            }
            g_variant_unref(dict);
            bool discovering = false;
            {
                std::lock_guard lock(m_);
                // Filters are kept per caller and may be set before discovery starts;
                // StartDiscovery picks up the one stored here.
                filters_[sender] = filter;
                discovering = discovering_.contains(sender);
            }
            // A running discovery takes the new filter at once.
            if (discovering) {
                auto started = co_await adapter_->start_scan(filter);
                if (!started) co_return fail(invocation, "org.bluez.Error.Failed", started.error());
                co_await export_seen();
            }
            done(invocation);
            co_return;
        }
        if (method == "StartDiscovery") {
            ble::ScanFilter filter;
            {
                std::lock_guard lock(m_);
                if (discovering_.contains(sender))
                    co_return fail(invocation, "org.bluez.Error.InProgress", "Operation already in progress");
                // Entered before the scan is awaited, so a second StartDiscovery from the same
                // caller is refused even while the first is still pending. If the scan fails, the
                // entry is taken out again.
                discovering_.insert(sender);
                // A caller that never set a filter gets a default one here.
                filter = filters_[sender];
            }
            auto started = co_await adapter_->start_scan(filter);
            if (!started) {
                {
                    std::lock_guard lock(m_);
                    discovering_.erase(sender);
                }
                co_return fail(invocation, "org.bluez.Error.Failed", started.error());
            }
            co_await export_seen();
            set_bool(kAdapterPath, kAdapter, "Discovering", true);
            done(invocation);
            co_return;
        }
        if (method == "StopDiscovery") {
            bool last = false;
            {
                std::lock_guard lock(m_);
                if (!discovering_.erase(sender))
                    co_return fail(invocation, "org.bluez.Error.Failed", "No discovery started");
                // The radio scans as long as one caller still wants it. With A and B discovering,
                // A's StopDiscovery is just answered; B's stops the scan and sets Discovering to
                // false.
                last = discovering_.empty();
            }
            if (last) {
                auto stopped = co_await adapter_->stop_scan();
                if (!stopped) co_return fail(invocation, "org.bluez.Error.Failed", stopped.error());
                set_bool(kAdapterPath, kAdapter, "Discovering", false);
            }
            done(invocation);
            co_return;
        }
        fail(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
    }

    asio::awaitable<void> device_method(const std::string& path, const std::string& method,
                                        GDBusMethodInvocation* invocation) {
        DeviceState* d = device_at(path);
        if (!d) co_return fail(invocation, "org.freedesktop.DBus.Error.UnknownObject", path);
        if (method == "Connect") {
            auto linked = co_await d->peripheral->connect();
            if (!linked) co_return fail(invocation, "org.bluez.Error.Failed", linked.error());
            Props changed;
            // Connected is collected here and sent together with ServicesResolved after the GATT
            // objects are exported, so a client that waits for ServicesResolved finds the complete
            // table.
            changed["Connected"] = Ref(g_variant_new_boolean(TRUE));
            // BlueZ resolves the services of a new link by itself.
            if (d->gatt.empty()) {
                auto discovered = co_await d->peripheral->discover_services();
                if (discovered) {
                    export_gatt(*d);
                    changed["ServicesResolved"] = Ref(g_variant_new_boolean(TRUE));
                } else {
                    // A failed discovery does not fail the Connect: the link is up, so Connected
                    // is reported and ServicesResolved is left out of the change.
                    std::fprintf(stderr, "[sim-bluez] service discovery of %s failed: %s\n",
                                 d->peripheral->id().c_str(), discovered.error().c_str());
                }
            }
            set(d->path, kDevice, changed);
            done(invocation);
            co_return;
        }
        if (method == "Disconnect") {
            auto down = co_await d->peripheral->disconnect();
            if (!down) co_return fail(invocation, "org.bluez.Error.Failed", down.error());
            // The GATT objects are gone and the properties updated before the caller gets its
            // answer.
            link_down(*d);
            done(invocation);
            co_return;
        }
        fail(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
    }

    asio::awaitable<void> char_method(const std::string& path, const std::string& method, const Ref& args,
                                      GDBusMethodInvocation* invocation) {
        // A copy, not a pointer into chars_: the link may go down while the radio is awaited, and
        // link_down would then erase the entry.
        std::optional<CharObject> target;
        {
            std::lock_guard lock(m_);
            if (auto it = chars_.find(path); it != chars_.end()) target = it->second;
        }
        DeviceState* d = target ? device_at(target->device) : nullptr;
        if (!d) co_return fail(invocation, "org.freedesktop.DBus.Error.UnknownObject", path);
        if (method == "ReadValue") {
            auto value = co_await d->peripheral->read(target->characteristic);
            if (!value) co_return fail(invocation, "org.bluez.Error.Failed", value.error());
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ay)", byte_array(*value)));
            co_return;
        }
        if (method == "WriteValue") {
            GVariant* value = g_variant_get_child_value(args.v, 0);
            GVariant* options = g_variant_get_child_value(args.v, 1);
            gsize n = 0;
            const auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(value, &n, 1));
            // Copied because data points into value, which is released before the write is
            // awaited.
            const core::Bytes bytes(data, data + n);
            const gchar* type = nullptr;
            // The "&s" format lends the string from options, so it is compared before the unref. A
            // type of "command" writes without response; another type, or none, writes with
            // response.
            const bool command = g_variant_lookup(options, "type", "&s", &type) && std::string_view(type) == "command";
            g_variant_unref(value);
            g_variant_unref(options);
            auto written =
                co_await d->peripheral->write(target->characteristic, bytes,
                                              command ? ble::WriteType::WithoutResponse : ble::WriteType::WithResponse);
            if (!written) co_return fail(invocation, "org.bluez.Error.Failed", written.error());
            done(invocation);
            co_return;
        }
        if (method == "StartNotify") {
            auto subscribed = co_await d->peripheral->subscribe(target->characteristic);
            if (!subscribed) co_return fail(invocation, "org.bluez.Error.Failed", subscribed.error());
            // The stream covers the whole device, so only the first StartNotify on a link opens
            // it. A second reader would emit from a stream of its own beside the first.
            if (!d->reading) {
                auto stream = co_await d->peripheral->notifications();
                if (!stream) co_return fail(invocation, "org.bluez.Error.Failed", stream.error());
                d->reading = true;
                asio::co_spawn(io_, forward_notifications(d, std::move(*stream)), asio::detached);
            }
            set_bool(path, kChar, "Notifying", true);
            done(invocation);
            co_return;
        }
        if (method == "StopNotify") {
            done(invocation);
            co_return;
        }
        fail(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
    }

    Fleet fleet_;
    GDBusConnection* connection_;
    GDBusNodeInfo* info_ = nullptr;
    asio::io_context io_;
    // Keeps io_.run() from returning while no coroutine is pending. It is built from io_, so it
    // must stay declared after it.
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    // Not joined anywhere: destroying the server while this thread runs would terminate the
    // process.
    std::thread io_thread_;
    ble::AdapterHandle adapter_;
    /// Fixed once started; each device's own state is touched on the io thread.
    std::vector<DeviceState> devices_;

    // Guards the containers below, since GetManagedObjects reads the tree on the main loop while
    // the io thread changes it. It must not be held across a co_await, where the coroutine would
    // keep it locked while other work runs on the same thread.
    std::mutex m_;
    std::vector<std::string> order_;
    std::map<std::string, Object> objects_;
    std::map<std::string, CharObject> chars_;
    // Keyed, like discovering_, by the caller's unique bus name, so clients do not share a filter
    // or a discovery session.
    std::map<std::string, ble::ScanFilter> filters_;
    std::set<std::string> discovering_;
};

}  // namespace

// Runs until the process is ended; returns 1 when there is no bus or the name cannot be owned.
int serve(Fleet fleet) {
    GError* error = nullptr;
    // Honours DBUS_SYSTEM_BUS_ADDRESS, which is how a test points the server at a bus of its own.
    // If this fails, no connection is tried and error still holds the reason.
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    GDBusConnection* connection =
        address ? g_dbus_connection_new_for_address_sync(
                      address,
                      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                      nullptr, nullptr, &error)
                : nullptr;
    g_free(address);
    if (!connection) {
        std::fprintf(stderr, "qorvi-sim-bluez: no system bus: %s\n", error ? error->message : "unknown");
        return 1;
    }
    // Leaked with the process: the server lives until it is ended.
    auto* server = new Server(std::move(fleet), connection);
    server->start();
    // The name last: whoever waits for it finds every object in place.
    GVariant* reply =
        g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "RequestName", g_variant_new("(su)", kName, 4u /* DO_NOT_QUEUE */),
                                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    // Stays 0 when the call itself failed, so the one test below covers both a failed request and
    // a name that already has an owner.
    guint32 result = 0;
    if (reply) {
        g_variant_get(reply, "(u)", &result);
        g_variant_unref(reply);
    }
    if (result != 1 /* PRIMARY_OWNER */) {
        std::fprintf(stderr, "qorvi-sim-bluez: cannot own %s\n", kName);
        return 1;
    }
    // Runs the default main context, where calls to the exported objects are dispatched; calls
    // that came in earlier wait until it starts. Nothing here quits the loop.
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop);
    return 0;
}

}  // namespace qorvi::sim::bluez
