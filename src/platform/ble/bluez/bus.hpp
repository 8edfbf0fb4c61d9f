#pragma once
// The BlueZ central's link to the system bus: a thread of its own running a
// GMainContext, where every GDBus call is made and every signal arrives, and
// the mirror of BlueZ's objects that the signals keep current.
//
// A call is made on the GDBus thread; its reply goes into a mailbox that the
// calling task waits on. A task cancelled in that wait cancels the call's
// GCancellable and leaves; the reply, if one still comes, lands in the
// mailbox nobody reads any more, never in a later call.
//
// Per device it keeps what BlueZ does not: the notification feeds the back
// end has opened, the characteristics it subscribed to, and the wakers of
// tasks waiting for a property change. A signal never waits on the back end:
// notifications are queued in the feeds, unbounded and in arrival order.

#include "core/outcome.hpp"
#include "platform/ble/bluez/variant.hpp"
#include "platform/ble/mailbox.hpp"
#include "platform/ble/notification_stream.hpp"

#include <gio/gio.h>

#include <asio/awaitable.hpp>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qorvi::ble::bluez {

inline constexpr const char* kService = "org.bluez";
inline constexpr const char* kAdapterIface = "org.bluez.Adapter1";
inline constexpr const char* kDeviceIface = "org.bluez.Device1";
inline constexpr const char* kGattServiceIface = "org.bluez.GattService1";
inline constexpr const char* kGattCharacteristicIface = "org.bluez.GattCharacteristic1";
inline constexpr const char* kGattDescriptorIface = "org.bluez.GattDescriptor1";

/// A failed D-Bus call: BlueZ's error name (empty for a local failure such
/// as a time-out) and the text the central reports.
struct CallError {
    std::string name;
    std::string text;
};

template <class T>
using CallOutcome = std::expected<T, CallError>;

/// One object as BlueZ exports it: interface → properties.
using ObjectProps = std::map<std::string, PropertyMap>;

class Bus {
public:
    Bus();
    ~Bus();
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    /// Connects to the system bus on first use (and again after a failed
    /// try); false when there is none.
    asio::awaitable<bool> connected();

    /// Calls `method` on org.bluez; the reply's tuple, or the error. Throws
    /// asio::error::operation_aborted when the calling task is cancelled.
    asio::awaitable<CallOutcome<Variant>> call(std::string path, std::string iface, std::string method, Variant params);

    /// Reads every object BlueZ holds (GetManagedObjects) into the mirror;
    /// objects the mirror knows already keep their signal-fed state.
    asio::awaitable<CallOutcome<void>> sync_objects();

    // ---- the mirror (any thread) ----
    /// Paths of the present objects with `iface`, in the order first seen.
    std::vector<std::string> paths_with(const std::string& iface) const;
    /// The properties of one interface of a present object.
    std::optional<PropertyMap> props(const std::string& path, const std::string& iface) const;
    /// Every present object under `prefix` + "/", in the order first seen.
    std::vector<std::pair<std::string, ObjectProps>> objects_under(const std::string& prefix) const;

    // ---- per device (any thread) ----
    /// A new stream of the device's notifications; fails when the device has
    /// no link.
    core::Outcome<NotificationStream> open_stream(const std::string& device);
    /// Notes that the back end subscribed to the characteristic object
    /// `characteristic` (UUID `uuid`) of `device`.
    void note_subscribed(const std::string& device, const std::string& characteristic, const Uuid& uuid);
    /// The link is gone: every stream ends, the subscriptions go.
    void end_link(const std::string& device);
    /// A waker that is pushed on every property change or removal of `device`;
    /// it stays registered while the caller holds it.
    std::shared_ptr<Mailbox<int>> watch(const std::string& device);

private:
    struct Device {
        std::vector<NotificationFeed> feeds;
        /// Characteristic object path → UUID, for the subscribed ones.
        std::map<std::string, Uuid> subscribed;
        std::vector<std::weak_ptr<Mailbox<int>>> watchers;
    };
    struct Object {
        ObjectProps interfaces;
        bool present = true;
    };

    /// Runs `fn` on the GDBus thread.
    void invoke(std::function<void()> fn);
    void run_loop();
    void subscribe_signals();
    void merge_object(const std::string& path, GVariant* interfaces, bool replace);
    void on_signal(const gchar* path, const gchar* iface, const gchar* name, GVariant* params);
    void on_properties_changed(const std::string& path, GVariant* params);
    void on_interfaces_removed(GVariant* params);
    void wake_locked(const std::string& device);
    void end_link_locked(const std::string& device);
    static void signal_thunk(GDBusConnection*, const gchar* sender, const gchar* path, const gchar* iface,
                             const gchar* name, GVariant* params, gpointer self);

    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::thread thread_;

    mutable std::mutex m_;
    /// Touched on the GDBus thread only, once connected; read under m_.
    GDBusConnection* connection_ = nullptr;
    std::vector<guint> subscriptions_;
    std::vector<std::string> order_;
    std::map<std::string, Object> objects_;
    std::map<std::string, Device> devices_;
};

/// The text of a failed call: "org.bluez.Error.Failed: Operation already in progress".
std::string call_error_text(const GError* error);

}  // namespace qorvi::ble::bluez
