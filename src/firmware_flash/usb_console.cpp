#include "firmware_flash/usb_console.hpp"

#include "core/clock.hpp"
#include "core/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace qorvi::firmware_flash {

namespace {

using core::Clock;

constexpr std::string_view kBrand = "QORVI ";
constexpr std::string_view kErrorWord = "ERR";

bool is_busy_description(std::string description) {
    std::transform(description.begin(), description.end(), description.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (std::string_view word : {"busy", "in use", "denied", "access"})
        if (description.find(word) != std::string::npos) return true;
    return false;
}

/// The first `count` characters (not bytes) of a valid UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t count) {
    std::size_t i = 0;
    for (std::size_t seen = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xc0) == 0x80) continue;  // inside a character
        if (seen++ == count) break;
    }
    return text.substr(0, i);
}

/// What one complete console line means to the exchange.
struct LineVerdict {
    enum class Kind { other, reply, device_error } kind = Kind::other;
    std::string text;  // the value, or the error's whole text after the brand
};

LineVerdict judge_line(std::string_view line, std::string_view reply_word) {
    if (line.size() < kBrand.size() || !line.starts_with(kBrand)) return {};
    const std::string_view rest = line.substr(kBrand.size());
    if (rest.size() > reply_word.size() && rest.starts_with(reply_word) && rest[reply_word.size()] == ' ') {
        return {LineVerdict::Kind::reply,
                std::string(core::trim_unicode_whitespace(rest.substr(reply_word.size() + 1)))};
    }
    if (line.size() >= kBrand.size() + kErrorWord.size() && rest.starts_with(kErrorWord)) {
        return {LineVerdict::Kind::device_error, std::string(core::trim_unicode_whitespace(rest))};
    }
    return {};
}

/// Writes the request line and drains it. The exchange goes on when either
/// fails: it then hears nothing and ends on its budget.
void send_request(serial::Port& port, const std::string& line) {
    if (port.write_all(line)) (void)port.flush();
}

}  // namespace

core::Value UsbPortEntry::to_json() const {
    core::Value v = core::Value::object();
    v["portName"] = port_name;
    v["product"] = core::or_null(product);
    v["vid"] = vid;
    v["pid"] = pid;
    v["isEsp"] = is_esp;
    return v;
}

bool is_esp_vendor(std::uint16_t vid) { return vid == 0x303A || vid == 0x10C4 || vid == 0x1A86 || vid == 0x0403; }

std::optional<UsbPortEntry> to_serial_port_info(const serial::PortInfo& port) {
    if (port.kind != serial::PortKind::usb || !port.usb) return std::nullopt;
    return UsbPortEntry{port.name, port.usb->product, port.usb->vid, port.usb->pid, is_esp_vendor(port.usb->vid)};
}

std::vector<UsbPortEntry> list_serial_ports(const serial::Places& places) {
    auto ports = serial::list_ports(places);
    if (!ports) return {};
    std::vector<UsbPortEntry> entries;
    for (const auto& port : *ports)
        if (auto entry = to_serial_port_info(port)) entries.push_back(std::move(*entry));
    std::stable_partition(entries.begin(), entries.end(), [](const UsbPortEntry& e) { return e.is_esp; });
    return entries;
}

core::Outcome<std::string> console_request(const serial::Opener& open, const std::string& port_name,
                                           std::string_view request_word, std::string_view reply_word) {
    auto opened = open(port_name, serial::Settings{console::kBaudRate, console::kReadTimeout});
    if (!opened) {
        if (is_busy_description(opened.error().description)) return core::fail(std::string(kPortBusy));
        return core::fail(fmt::format("Couldn't open {}: {}", port_name, opened.error().description));
    }
    serial::Port& port = **opened;

    // Either may be refused (a pseudo-terminal has no modem lines); the
    // console works without them.
    (void)port.set_dtr(true);
    (void)port.set_rts(false);

    core::block_for(console::kSettle);
    (void)port.discard_input();

    const std::string request = fmt::format("QORVI {}\n", request_word);
    send_request(port, request);

    const auto deadline = core::deadline_after(console::kBudget);
    auto next_repeat = core::deadline_after(console::kRepeat);
    std::size_t received = 0;
    std::string pending;  // decoded text not yet split into lines
    std::size_t scanned = 0;  // how much of `pending` holds no line feed
    std::string last_line;
    std::array<std::uint8_t, console::kReadSize> buffer{};

    for (;;) {
        if (Clock::now() >= deadline) {
            if (received == 0) {
                return core::fail(std::string(
                    "No data from the device over USB (port stayed silent). The firmware console may be on a "
                    "different USB interface."));
            }
            return core::fail(fmt::format(
                "Got {} bytes but no 'QORVI {}' reply (last line: {}). The firmware may be too old to support "
                "this command.",
                received, reply_word, first_chars(last_line, console::kLastLineChars)));
        }
        if (Clock::now() >= next_repeat) {
            send_request(port, request);
            next_repeat = core::deadline_after(console::kRepeat);
        }

        // A read waits at most its time-out, and never past the next repeat
        // or the end of the budget, so that both come on time.
        const auto until = std::min(next_repeat, deadline);
        port.set_read_timeout(
            std::clamp<Clock::duration>(until - Clock::now(), Clock::duration::zero(), console::kReadTimeout));
        auto got = port.read(buffer);
        if (!got) {
            if (got.error().timed_out()) continue;
            return core::fail(fmt::format("Read from {} failed: {}", port_name, got.error().description));
        }
        if (*got == 0) continue;
        received += *got;
        // Each read is decoded by itself: a character split between two
        // reads becomes replacement characters.
        pending += core::utf8_lossy(std::span(buffer.data(), *got));

        std::size_t start = 0;
        for (std::size_t feed; (feed = pending.find('\n', std::max(start, scanned))) != std::string::npos;
             start = feed + 1) {
            const std::string_view line =
                core::trim_unicode_whitespace(std::string_view(pending).substr(start, feed - start));
            auto verdict = judge_line(line, reply_word);
            if (verdict.kind == LineVerdict::Kind::reply) return std::move(verdict.text);
            if (verdict.kind == LineVerdict::Kind::device_error) {
                return core::fail(fmt::format("Device error: {}", verdict.text));
            }
            last_line = std::string(line);
        }
        // A device may send a long stretch without a line feed; only the new
        // text is searched next time, and handled lines are dropped at once.
        pending.erase(0, start);
        scanned = pending.size();
    }
}

core::Outcome<std::string> read_device_serial(const serial::Opener& open, const std::string& port) {
    return console_request(open, port, "GETSERIAL", "SERIAL");
}

core::Value FirmwareInfo::to_json() const {
    core::Value v = core::Value::object();
    v["version"] = version;
    v["variant"] = variant;
    v["serial"] = serial;
    return v;
}

core::Outcome<FirmwareInfo> read_firmware_info(const serial::Opener& open, const std::string& port) {
    auto value = console_request(open, port, "GETFWINFO", "FWINFO");
    if (!value) return core::fail(std::move(value.error()));
    auto parsed = core::parse_json_reporting(*value);
    if (!parsed) return core::fail(fmt::format("Bad FWINFO JSON: {} ({})", parsed.error(), *value));
    auto member = [&](const char* name) -> std::string {
        if (!parsed->is_object()) return {};
        auto it = parsed->find(name);
        if (it == parsed->end() || !it->is_string()) return {};
        return std::string(core::trim_unicode_whitespace(it->get_ref<const std::string&>()));
    };
    return FirmwareInfo{member("version"), member("variant"), member("serial")};
}

}  // namespace qorvi::firmware_flash
