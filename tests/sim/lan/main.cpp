// qorvi-sim-lan: simulated LAN controllers as a program, for browser tests.
// It reads a fleet of controllers from a JSON file, starts a request lane on
// 127.0.0.1 for each and one mDNS responder announcing them all, prints one
// JSON line with the responder's address and the lanes' ports, logs every
// request a lane saw as one JSON line on standard output, and runs until
// SIGINT or SIGTERM. A controller can hold an output fault report, which it
// answers to get_output_amperage and sends as status datagrams; a JSON line
// on standard input replaces a controller's report and sends it at once. A
// controller with a motor keeps its status, changed by the motor commands,
// and stops the motor itself when no run command came for 1.5 s, as the
// firmware's watchdog does.

#include "core/json.hpp"
#include "core/text.hpp"
#include "platform/crypto/crypto.hpp"
#include "sim/lan/device_frame.hpp"
#include "sim/lan/lane_server.hpp"
#include "sim/lan/mdns_responder.hpp"
#include "sim/lan/media_download.hpp"
#include "sim/lan/udp_peers.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

using namespace qorvi;
using namespace qorvi::sim::lan;

namespace {

constexpr const char* kUsage = "usage: qorvi-sim-lan --fleet FILE";

using Clock = std::chrono::steady_clock;

/// How long a running motor waits for the next run command before it stops itself.
constexpr auto kMotorWatchdog = std::chrono::milliseconds(1500);

/// A controller's motor: its status record and when the last run command came.
struct Motor {
    std::mutex m;
    core::Value status;
    Clock::time_point last_run{};
};

/// The motor status with every field, `given` over the defaults of an idle driver.
core::Value motor_status(const core::Value& given) {
    core::Value s{{"enabled", false},   {"speed", 50},       {"direction", "forward"},
                  {"fault", false},     {"pot_mode", false}, {"pot_mv", 0},
                  {"amps", 0},          {"amp_limit", 6},    {"fault_latched", false},
                  {"debounce_ms", 200}, {"max_trips", 6},    {"trip_mode", "window"},
                  {"window_ms", 10000}};
    for (const auto& [name, value] : given.items()) s[name] = value;
    return s;
}

/// The motor's answer to a motor command, or none for another command.
std::optional<Reply> motor_command(Motor& motor, const LaneRequest& r) {
    std::lock_guard lock(motor.m);
    auto& s = motor.status;
    const core::Value args = r.args.is_object() ? r.args : core::Value::object();
    if (r.command == "get_motor_status") return Reply::ok(r, s);
    if (r.command == "motor_control") {
        const std::string action =
            args.value("action", core::Value()).is_string() ? args["action"].get<std::string>() : "";
        if (action == "run") {
            s["enabled"] = true;
            if (args.value("speed", core::Value()).is_number()) s["speed"] = args["speed"];
            if (args.value("direction", core::Value()).is_string()) s["direction"] = args["direction"];
            motor.last_run = Clock::now();
        } else if (action == "stop") {
            s["enabled"] = false;
        } else {
            return Reply::status(r, "error", "bad_action");
        }
        return Reply::ok(r);
    }
    if (r.command == "motor_amp") {
        for (const char* name : {"limit_a", "debounce_ms", "max_trips", "trip_mode", "window_ms"}) {
            if (!args.contains(name)) continue;
            s[std::string(name) == "limit_a" ? "amp_limit" : name] = args[name];
        }
        return Reply::ok(r);
    }
    if (r.command == "motor_pot_mode") {
        s["pot_mode"] = args.value("enable", core::Value(false)).is_boolean() && args["enable"].get<bool>();
        return Reply::ok(r);
    }
    return std::nullopt;
}

struct ControllerSpec {
    std::string serial;
    std::string key_b64;
    int close_first = 0;  // connections closed before any answer
    /// command -> the acknowledgements, taken in turn and the last repeating:
    /// {status, detail, data} objects, or "close" to drop the connection.
    std::map<std::string, std::vector<core::Value>> acks;
    /// How many of each command's acknowledgements were taken.
    std::shared_ptr<std::map<std::string, std::size_t>> acks_taken =
        std::make_shared<std::map<std::string, std::size_t>>();
    std::shared_ptr<std::mutex> acks_lock = std::make_shared<std::mutex>();
    double wifi_rssi = -50;
    /// The controller's own files by "STORAGE:/path" (SD or SPIFFS), read and written by the file commands.
    std::shared_ptr<std::map<std::string, std::string>> files = std::make_shared<std::map<std::string, std::string>>();
    std::shared_ptr<std::mutex> files_lock = std::make_shared<std::mutex>();
    /// What get_build_info answers as its data.
    core::Value build_info = core::Value{{"version", "1.0.0"}, {"build", "sim"}, {"channel", "stable"}};
    /// The controller's motor, when it has one.
    std::shared_ptr<Motor> motor;
    /// How download_file misbehaves, if at all.
    MediaFault media_fault = MediaFault::none;
    /// The output fault report (null: none), shared with the status sender and standard input.
    std::shared_ptr<core::Value> faults = std::make_shared<core::Value>();
    std::shared_ptr<std::mutex> faults_lock = std::make_shared<std::mutex>();
    /// Where status datagrams go and how often; no port: none are sent.
    std::string status_ip;
    std::uint16_t status_port = 0;
    int status_every_ms = 1000;
};

/// The report with every output's trip count at zero, as a reset leaves it.
void zero_trip_counts(core::Value& report) {
    if (!report.is_object() || !report.contains("faults") || !report["faults"].is_array()) return;
    for (auto& fault : report["faults"]) {
        if (fault.is_object() && fault.contains("count")) fault["count"] = 0;
    }
}

/// The controller's answer to a fault command, or none for another command or without a report.
std::optional<Reply> fault_command(const ControllerSpec& spec, const LaneRequest& r) {
    std::lock_guard lock(*spec.faults_lock);
    if (spec.faults->is_null()) return std::nullopt;
    if (r.command == "get_output_amperage") return Reply::ok(r, *spec.faults);
    if (r.command == "reset_fault_counts") {
        zero_trip_counts(*spec.faults);
        return Reply::ok(r, core::Value());
    }
    return std::nullopt;
}

/// Sends a controller's report as sealed status datagrams, every `status_every_ms` and on demand.
class StatusLoop {
public:
    explicit StatusLoop(const ControllerSpec& spec)
        : spec_(spec), sender_(key_from_base64(spec.key_b64), "127.0.0.1", spec.status_ip, spec.status_port) {
        thread_ = std::thread([this] { run(); });
    }
    ~StatusLoop() {
        {
            std::lock_guard lock(m_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    StatusLoop(const StatusLoop&) = delete;
    StatusLoop& operator=(const StatusLoop&) = delete;

    /// Sends the report now, then keeps the pace.
    void poke() {
        {
            std::lock_guard lock(m_);
            poked_ = true;
        }
        cv_.notify_all();
    }

private:
    void send_once() {
        std::string text;
        {
            std::lock_guard lock(*spec_.faults_lock);
            if (spec_.faults->is_null()) return;
            text = core::compact(*spec_.faults);
        }
        sender_.send(text, ++counter_);
    }
    void run() {
        std::unique_lock lock(m_);
        while (!stop_) {
            lock.unlock();
            send_once();
            lock.lock();
            // A controller's own pacing of its status reports, or a new report at once.
            cv_.wait_for(lock, std::chrono::milliseconds(spec_.status_every_ms), [this] { return stop_ || poked_; });
            poked_ = false;
        }
    }
    const ControllerSpec& spec_;
    StatusSender sender_;
    std::uint64_t counter_ = 0;
    std::mutex m_;
    std::condition_variable cv_;
    bool stop_ = false;
    bool poked_ = false;
    std::thread thread_;
};

/// A storage name as the controller keeps it: "SD" or "SPIFFS" (the default, also for "internal").
std::string storage_key(const core::Value& args) {
    std::string storage = args.value("storage", core::Value()).is_string() ? args["storage"].get<std::string>() : "";
    std::transform(storage.begin(), storage.end(), storage.begin(), [](unsigned char c) { return std::toupper(c); });
    return storage == "SD" || storage == "EXTERNAL" ? "SD" : "SPIFFS";
}

/// A path with one leading slash and no trailing one ("/" for the root).
std::string folder_path(std::string path) {
    path.erase(0, path.find_first_not_of('/'));
    while (!path.empty() && path.back() == '/') path.pop_back();
    return "/" + path;
}

/// A file as the controller keeps it: "STORAGE:/path".
std::string file_key(const core::Value& args) {
    std::string name = args.value("file", core::Value()).is_string() ? args["file"].get<std::string>() : "";
    name.erase(0, name.find_first_not_of('/'));
    return name.empty() ? "" : storage_key(args) + ":" + folder_path(name);
}

/// A `files` member of the fleet file as a key: "storage:path", or a bare name on SPIFFS.
std::string seeded_key(const std::string& name) {
    const auto colon = name.find(':');
    if (colon == std::string::npos) return "SPIFFS:" + folder_path(name);
    return storage_key(core::Value{{"storage", name.substr(0, colon)}}) + ":" + folder_path(name.substr(colon + 1));
}

/// The entries directly in one folder: the files there, and the folders the deeper paths pass through.
core::Value folder_listing(const std::map<std::string, std::string>& files, const std::string& storage,
                           const std::string& folder) {
    const std::string prefix = storage + ":" + (folder == "/" ? "/" : folder + "/");
    std::map<std::string, core::Value> entries;  // by full path, so the answer comes in path order
    for (const auto& [key, text] : files) {
        if (key.rfind(prefix, 0) != 0) continue;
        const std::string rest = key.substr(prefix.size());
        const auto slash = rest.find('/');
        const std::string full = (folder == "/" ? "/" : folder + "/") + rest.substr(0, slash);
        if (slash == std::string::npos) {
            entries[full] = core::Value{{"name", full}, {"size", text.size()}, {"type", "file"}};
        } else {
            entries.try_emplace(full, core::Value{{"name", full}, {"size", 0}, {"type", "directory"}});
        }
    }
    core::Value list = core::Value::array();
    for (auto& [_, entry] : entries) list.push_back(std::move(entry));
    return list;
}

/// The controller's answer to a file command, or none for another command.
std::optional<Reply> file_command(const ControllerSpec& spec, const LaneRequest& r) {
    std::lock_guard lock(*spec.files_lock);
    auto& files = *spec.files;
    if (r.command == "read_file") {
        auto it = files.find(file_key(r.args));
        if (it == files.end()) return Reply::status(r, "error", "file not found");
        return Reply::ok(r, it->second);
    }
    if (r.command == "list_files") {
        const std::string storage = storage_key(r.args);
        const std::string folder =
            folder_path(r.args.value("path", core::Value()).is_string() ? r.args["path"].get<std::string>() : "/");
        return Reply::ok(
            r, core::Value{{"storage", storage}, {"path", folder}, {"files", folder_listing(files, storage, folder)}});
    }
    if (r.command == "delete_media") {
        const auto it = files.find(file_key(r.args));
        if (it == files.end()) return Reply::status(r, "error", "delete_failed");
        files.erase(it);
        return Reply::ok(r);
    }
    if (r.command == "get_build_info") return Reply::ok(r, spec.build_info);
    if (r.command == "write_file" && r.args.value("content", core::Value()).is_string()) {
        const std::string name = file_key(r.args);
        if (name.empty()) return Reply::status(r, "error", "no file specified");
        files[name] = r.args["content"].get<std::string>();
        return Reply::ok(r, core::Value{{"size", files[name].size()}});
    }
    return std::nullopt;
}

bool fail(std::string& error, std::string text) {
    error = std::move(text);
    return false;
}

/// Reads {"controllers":[{serial, key, closeFirst, wifiRssi, acks, files}]}.
bool load_fleet(const std::string& path, std::vector<ControllerSpec>& out, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    auto fleet = core::parse_json(text.str());
    if (!in || !fleet || !fleet->is_object() || !(*fleet)["controllers"].is_array()) {
        return fail(error, "the fleet file is not {\"controllers\":[…]}");
    }
    std::size_t i = 0;
    for (const auto& c : (*fleet)["controllers"]) {
        const std::string at = "controllers[" + std::to_string(i++) + "]";
        if (!c.is_object()) return fail(error, at + ": not an object");
        for (const auto& [name, _] : c.items()) {
            if (name != "serial" && name != "key" && name != "closeFirst" && name != "acks" && name != "wifiRssi" &&
                name != "files" && name != "buildInfo" && name != "motor" && name != "outputFaults" &&
                name != "status" && name != "mediaFault") {
                return fail(error, at + "." + name + ": not a member of a controller");
            }
        }
        ControllerSpec spec;
        if (!c.value("serial", core::Value()).is_string() || !c.value("key", core::Value()).is_string()) {
            return fail(error, at + ": needs a serial and a key");
        }
        spec.serial = c["serial"].get<std::string>();
        spec.key_b64 = c["key"].get<std::string>();
        if (c.contains("closeFirst")) {
            if (!c["closeFirst"].is_number_integer() || c["closeFirst"].get<int>() < 0) {
                return fail(error, at + ".closeFirst: a count of connections");
            }
            spec.close_first = c["closeFirst"].get<int>();
        }
        if (c.contains("wifiRssi")) {
            if (!c["wifiRssi"].is_number()) return fail(error, at + ".wifiRssi: a number");
            spec.wifi_rssi = c["wifiRssi"].get<double>();
        }
        if (c.contains("acks")) {
            if (!c["acks"].is_object()) return fail(error, at + ".acks: command to acknowledgement");
            for (const auto& [command, ack] : c["acks"].items()) {
                const std::string ack_at = at + ".acks." + command;
                const core::Value items = ack.is_array() ? ack : core::Value::array({ack});
                if (items.empty()) return fail(error, ack_at + ": at least one acknowledgement");
                for (const auto& item : items) {
                    if (!item.is_object() && item != "close") {
                        return fail(error, ack_at + ": an object, \"close\" or a list of them");
                    }
                    spec.acks[command].push_back(item);
                }
            }
        }
        if (c.contains("files")) {
            if (!c["files"].is_object()) return fail(error, at + ".files: \"storage:path\" or file name to text");
            for (const auto& [name, text] : c["files"].items()) {
                if (!text.is_string()) return fail(error, at + ".files." + name + ": a text");
                (*spec.files)[seeded_key(name)] = text.get<std::string>();
            }
        }
        if (c.contains("mediaFault")) {
            const auto fault =
                c["mediaFault"].is_string() ? media_fault_named(c["mediaFault"].get<std::string>()) : std::nullopt;
            if (!fault) return fail(error, at + ".mediaFault: busy, unreachable, stalled, bad_hash or silent");
            spec.media_fault = *fault;
        }
        if (c.contains("buildInfo")) {
            if (!c["buildInfo"].is_object()) return fail(error, at + ".buildInfo: an object");
            spec.build_info = c["buildInfo"];
        }
        if (c.contains("motor")) {
            if (!c["motor"].is_object()) return fail(error, at + ".motor: the motor's status fields");
            spec.motor = std::make_shared<Motor>();
            spec.motor->status = motor_status(c["motor"]);
            spec.motor->last_run = Clock::now();
        }
        if (c.contains("outputFaults")) {
            if (!c["outputFaults"].is_object()) return fail(error, at + ".outputFaults: a status report object");
            *spec.faults = c["outputFaults"];
        }
        if (c.contains("status")) {
            const auto& st = c["status"];
            const bool port_ok = st.is_object() && st.value("port", core::Value()).is_number_integer() &&
                                 st["port"].get<int>() > 0 && st["port"].get<int>() < 65536;
            if (!port_ok) return fail(error, at + ".status: {\"port\": the host's status port, \"everyMs\", \"ip\"}");
            spec.status_port = static_cast<std::uint16_t>(st["port"].get<int>());
            const core::Value ip = st.value("ip", core::Value("127.0.0.1"));
            spec.status_ip = ip.is_string() ? ip.get<std::string>() : "";
            if (spec.status_ip.empty()) return fail(error, at + ".status.ip: an address");
            if (st.contains("everyMs")) {
                if (!st["everyMs"].is_number_integer() || st["everyMs"].get<int>() < 10) {
                    return fail(error, at + ".status.everyMs: milliseconds, 10 or more");
                }
                spec.status_every_ms = st["everyMs"].get<int>();
            }
        }
        out.push_back(std::move(spec));
    }
    return true;
}

/// The base64 text decodes to 32 bytes (key_from_base64 does not say).
bool valid_key(const std::string& text) {
    auto bytes = core::base64_decode(text);
    return bytes && bytes->size() == 32;
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::optional<std::string> fleet_path;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--fleet" && i + 1 < args.size()) {
            fleet_path = args[++i];
        } else {
            std::fprintf(stderr, "%s\n", kUsage);
            return 2;
        }
    }
    if (!fleet_path) {
        std::fprintf(stderr, "%s\n", kUsage);
        return 2;
    }
    std::vector<ControllerSpec> specs;
    std::string error;
    if (!load_fleet(*fleet_path, specs, error)) {
        std::fprintf(stderr, "qorvi-sim-lan: %s\n", error.c_str());
        return 2;
    }
    for (const auto& s : specs) {
        if (!valid_key(s.key_b64)) {
            std::fprintf(stderr, "qorvi-sim-lan: the key of %s is not Base64 of 32 bytes\n", s.serial.c_str());
            return 2;
        }
    }

    // Block the stop signals before any thread starts, then wait for one.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    const auto started = Clock::now();
    const auto at_ms = [started] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    };
    std::mutex out_lock;
    auto print = [&](const core::Value& line) {
        std::lock_guard lock(out_lock);
        std::cout << core::compact(line) << '\n' << std::flush;
    };

    std::vector<std::unique_ptr<LaneServer>> lanes;
    std::vector<MdnsInstance> instances;
    core::Value ports = core::Value::array();
    for (const auto& spec : specs) {
        auto lane = std::make_unique<LaneServer>(key_from_base64(spec.key_b64));
        // A downloaded media file joins the controller's files under its path on SPIFFS.
        auto media = std::make_shared<MediaDownloads>(
            spec.media_fault, [&print, serial = spec.serial, files = spec.files, lock = spec.files_lock](
                                  const std::string& path, std::string bytes) {
                const auto digest =
                    crypto::sha256(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
                print(core::Value{{"serial", serial},
                                  {"stored", path},
                                  {"size", bytes.size()},
                                  {"sha256", digest ? core::hex(*digest) : ""}});
                std::lock_guard held(*lock);
                (*files)[file_key(core::Value{{"file", path}, {"storage", "SPIFFS"}})] = std::move(bytes);
            });
        lane->set_script([&print, &at_ms, spec, media](const LaneRequest& r) -> std::optional<Reply> {
            std::optional<core::Value> ack;
            if (auto it = spec.acks.find(r.command); it != spec.acks.end()) {
                std::lock_guard lock(*spec.acks_lock);
                std::size_t& taken = (*spec.acks_taken)[r.command];
                ack = it->second[std::min(taken, it->second.size() - 1)];
                taken += 1;
            }
            const bool closed = r.connection <= spec.close_first || (ack && *ack == "close");
            print(core::Value{{"serial", spec.serial},
                              {"connection", r.connection},
                              {"command", r.command},
                              {"args", r.args},
                              {"closed", closed},
                              {"atMs", at_ms()}});
            if (closed) return Reply::close();
            if (ack) {
                (*ack)["id"] = r.id;
                if (!ack->contains("status")) (*ack)["status"] = "ok";
                return Reply::json(std::move(*ack));
            }
            if (spec.motor) {
                if (auto reply = motor_command(*spec.motor, r)) return reply;
            }
            if (auto reply = fault_command(spec, r)) return reply;
            if (auto reply = media->answer(r)) return reply;
            if (auto reply = file_command(spec, r)) return reply;
            if (r.command == "get_diagnostics") return Reply::ok(r, core::Value{{"wifi_rssi", spec.wifi_rssi}});
            return std::nullopt;  // the lane's own default: "ok", and the write_file transfer
        });
        const std::uint16_t port = lane->port();
        instances.push_back(MdnsInstance{"qorvi-" + spec.serial,
                                         "qorvi-" + lower(spec.serial) + ".local.",
                                         port,
                                         {"tcp=" + std::to_string(port)},
                                         {"127.0.0.1"},
                                         true});
        ports.push_back(core::Value{{"serial", spec.serial}, {"tcpPort", port}});
        lanes.push_back(std::move(lane));
    }
    // Each motor's watchdog: a running motor without a run command for 1.5 s stops.
    std::vector<std::jthread> watchdogs;
    for (const auto& spec : specs) {
        if (!spec.motor) continue;
        watchdogs.emplace_back([&print, &at_ms, serial = spec.serial, motor = spec.motor](std::stop_token stop) {
            std::mutex idle;
            std::condition_variable_any tick;
            while (!stop.stop_requested()) {
                {
                    std::unique_lock lock(idle);
                    tick.wait_for(lock, stop, std::chrono::milliseconds(50), [] { return false; });
                }
                std::lock_guard lock(motor->m);
                if (motor->status["enabled"] == true && Clock::now() - motor->last_run >= kMotorWatchdog) {
                    motor->status["enabled"] = false;
                    print(core::Value{{"serial", serial}, {"watchdog", "motor stopped"}, {"atMs", at_ms()}});
                }
            }
        });
    }
    MdnsResponder responder;
    responder.set_instances(std::move(instances));

    std::map<std::string, std::unique_ptr<StatusLoop>> status_loops;
    for (const auto& spec : specs) {
        if (spec.status_port != 0) status_loops[spec.serial] = std::make_unique<StatusLoop>(spec);
    }
    print(core::Value{{"mdns", "127.0.0.1:" + std::to_string(responder.port())}, {"controllers", ports}});

    // {"serial": …, "outputFaults": {…}} on standard input: the controller's new report, sent at once.
    std::thread input([&] {
        std::string line;
        while (std::getline(std::cin, line)) {
            auto v = core::parse_json(line);
            if (!v || !v->is_object() || !v->value("serial", core::Value()).is_string() ||
                !v->value("outputFaults", core::Value()).is_object()) {
                std::fprintf(stderr, "qorvi-sim-lan: not {\"serial\", \"outputFaults\"}: %s\n", line.c_str());
                continue;
            }
            const std::string serial = (*v)["serial"].get<std::string>();
            auto spec =
                std::find_if(specs.begin(), specs.end(), [&](const ControllerSpec& s) { return s.serial == serial; });
            if (spec == specs.end()) {
                std::fprintf(stderr, "qorvi-sim-lan: no controller %s\n", serial.c_str());
                continue;
            }
            {
                std::lock_guard lock(*spec->faults_lock);
                *spec->faults = (*v)["outputFaults"];
            }
            if (auto it = status_loops.find(serial); it != status_loops.end()) it->second->poke();
        }
    });
    input.detach();

    int signal = 0;
    sigwait(&stop_signals, &signal);
    // The reader of standard input may still be waiting for a line: leave without unwinding under it.
    std::cout << std::flush;
    std::_Exit(0);
}
