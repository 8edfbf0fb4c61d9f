/*
 * Talks to BlueZ over a private system-bus connection and turns its signals into a locked mirror
 * of objects, wake-ups and notification feeds. Work posted with invoke runs on the loop thread,
 * and results come back to the coroutines through mailboxes. A connection has to be made with
 * connected() before a call can go out, and making it also sets up the signal subscriptions. One
 * GetManagedObjects reply fills the mirror, and the signal handlers then edit it under m_. Those
 * handlers also end a device's feeds when its link drops and wake the tasks that watch it.
 */
#include "platform/ble/bluez/bus.hpp"

#include "core/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <utility>

namespace qorvi::ble::bluez {

namespace {

constexpr const char* kObjectManager = "org.freedesktop.DBus.ObjectManager";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";

struct GErrorFree {
    void operator()(GError* e) const {
        if (e) g_error_free(e);
    }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

using CallBox = Mailbox<CallOutcome<Variant>>;

/// What a pending call's reply callback needs; freed by the callback.
struct Pending {
    // Held here as well as by the waiting task, so the mailbox lasts until the later of the two is
    // done with it.
    std::shared_ptr<CallBox> box;
    std::shared_ptr<GCancellable> cancellable;
};

// Takes ownership of the Pending first, so that it is freed on each way out, including the
// cancelled one where nothing is pushed.
void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    GError* raw = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw);
    ErrorPtr error(raw);
    if (reply) {
        pending->box->push(Variant::adopt(reply));
        return;
    }
    // A cancelled call's reply is dropped: its task has left already.
    if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
    // Null unless the error came from the remote side, so a time-out or a lost connection gives an
    // empty name and matches none of the error names a caller compares with.
    gchar* name = g_dbus_error_get_remote_error(error.get());
    CallError failed{name ? name : "", call_error_text(error.get())};
    g_free(name);
    pending->box->push(std::unexpected(std::move(failed)));
}

}  // namespace

// GLib puts the remote name into the message. For "GDBus.Error:org.bluez.Error.NotReady: Resource
// Not Ready" the name is read first, the prefix is stripped, and the two are joined as
// "org.bluez.Error.NotReady: Resource Not Ready". A local error has no remote name and keeps its
// message as it is.
std::string call_error_text(const GError* error) {
    if (!error) return "unknown D-Bus failure";
    gchar* name = g_dbus_error_get_remote_error(error);
    if (!name) return error->message;
    // Stripping edits the message in place and the caller's error is const, so a copy is stripped.
    GError* copy = g_error_copy(error);
    g_dbus_error_strip_remote_error(copy);
    std::string text = fmt::format("{}: {}", name, copy->message);
    g_error_free(copy);
    g_free(name);
    return text;
}

Bus::Bus() {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    // Started last, because run_loop reads context_ and loop_ straight away.
    thread_ = std::thread([this] { run_loop(); });
}

Bus::~Bus() {
    // The connection is taken down on the loop thread, where the rest of the code uses it, and the
    // request to end the loop is made there too, after the close.
    invoke([this] {
        if (connection_) {
            for (guint id : subscriptions_) g_dbus_connection_signal_unsubscribe(connection_, id);
            subscriptions_.clear();
            // Disconnected before the close, so that the "closed" handler is not called for a Bus
            // that is being destroyed.
            g_signal_handlers_disconnect_by_data(connection_, this);
            // Closing fails the calls still pending, so that their callbacks
            // run (and free what they hold) before the loop ends.
            g_dbus_connection_close_sync(connection_, nullptr, nullptr);
            g_object_unref(connection_);
            connection_ = nullptr;
        }
        // Quitting is left to a low-priority source, so callbacks that the close has queued at
        // default priority run first. A direct g_main_loop_quit here would end the loop with them
        // still waiting.
        GSource* quit = g_idle_source_new();
        g_source_set_priority(quit, G_PRIORITY_LOW);
        g_source_set_callback(
            quit,
            [](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            loop_, nullptr);
        g_source_attach(quit, context_);
        g_source_unref(quit);
    });
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
        return;
    }
    thread_.join();
    // Released only after the join, since the loop thread uses both until run_loop returns.
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
}

void Bus::run_loop() {
    // GDBus delivers replies and signals to the context that is the thread default where the call
    // or subscription was made. Without this push they would go to the global default context and
    // not to this loop.
    g_main_context_push_thread_default(context_);
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
}

// The function is moved to the heap, because it may run after this call has returned, and the
// destroy callback frees it. On the loop thread GLib runs it at once; from another thread it is
// queued, and work posted before the loop starts waits for it.
void Bus::invoke(std::function<void()> fn) {
    g_main_context_invoke_full(
        context_, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            // One run only; the source is not to be called again.
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(fn)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

asio::awaitable<bool> Bus::connected() {
    auto box = std::make_shared<Mailbox<bool>>();
    // Connecting blocks the loop thread and not the calling task. Since that thread runs one
    // request at a time, two tasks that ask together cannot open two connections: the second finds
    // connection_ set.
    invoke([this, box] {
        if (connection_) {
            box->push(true);
            return;
        }
        GError* raw = nullptr;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &raw);
        ErrorPtr error(raw);
        if (!address) {
            box->push(false);
            return;
        }
        // A connection of our own, not the process-wide shared one: closing
        // it, or the bus going away, never ends the process.
        GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &raw);
        // The slot was still null when it was passed the second time, as GLib requires, because an
        // address had been obtained without an error.
        error.reset(raw);
        g_free(address);
        if (!connection) {
            box->push(false);
            return;
        }
        connection_ = connection;
        g_dbus_connection_set_exit_on_close(connection_, FALSE);
        // A closed connection is dropped; the next use connects anew.
        g_signal_connect(connection_, "closed", G_CALLBACK(+[](GDBusConnection* c, gboolean, GError*, gpointer self) {
                             auto* bus = static_cast<Bus*>(self);
                             // Ignores a connection that is no longer the current one, as its
                             // reference has been given up already.
                             if (bus->connection_ != c) return;
                             for (guint id : bus->subscriptions_) g_dbus_connection_signal_unsubscribe(c, id);
                             bus->subscriptions_.clear();
                             g_signal_handlers_disconnect_by_data(c, self);
                             g_object_unref(c);
                             bus->connection_ = nullptr;
                         }),
                         this);
        // Comes before the answer is pushed, so a caller that sees true already has the
        // subscriptions in place.
        subscribe_signals();
        box->push(true);
    });
    auto mail = co_await box->receive();
    co_return mail.item.value_or(false);
}

void Bus::subscribe_signals() {
    // Subscribed before the first GetManagedObjects goes out, so that no
    // change between the two is missed.
    for (const char* name : {"InterfacesAdded", "InterfacesRemoved"}) {
        subscriptions_.push_back(g_dbus_connection_signal_subscribe(connection_, kService, kObjectManager, name,
                                                                    nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                                    &Bus::signal_thunk, this, nullptr));
    }
    // The null path and null first argument leave the match open to every object and interface of
    // the service; on_properties_changed picks out what matters.
    subscriptions_.push_back(g_dbus_connection_signal_subscribe(connection_, kService, kProperties, "PropertiesChanged",
                                                                nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                                &Bus::signal_thunk, this, nullptr));
}

asio::awaitable<CallOutcome<Variant>> Bus::call(std::string path, std::string iface, std::string method,
                                                Variant params) {
    auto box = std::make_shared<CallBox>();
    // g_cancellable_new returns one reference, which the shared pointer gives back with
    // g_object_unref.
    std::shared_ptr<GCancellable> cancellable(g_cancellable_new(), g_object_unref);
    invoke([this, box, cancellable, path = std::move(path), iface = std::move(iface), method = std::move(method),
            params = std::move(params)] {
        if (!connection_) {
            box->push(std::unexpected(CallError{"", "not connected to the system bus"}));
            return;
        }
        // GDBus refuses a malformed path without ever running the callback, which would leave the
        // task waiting for good. So the path is checked here, and this failure, like the missing
        // connection above, is pushed as an answer.
        if (!g_variant_is_object_path(path.c_str())) {
            box->push(std::unexpected(CallError{"", fmt::format("not an object path: {}", path)}));
            return;
        }
        // The timeout of -1 means GDBus's default, and the null reply type accepts a reply of
        // whatever type.
        g_dbus_connection_call(connection_, kService, path.c_str(), iface.c_str(), method.c_str(), params.get(),
                               nullptr, G_DBUS_CALL_FLAGS_NONE, -1, cancellable.get(), &on_reply,
                               new Pending{box, cancellable});
    });
    try {
        auto mail = co_await box->receive();
        co_return std::move(*mail.item);
    } catch (const std::system_error&) {
        // Cancelled in its wait: the call goes too, and its late reply with it.
        g_cancellable_cancel(cancellable.get());
        throw;
    }
}

asio::awaitable<CallOutcome<void>> Bus::sync_objects() {
    auto reply = co_await call("/", kObjectManager, "GetManagedObjects", {});
    if (!reply) co_return std::unexpected(reply.error());
    // Checked before the child is taken, because the call itself did not demand a reply type.
    if (!g_variant_is_of_type(reply->get(), G_VARIANT_TYPE("(a{oa{sa{sv}}})")))
        co_return std::unexpected(CallError{"", "GetManagedObjects answered an unexpected type"});
    const Variant objects = Variant::adopt(g_variant_get_child_value(reply->get(), 0));
    GVariantIter iter;
    g_variant_iter_init(&iter, objects.get());
    const gchar* path = nullptr;
    GVariant* interfaces = nullptr;
    // The path is borrowed from the container and stays valid while objects lives. The "@" value
    // is a new reference, so it is adopted on each round.
    while (g_variant_iter_next(&iter, "{&o@a{sa{sv}}}", &path, &interfaces)) {
        const Variant owned = Variant::adopt(interfaces);
        // Passes false for replace, because a signal handled while the reply was under way may
        // have left newer values than the reply holds.
        merge_object(path, owned.get(), false);
    }
    co_return CallOutcome<void>{};
}

// Adds one object's interfaces to the mirror. With replace the given properties take the place of
// the stored ones; without it an interface already stored is left alone and only missing ones are
// added. If the mirror has Device1 and the reply brings Device1 and Battery1, just Battery1 is
// taken over. The lock is held for one object at a time.
void Bus::merge_object(const std::string& path, GVariant* interfaces, bool replace) {
    std::lock_guard lock(m_);
    auto [it, inserted] = objects_.try_emplace(path);
    // order_ and objects_ grow together here and neither ever loses a path, so lookups with at()
    // for the paths in order_ cannot throw. A removed object that returns keeps its first place.
    if (inserted) order_.push_back(path);
    Object& object = it->second;
    if (!object.present) {
        object.interfaces.clear();
        object.present = true;
    }
    GVariantIter iter;
    g_variant_iter_init(&iter, interfaces);
    const gchar* iface = nullptr;
    GVariant* props = nullptr;
    while (g_variant_iter_next(&iter, "{&s@a{sv}}", &iface, &props)) {
        const Variant owned = Variant::adopt(props);
        if (replace || !object.interfaces.contains(iface)) object.interfaces[iface] = property_map(owned.get());
    }
    if (devices_.contains(path)) wake_locked(path);
}

void Bus::signal_thunk(GDBusConnection*, const gchar*, const gchar* path, const gchar* iface, const gchar* name,
                       GVariant* params, gpointer self) {
    static_cast<Bus*>(self)->on_signal(path, iface, name, params);
}

// Routes by signal name, after a type check here or in the handler, so a signal with unexpected
// parameters is dropped and not unpacked wrongly.
void Bus::on_signal(const gchar* path, const gchar* iface, const gchar* name, GVariant* params) {
    const std::string_view signal = name;
    if (std::string_view(iface) == kProperties && signal == "PropertiesChanged") {
        on_properties_changed(path, params);
    } else if (signal == "InterfacesAdded" && g_variant_is_of_type(params, G_VARIANT_TYPE("(oa{sa{sv}})"))) {
        // The added object is named in the parameters; the path argument is that of the object
        // that sent the signal.
        const gchar* object = nullptr;
        GVariant* interfaces = nullptr;
        g_variant_get(params, "(&o@a{sa{sv}})", &object, &interfaces);
        const Variant owned = Variant::adopt(interfaces);
        merge_object(object, owned.get(), true);
    } else if (signal == "InterfacesRemoved") {
        on_interfaces_removed(params);
    }
}

void Bus::on_properties_changed(const std::string& path, GVariant* params) {
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(sa{sv}as)"))) return;
    const gchar* iface = nullptr;
    GVariant* changed_raw = nullptr;
    GVariant* invalidated_raw = nullptr;
    g_variant_get(params, "(&s@a{sv}@as)", &iface, &changed_raw, &invalidated_raw);
    const Variant changed_v = Variant::adopt(changed_raw);
    const Variant invalidated_v = Variant::adopt(invalidated_raw);
    PropertyMap changed = property_map(changed_v.get());

    std::lock_guard lock(m_);
    auto it = objects_.find(path);
    // A change for an object the mirror does not hold as present creates no entry. The link and
    // notification handling below runs either way.
    if (it != objects_.end() && it->second.present) {
        PropertyMap& props = it->second.interfaces[iface];
        for (const auto& [key, value] : changed) props[key] = value;
        GVariantIter iter;
        g_variant_iter_init(&iter, invalidated_v.get());
        const gchar* gone = nullptr;
        while (g_variant_iter_next(&iter, "&s", &gone)) props.erase(gone);
    }

    const std::string_view interface = iface;
    if (interface == kDeviceIface) {
        // An absent "Connected" gives no value, which does not equal false, so only an explicit
        // false ends the link.
        if (bool_of(changed, "Connected") == false) end_link_locked(path);
        if (devices_.contains(path)) wake_locked(path);
        return;
    }
    if (interface != kGattCharacteristicIface) return;
    // Read from the change itself and not from the mirror, so a value equal to the last one is
    // still delivered as a notification of its own.
    auto value = changed.find("Value");
    if (value == changed.end()) return;
    for (auto& [device_path, device] : devices_) {
        auto sub = device.subscribed.find(path);
        // The map is keyed by the characteristic's object path, and its UUID is what readers see.
        // A value for a path no device has subscribed to falls through the loop and is ignored.
        if (sub == device.subscribed.end()) continue;
        auto bytes = bytes_of(value->second.get());
        if (!bytes) {
            core::log_err("ble", "notification on {} dropped: its value is not a byte array", sub->second.text());
            return;
        }
        if (bytes->size() > kMaxAttributeValue) {
            core::log_err("ble", "notification on {} dropped: {} bytes, more than {}", sub->second.text(),
                          bytes->size(), kMaxAttributeValue);
            return;
        }
        const Notification n{sub->second, std::move(*bytes)};
        // A feed whose push reports false is removed, so abandoned streams do not pile up.
        std::erase_if(device.feeds, [&](const NotificationFeed& feed) { return !feed.push(n); });
        return;
    }
}

void Bus::on_interfaces_removed(GVariant* params) {
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(oas)"))) return;
    const gchar* path = nullptr;
    GVariant* ifaces_raw = nullptr;
    g_variant_get(params, "(&o@as)", &path, &ifaces_raw);
    const Variant ifaces = Variant::adopt(ifaces_raw);
    std::lock_guard lock(m_);
    auto it = objects_.find(path);
    if (it == objects_.end()) return;
    bool device_gone = false;
    GVariantIter iter;
    g_variant_iter_init(&iter, ifaces.get());
    const gchar* iface = nullptr;
    while (g_variant_iter_next(&iter, "&s", &iface)) {
        it->second.interfaces.erase(iface);
        if (std::string_view(iface) == kDeviceIface) device_gone = true;
    }
    // The entry stays with its place in order_ and is only marked absent. An object that loses
    // some interfaces but keeps others is still present.
    if (it->second.interfaces.empty()) it->second.present = false;
    // Losing the device interface counts as losing the link, even if no "Connected" change came
    // before it.
    if (device_gone) {
        end_link_locked(path);
        if (devices_.contains(path)) wake_locked(path);
    }
}

std::vector<std::string> Bus::paths_with(const std::string& iface) const {
    std::lock_guard lock(m_);
    std::vector<std::string> out;
    for (const auto& path : order_) {
        const Object& object = objects_.at(path);
        if (object.present && object.interfaces.contains(iface)) out.push_back(path);
    }
    return out;
}

std::optional<PropertyMap> Bus::props(const std::string& path, const std::string& iface) const {
    std::lock_guard lock(m_);
    auto it = objects_.find(path);
    if (it == objects_.end() || !it->second.present) return std::nullopt;
    auto found = it->second.interfaces.find(iface);
    if (found == it->second.interfaces.end()) return std::nullopt;
    return found->second;
}

std::vector<std::pair<std::string, ObjectProps>> Bus::objects_under(const std::string& prefix) const {
    std::lock_guard lock(m_);
    std::vector<std::pair<std::string, ObjectProps>> out;
    const std::string head = prefix + "/";
    for (const auto& path : order_) {
        const Object& object = objects_.at(path);
        if (object.present && path.starts_with(head)) out.emplace_back(path, object.interfaces);
    }
    return out;
}

core::Outcome<NotificationStream> Bus::open_stream(const std::string& device) {
    // The link check and the adding of the feed share one lock. A disconnect signal therefore
    // comes either before, and the check fails, or after, and ends the new feed.
    std::lock_guard lock(m_);
    auto it = objects_.find(device);
    bool linked = false;
    if (it != objects_.end() && it->second.present) {
        auto props = it->second.interfaces.find(kDeviceIface);
        linked = props != it->second.interfaces.end() && bool_of(props->second, "Connected") == true;
    }
    if (!linked) return core::fail("the peripheral is not connected");
    auto [stream, feed] = make_notification_stream();
    devices_[device].feeds.push_back(std::move(feed));
    return std::move(stream);
}

void Bus::note_subscribed(const std::string& device, const std::string& characteristic, const Uuid& uuid) {
    std::lock_guard lock(m_);
    devices_[device].subscribed[characteristic] = uuid;
}

void Bus::end_link(const std::string& device) {
    std::lock_guard lock(m_);
    end_link_locked(device);
}

// Needs m_ held. Each feed is ended before it is dropped, while the device's watchers stay
// registered. A second call finds nothing left to end, so an explicit disconnect and the signal
// for it may both come here.
void Bus::end_link_locked(const std::string& device) {
    auto it = devices_.find(device);
    if (it == devices_.end()) return;
    for (const auto& feed : it->second.feeds) feed.end();
    it->second.feeds.clear();
    it->second.subscribed.clear();
}

// Only a weak reference is kept, so dropping the returned mailbox is enough to unregister. Expired
// entries are cleared here and in wake_locked, which keeps the list from growing.
std::shared_ptr<Mailbox<int>> Bus::watch(const std::string& device) {
    auto box = std::make_shared<Mailbox<int>>();
    std::lock_guard lock(m_);
    auto& watchers = devices_[device].watchers;
    std::erase_if(watchers, [](const auto& w) { return w.expired(); });
    watchers.push_back(box);
    return box;
}

// Needs m_ held. The pushed 0 carries no meaning: a woken task has to read the properties again to
// learn what changed.
void Bus::wake_locked(const std::string& device) {
    auto& watchers = devices_[device].watchers;
    std::erase_if(watchers, [](const auto& w) { return w.expired(); });
    for (const auto& weak : watchers)
        if (auto box = weak.lock()) box->push(0);
}

}  // namespace qorvi::ble::bluez
