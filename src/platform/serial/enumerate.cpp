#include "platform/serial/enumerate.hpp"

#include "core/files.hpp"
#include "core/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <system_error>

namespace qorvi::serial {

namespace fs = std::filesystem;

namespace {

/// A sysfs attribute without its trailing newline; nothing when absent.
std::optional<std::string> attribute(const fs::path& dir, const char* name) {
    auto text = core::read_file(dir / name);
    if (!text) return std::nullopt;
    std::string value = *text;
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
    return value;
}

std::optional<std::uint16_t> hex_attribute(const fs::path& dir, const char* name) {
    auto text = attribute(dir, name);
    if (!text) return std::nullopt;
    const std::string_view digits = core::trim_unicode_whitespace(*text);
    std::uint16_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
    if (ec != std::errc{} || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
    return value;
}

/// The name of the bus or class a device directory belongs to: the last
/// component of its `subsystem` link.
std::string subsystem_of(const fs::path& dir) {
    std::error_code ec;
    const auto target = fs::read_symlink(dir / "subsystem", ec);
    return ec ? std::string() : target.filename().string();
}

bool is_usb_interface(const fs::path& dir) {
    if (subsystem_of(dir) != "usb") return false;
    auto uevent = attribute(dir, "uevent");
    return uevent && (uevent->starts_with("DEVTYPE=usb_interface") ||
                      uevent->find("\nDEVTYPE=usb_interface") != std::string::npos);
}

struct Classified {
    PortKind kind = PortKind::unknown;
    std::optional<UsbDetails> usb;
};

/// The USB device above the first USB interface on the way from `device`
/// up the tree (a CDC port's device is the interface itself, a USB-serial
/// adapter's port sits one level below it); nothing when its identifiers
/// cannot be read.
std::optional<UsbDetails> usb_device_of(const fs::path& interface) {
    const fs::path usb_device = interface.parent_path();
    auto vid = hex_attribute(usb_device, "idVendor");
    auto pid = hex_attribute(usb_device, "idProduct");
    if (!vid || !pid) return std::nullopt;
    return UsbDetails{*vid, *pid, attribute(usb_device, "serial"), attribute(usb_device, "manufacturer"),
                      attribute(usb_device, "product")};
}

Classified classify(const std::string& tty, const fs::path& device, const fs::path& root) {
    // A Bluetooth serial link is Bluetooth even when its adapter is a USB
    // dongle: the walk stops at the Bluetooth device, below the dongle's
    // USB interface.
    if (tty.starts_with("rfcomm")) return {PortKind::bluetooth, std::nullopt};
    fs::path dir = device;
    for (int depth = 0; depth < 64 && dir != root && dir.has_relative_path(); ++depth, dir = dir.parent_path()) {
        if (subsystem_of(dir) == "bluetooth") return {PortKind::bluetooth, std::nullopt};
        if (is_usb_interface(dir)) {
            auto usb = usb_device_of(dir);
            return usb ? Classified{PortKind::usb, std::move(usb)} : Classified{};
        }
    }
    const std::string subsystem = subsystem_of(device);
    if (subsystem == "pci") return {PortKind::pci, std::nullopt};
    if (subsystem == "platform") return {PortKind::platform, std::nullopt};
    return {};
}

}  // namespace

core::Outcome<std::vector<PortInfo>> list_ports(const Places& places) {
    const fs::path class_dir = places.sysfs_root / "class" / "tty";
    std::error_code ec;
    std::vector<std::string> names;
    for (fs::directory_iterator it(class_dir, ec), end; !ec && it != end; it.increment(ec)) {
        names.push_back(it->path().filename().string());
    }
    if (ec) return core::fail(fmt::format("could not read {}: {}", class_dir.string(), core::os_error(ec.value())));
    std::sort(names.begin(), names.end());

    std::error_code root_ec;
    const fs::path root = fs::weakly_canonical(places.sysfs_root, root_ec);
    std::vector<PortInfo> ports;
    for (const auto& name : names) {
        // Virtual terminals, the console and pseudo-terminals have no device.
        std::error_code dev_ec;
        const fs::path device = fs::canonical(class_dir / name / "device", dev_ec);
        if (dev_ec) continue;
        auto [kind, usb] = classify(name, device, root);
        ports.push_back(PortInfo{(places.dev_dir / name).string(), kind, std::move(usb)});
    }
    return ports;
}

}  // namespace qorvi::serial
