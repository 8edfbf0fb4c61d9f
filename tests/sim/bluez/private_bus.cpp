/*
 * Gives a test a D-Bus daemon of its own and a python3-dbusmock BlueZ on it that the test can
 * shape and inspect. The daemon's address is put into DBUS_SYSTEM_BUS_ADDRESS, which later child
 * processes inherit, so the bus has to be constructed before the mock and before the code under
 * test connects. Each change to the mock is a blocking call through PrivateBus::call, which throws
 * if it fails. GVariants handed in as parameters are floating and are consumed by the call they go
 * into.
 */
#include "sim/bluez/private_bus.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace qorvi::testing {

// Starts the program with stdout on the given descriptor, or on /dev/null for a negative one. A
// program that cannot be executed is not reported here: the child exits with 127, and the caller
// notices only that no address or bus name turns up. The death signal is tied to the thread that
// forks, so that thread must outlive the child's use.
ChildProcess::ChildProcess(const std::vector<std::string>& argv, int stdout_fd, bool quiet) {
    // execvp wants writable strings, so the arguments are copied, and this is done before the
    // fork.
    std::vector<std::string> args = argv;
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // A test that dies leaves no bus or stand-in behind.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (stdout_fd >= 0) {
            ::dup2(stdout_fd, STDOUT_FILENO);
        } else {
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, STDOUT_FILENO);
        }
        if (quiet) ::dup2(::open("/dev/null", O_WRONLY), STDERR_FILENO);
        std::vector<char*> raw;
        for (auto& a : args) raw.push_back(a.data());
        // execvp finds the end of the argument list by this null.
        raw.push_back(nullptr);
        ::execvp(raw[0], raw.data());
        ::_exit(127);
    }
}

void ChildProcess::stop() {
    // Makes a second stop harmless, and keeps kill from ever getting 0 or -1, which would signal a
    // whole process group or every process it may reach.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // The child has been reaped and its number may be used again, so it is forgotten.
    pid_ = -1;
}

PrivateBus::PrivateBus() {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    // The daemon prints its address into the pipe. The parent then closes its own write end, since
    // otherwise a daemon that died silently would leave the read below waiting for ever.
    daemon_ = ChildProcess({"dbus-daemon", "--session", "--nofork", "--print-address"}, fds[1], true);
    ::close(fds[1]);
    // Reads one byte at a time up to the newline: the daemon keeps its output open while it runs,
    // so waiting for the end of the file would not return.
    char c = 0;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') address_.push_back(c);
    ::close(fds[0]);
    if (address_.empty()) throw std::runtime_error("dbus-daemon printed no address");

    // Keeps the old value for the destructor, with a flag because an unset variable must be unset
    // again and not left empty. Buses that overlap must therefore end in the reverse order of
    // their creation.
    if (const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) {
        had_address_ = true;
        saved_address_ = old;
    }
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);

    GError* error = nullptr;
    // The message-bus flag makes GDBus say Hello to the daemon, which must happen before a bus
    // accepts other calls.
    connection_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!connection_) {
        // Copied first, because freeing the error frees its message.
        std::string text = error->message;
        g_error_free(error);
        throw std::runtime_error("cannot connect to the private bus: " + text);
    }
}

PrivateBus::~PrivateBus() {
    // The connection is closed while the daemon still runs, and the daemon is stopped after it.
    if (connection_) {
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
    }
    daemon_.stop();
    if (had_address_)
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", saved_address_.c_str(), 1);
    else
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

// Asks the bus again and again, with pauses of 20 ms, until the name has an owner or the limit has
// passed. A failed query counts as "not owned yet". With a limit of zero the bus is not asked at
// all.
bool PrivateBus::wait_for_name(const std::string& name, std::chrono::milliseconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
            g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        gboolean owned = FALSE;
        if (reply) {
            g_variant_get(reply, "(b)", &owned);
            g_variant_unref(reply);
        }
        if (owned) return true;
        // The stand-in is another process that takes its name when it is
        // ready; the bus is asked again shortly.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Consumes `params` and returns the reply, which D-Bus always wraps in a tuple, even for a single
// value. No reply type is demanded, so the caller has to know the signature.
Variant PrivateBus::call(const std::string& name, const std::string& path, const std::string& iface,
                         const std::string& method, GVariant* params) const {
    GError* error = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(connection_, name.c_str(), path.c_str(), iface.c_str(), method.c_str(), params,
                                    nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (!reply) {
        std::string text = fmt::format("{}.{} on {}: {}", iface, method, path, error->message);
        g_error_free(error);
        throw std::runtime_error(text);
    }
    return Variant::adopt(reply);
}

namespace {
constexpr const char* kMockIface = "org.freedesktop.DBus.Mock";
constexpr const char* kBluezMockIface = "org.bluez.Mock";

// `&s` lends a pointer into the variant's own data; returning a std::string copies the text before
// the variant goes away.
std::string child_string(const Variant& v) {
    const gchar* text = nullptr;
    g_variant_get_child(v.get(), 0, "&s", &text);
    return text;
}
}  // namespace

// The mock joins the bus named in the environment it inherits, so `bus` must be constructed first,
// and it must outlive this object, which keeps a reference. Returning only once the name is owned
// lets callers use the mock at once.
BluezMock::BluezMock(const PrivateBus& bus)
    : bus_(bus), mock_({"/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "bluez5"}) {
    if (!bus_.wait_for_name("org.bluez")) throw std::runtime_error("the BlueZ mock did not come up");
}

// Returns the new object's path, so "hci0" gives "/org/bluez/hci0".
std::string BluezMock::add_adapter(const std::string& name) {
    return child_string(
        bus_.call("org.bluez", "/", kBluezMockIface, "AddAdapter", g_variant_new("(ss)", name.c_str(), "test-host")));
}

std::string BluezMock::add_device(const std::string& adapter, const std::string& address, const std::string& name) {
    return child_string(bus_.call("org.bluez", "/", kBluezMockIface, "AddDevice",
                                  g_variant_new("(sss)", adapter.c_str(), address.c_str(), name.c_str())));
}

// Goes through the adapter's own RemoveDevice, so `adapter` is the short name while `device` is
// the full object path from add_device.
void BluezMock::remove_device(const std::string& adapter, const std::string& device) {
    bus_.call("org.bluez", "/org/bluez/" + adapter, "org.bluez.Adapter1", "RemoveDevice",
              g_variant_new("(o)", device.c_str()));
}

// Changes the stored properties and has the mock signal the change, so later reads and listeners
// agree. The `@` in the format inserts the finished dictionary as it is.
void BluezMock::update(const std::string& path, const std::string& iface, GVariant* props) {
    bus_.call("org.bluez", path, kMockIface, "UpdateProperties", g_variant_new("(s@a{sv})", iface.c_str(), props));
}

// Sends the signal alone and leaves the mock's stored properties as they were. Each argument is
// wrapped in a variant, because EmitSignal takes a list of them and matches it to the signature
// `sa{sv}as`.
void BluezMock::emit_changed(const std::string& path, const std::string& iface, GVariant* changed,
                             const std::vector<std::string>& invalidated) {
    std::vector<const gchar*> gone;
    for (const auto& g : invalidated) gone.push_back(g.c_str());
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("av"));
    g_variant_builder_add(&args, "v", g_variant_new_string(iface.c_str()));
    g_variant_builder_add(&args, "v", changed);
    g_variant_builder_add(&args, "v", g_variant_new_strv(gone.data(), static_cast<gssize>(gone.size())));
    bus_.call("org.bluez", path, kMockIface, "EmitSignal",
              g_variant_new("(sss@av)", "org.freedesktop.DBus.Properties", "PropertiesChanged", "sa{sv}as",
                            g_variant_builder_end(&args)));
}

// Sets both properties in one update, so a listener does not see a connected device whose services
// are still unresolved.
void BluezMock::link_up(const std::string& device) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&b, "{sv}", "Connected", g_variant_new_boolean(TRUE));
    g_variant_builder_add(&b, "{sv}", "ServicesResolved", g_variant_new_boolean(TRUE));
    update(device, "org.bluez.Device1", g_variant_builder_end(&b));
}

// Each method is given as name, input signature, output signature and Python code, in that order.
void BluezMock::add_object(const std::string& path, const std::string& iface, GVariant* props,
                           const std::vector<std::array<std::string, 4>>& methods) {
    GVariantBuilder m;
    g_variant_builder_init(&m, G_VARIANT_TYPE("a(ssss)"));
    for (const auto& [name, in, out, code] : methods)
        g_variant_builder_add(&m, "(ssss)", name.c_str(), in.c_str(), out.c_str(), code.c_str());
    bus_.call("org.bluez", "/", kMockIface, "AddObject",
              g_variant_new("(ss@a{sv}@a(ssss))", path.c_str(), iface.c_str(), props, g_variant_builder_end(&m)));
}

// Called on the object itself, where add_object goes through the root. A method of the same name
// is replaced, which is how tests swap in failures and delays.
void BluezMock::add_method(const std::string& path, const std::string& iface, const std::string& name,
                           const std::string& in_sig, const std::string& out_sig, const std::string& code) {
    bus_.call("org.bluez", path, kMockIface, "AddMethod",
              g_variant_new("(sssss)", iface.c_str(), name.c_str(), in_sig.c_str(), out_sig.c_str(), code.c_str()));
}

// Returns the arguments of each logged call to `method`, oldest first, without the times. Nothing
// is cleared, so a later query includes the earlier calls.
std::vector<Variant> BluezMock::calls(const std::string& path, const std::string& method) {
    auto reply = bus_.call("org.bluez", path, kMockIface, "GetMethodCalls", g_variant_new("(s)", method.c_str()));
    std::vector<Variant> out;
    GVariant* list = g_variant_get_child_value(reply.get(), 0);
    GVariantIter iter;
    g_variant_iter_init(&iter, list);
    guint64 when = 0;
    // `@av` hands out a new reference on each round, which the Variant adopts. g_variant_iter_loop
    // would release it itself and must not be used here.
    GVariant* args = nullptr;
    while (g_variant_iter_next(&iter, "(t@av)", &when, &args)) out.push_back(Variant::adopt(args));
    g_variant_unref(list);
    return out;
}

std::string BluezMock::add_service(const std::string& device, int handle, const std::string& uuid) {
    // The handle is written as four hex digits: 0x10 gives ".../service0010".
    const std::string path = fmt::format("{}/service{:04x}", device, handle);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&b, "{sv}", "UUID", g_variant_new_string(uuid.c_str()));
    g_variant_builder_add(&b, "{sv}", "Primary", g_variant_new_boolean(TRUE));
    g_variant_builder_add(&b, "{sv}", "Device", g_variant_new_object_path(device.c_str()));
    add_object(path, "org.bluez.GattService1", g_variant_builder_end(&b), {});
    return path;
}

std::string BluezMock::add_characteristic(const std::string& service, int handle, const std::string& uuid,
                                          const std::vector<std::string>& flags) {
    const std::string path = fmt::format("{}/char{:04x}", service, handle);
    std::vector<const gchar*> strv;
    for (const auto& f : flags) strv.push_back(f.c_str());
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&b, "{sv}", "UUID", g_variant_new_string(uuid.c_str()));
    g_variant_builder_add(&b, "{sv}", "Service", g_variant_new_object_path(service.c_str()));
    g_variant_builder_add(&b, "{sv}", "Flags", g_variant_new_strv(strv.data(), static_cast<gssize>(strv.size())));
    // The property must exist from the start, as the ReadValue code below returns whatever is
    // stored in it.
    g_variant_builder_add(&b, "{sv}", "Value", g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, nullptr, 0, 1));
    g_variant_builder_add(&b, "{sv}", "Notifying", g_variant_new_boolean(FALSE));
    // Methods with empty code just succeed. WriteValue is logged but leaves Value alone, and
    // StartNotify does not touch Notifying, so a test makes a notification by updating Value.
    add_object(path, "org.bluez.GattCharacteristic1", g_variant_builder_end(&b),
               {{
                   {"ReadValue", "a{sv}", "ay", "ret = self.props['org.bluez.GattCharacteristic1']['Value']"},
                   {"WriteValue", "aya{sv}", "", ""},
                   {"StartNotify", "", "", ""},
                   {"StopNotify", "", "", ""},
               }});
    return path;
}

// The path hangs below the characteristic's, so the descriptor's place in the tree comes from both
// its path and its Characteristic property.
std::string BluezMock::add_descriptor(const std::string& characteristic, int handle, const std::string& uuid) {
    const std::string path = fmt::format("{}/desc{:04x}", characteristic, handle);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&b, "{sv}", "UUID", g_variant_new_string(uuid.c_str()));
    g_variant_builder_add(&b, "{sv}", "Characteristic", g_variant_new_object_path(characteristic.c_str()));
    add_object(path, "org.bluez.GattDescriptor1", g_variant_builder_end(&b), {});
    return path;
}

}  // namespace qorvi::testing
