#pragma once
// A D-Bus of the test's own, standing in for the system bus: a dbus-daemon
// started by the test, whose address goes into DBUS_SYSTEM_BUS_ADDRESS for
// the test process and the programs it starts, and the stand-ins for BlueZ
// on it. Nothing here ever reaches the machine's own system bus.
//
//   PrivateBus bus;                     // dbus-daemon, DBUS_SYSTEM_BUS_ADDRESS set
//   BluezMock mock(bus);                // python3-dbusmock's bluez5 template as org.bluez
//   auto adapter = mock.add_adapter("hci0");

#include "platform/ble/bluez/variant.hpp"

#include <gio/gio.h>

#include <sys/types.h>

#include <array>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace qorvi::testing {

using ble::bluez::Variant;

/// A child process, ended (SIGTERM, then waited for) with the object.
class ChildProcess {
public:
    ChildProcess() = default;
    /// Starts `argv`; its standard output goes to `stdout_fd` when not -1
    /// (else nowhere), its standard error to the test's unless `quiet`.
    explicit ChildProcess(const std::vector<std::string>& argv, int stdout_fd = -1, bool quiet = false);
    ChildProcess(ChildProcess&& o) noexcept : pid_(std::exchange(o.pid_, -1)) {}
    ChildProcess& operator=(ChildProcess&& o) noexcept {
        if (this != &o) {
            stop();
            pid_ = std::exchange(o.pid_, -1);
        }
        return *this;
    }
    ~ChildProcess() { stop(); }
    void stop();
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

class PrivateBus {
public:
    PrivateBus();
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    const std::string& address() const { return address_; }
    /// The test's own connection to the bus.
    GDBusConnection* connection() const { return connection_; }
    /// Waits (a bounded number of short polls) until `name` has an owner;
    /// false when it never gets one.
    bool wait_for_name(const std::string& name, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
    /// A method call on `name`; throws with the error text when it fails.
    Variant call(const std::string& name, const std::string& path, const std::string& iface, const std::string& method,
                 GVariant* params) const;

private:
    ChildProcess daemon_;
    std::string address_;
    std::string saved_address_;
    bool had_address_ = false;
    GDBusConnection* connection_ = nullptr;
};

/// python3-dbusmock's bluez5 template, owning org.bluez on the private bus.
class BluezMock {
public:
    explicit BluezMock(const PrivateBus& bus);

    /// Adds adapter /org/bluez/<name>.
    std::string add_adapter(const std::string& name);
    /// Adds a device under the adapter; `name` is its Name and Alias.
    std::string add_device(const std::string& adapter, const std::string& address, const std::string& name);
    /// Removes a device the way BlueZ does (RemoveDevice on its adapter).
    void remove_device(const std::string& adapter, const std::string& device);
    /// Sets properties of one interface of an object and emits PropertiesChanged.
    void update(const std::string& path, const std::string& iface, GVariant* props);
    /// Emits PropertiesChanged as BlueZ does, without touching the stored
    /// values (for members the template cannot update, and for invalidations).
    void emit_changed(const std::string& path, const std::string& iface, GVariant* changed,
                      const std::vector<std::string>& invalidated = {});
    /// Makes the device look connected with its services resolved, as
    /// BlueZ would after a Connect (the template does neither itself).
    void link_up(const std::string& device);
    /// Adds an object with one interface and methods (name, in, out, code).
    void add_object(const std::string& path, const std::string& iface, GVariant* props,
                    const std::vector<std::array<std::string, 4>>& methods);
    /// Replaces a method of an object by Python code.
    void add_method(const std::string& path, const std::string& iface, const std::string& name,
                    const std::string& in_sig, const std::string& out_sig, const std::string& code);
    /// The arguments of every recorded call of `method` on the object.
    std::vector<Variant> calls(const std::string& path, const std::string& method);
    /// Adds a GATT service; answers its path.
    std::string add_service(const std::string& device, int handle, const std::string& uuid);
    /// Adds a characteristic with these Flags; ReadValue answers its Value.
    std::string add_characteristic(const std::string& service, int handle, const std::string& uuid,
                                   const std::vector<std::string>& flags);
    std::string add_descriptor(const std::string& characteristic, int handle, const std::string& uuid);

private:
    const PrivateBus& bus_;
    ChildProcess mock_;
};

}  // namespace qorvi::testing
