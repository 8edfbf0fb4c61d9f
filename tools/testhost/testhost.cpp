#include "testhost.hpp"

#include "../host/virtual_time_driver.hpp"

#include "app/context.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "device_service/text_command.hpp"
#include "platform/desktop/assets.hpp"
#include "platform/desktop/builtins.hpp"
#include "platform/desktop/permissions.hpp"
#include "platform/desktop/secure_store.hpp"
#include "platform/desktop/updater/updater.hpp"
#include "platform/runtime/main_loop.hpp"
#include "sim/ble/device_files.hpp"
#include "sim/ble/fleet.hpp"
#include "v1_transport/requests.hpp"

#include <fmt/format.h>
#include <httplib.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <future>
#include <iterator>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace qorvi::testhost {

namespace {

/// Each request a simulated controller decodes is reported as one JSON line on
/// standard output: {"deviceRequest":{"device":…,"command":…,"opcode":…,"body":…}},
/// the body the text of the request's JSON record (null without one). A line
/// written to the legacy command characteristic is reported the same way, with
/// "opcode" null, "line" true and the text after the first ':' as its body.
/// Bodies that carry a secret are not shown.
void report_device_requests(const sim::Fleet& fleet) {
    const auto opcode_of = [](std::string_view name) -> std::optional<std::uint8_t> {
        for (const auto& entry : v1_transport::kV1Opcodes)
            if (entry.name == name) return entry.opcode;
        return std::nullopt;
    };
    const auto report = [](std::string_view device, const core::Value& fields) {
        core::Value request{{"device", device}};
        for (const auto& [key, value] : fields.items()) request[key] = value;
        core::write_console(core::LogStream::out, core::compact(core::Value{{"deviceRequest", request}}) + "\n");
    };
    for (std::size_t i = 0; i < fleet.size(); ++i) {
        const sim::Device& device = fleet.device(i);
        device.controller->observe([id = device.peripheral->id(), report](const sim::Request& request) {
            std::string_view name;
            for (const auto& entry : v1_transport::kV1Opcodes)
                if (entry.opcode == request.opcode) name = entry.name;
            const bool secret = device_service::has_redacted_body(request.opcode);
            const auto body = request.record(0x80);
            report(id, core::Value{{"command", name},
                                   {"opcode", request.opcode},
                                   {"body", !body    ? core::Value(nullptr)
                                            : secret ? core::Value(core::kRedacted)
                                                     : core::Value(core::utf8_lossy(*body))}});
        });
        device.controller->observe_lines([id = device.peripheral->id(), report, opcode_of](const std::string& line) {
            const auto colon = line.find(':');
            const std::string name = line.substr(0, colon);
            const auto opcode = opcode_of(name);
            core::Value body = nullptr;
            if (colon != std::string::npos) {
                const auto* rest = reinterpret_cast<const std::uint8_t*>(line.data()) + colon + 1;
                body = opcode && device_service::has_redacted_body(*opcode)
                           ? core::Value(core::kRedacted)
                           : core::Value(core::utf8_lossy(std::span(rest, line.size() - colon - 1)));
            }
            report(id, core::Value{{"command", name}, {"opcode", nullptr}, {"line", true}, {"body", body}});
        });
    }
}

/// One act on a simulated controller from outside the page: its kind, the
/// controller's id, for setFile the file and its new text, and for
/// answerError the command's name.
struct SimCommand {
    std::string_view kind;
    std::string id;
    sim::FileKey file;
    std::string content;
    std::string command;
};

/// The act a line of standard input names, or why it names none.
core::Outcome<SimCommand> parse_sim_command(const core::Value& line) {
    constexpr std::array<std::string_view, 3> kLinkActs{"dropLink", "outOfRange", "inRange"};
    const auto shape = [] {
        return core::fail(
            "expected {\"dropLink\" | \"outOfRange\" | \"inRange\": \"<controller id>\"}, {\"setFile\": "
            "{\"id\": \"<controller id>\", \"path\": \"<storage>:<path>\", \"content\": \"<text>\"}} or "
            "{\"answerError\": {\"id\": \"<controller id>\", \"command\": \"<name>\"}}");
    };
    if (!line.is_object() || line.size() != 1) return shape();
    const std::string& key = line.begin().key();
    const core::Value& value = line.begin().value();
    for (auto kind : kLinkActs)
        if (key == kind && value.is_string()) return SimCommand{kind, value.get<std::string>(), {}, {}, {}};
    if ((key != "setFile" && key != "answerError") || !value.is_object()) return shape();
    const auto text = [&value](const char* member) -> std::optional<std::string> {
        if (!value.contains(member) || !value[member].is_string()) return std::nullopt;
        return value[member].get<std::string>();
    };
    const std::size_t members = key == "setFile" ? 3 : 2;
    const auto id = text("id");
    if (!id || value.size() != members) return shape();
    if (key == "answerError") {
        const auto command = text("command");
        if (!command || command->empty()) return shape();
        return SimCommand{"answerError", *id, {}, {}, *command};
    }
    const auto path = text("path");
    const auto content = text("content");
    if (!path || !content) return shape();
    const auto file = sim::file_key(*path);
    if (!file) return core::fail(fmt::format("setFile: {} is not \"storage:path\"", *path));
    return SimCommand{"setFile", *id, *file, *content, {}};
}

/// Lines on standard input act on the simulated controllers from outside the
/// page, as the world around a test's controller would:
/// - {"dropLink": "<id>"}: the controller ends its link (rebooted); it can be
///   connected again at once;
/// - {"outOfRange": "<id>"}: it leaves the radio's reach: its link ends and
///   every connect fails, until
/// - {"inRange": "<id>"}: it is back within reach;
/// - {"setFile": {"id": "<id>", "path": "<storage>:<path>", "content": "<text>"}}:
///   the file on the controller holds that text from now on, as when the
///   device's own panel or another computer changed it: its next read and
///   its checksum give the new text;
/// - {"answerError": {"id": "<id>", "command": "<name>"}}: from now on the
///   controller answers every line of that command on its legacy command
///   characteristic with status "ERROR" alone, as a device that refuses a
///   command it answered before.
/// Each line is answered on standard output with {"simDone": <the line>} once
/// it has taken effect, or {"simError": "<why>"}. The reader ends with
/// standard input. It reads the descriptor itself: a thread blocked in the C
/// library's stdin would hold that stream's lock, which the flush of every
/// stream at the host's end waits for.
void take_sim_commands(sim::Fleet fleet) {
    std::thread([fleet = std::move(fleet)] {
        const auto answer = [](const char* key, const core::Value& value) {
            core::write_console(core::LogStream::out, core::compact(core::Value{{key, value}}) + "\n");
        };
        std::string pending;
        std::array<char, 512> buf{};
        for (;;) {
            const auto newline = pending.find('\n');
            if (newline == std::string::npos) {
                const ssize_t n = ::read(STDIN_FILENO, buf.data(), buf.size());
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return;
                pending.append(buf.data(), static_cast<std::size_t>(n));
                continue;
            }
            const std::string line = pending.substr(0, newline);
            pending.erase(0, newline + 1);
            if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
            const core::Value parsed = core::parse_json(line).value_or(core::Value());
            const auto command = parse_sim_command(parsed);
            if (!command) {
                answer("simError", command.error());
                continue;
            }
            const sim::Device device = fleet.device(command->id);
            if (!device.peripheral) {
                answer("simError", fmt::format("no simulated controller {}", command->id));
                continue;
            }
            if (command->kind == "dropLink") {
                device.peripheral->drop_link();
            } else if (command->kind == "setFile") {
                device.controller->file_store()->put(command->file,
                                                     core::Bytes(command->content.begin(), command->content.end()));
            } else if (command->kind == "answerError") {
                device.controller->answer_error_from_now(command->command);
            } else {
                device.peripheral->set_in_range(command->kind == "inRange");
            }
            answer("simDone", parsed);
        }
    }).detach();
}

using namespace std::chrono_literals;

constexpr const char* kHost = "127.0.0.1";
constexpr const char* kCallPath = "/ipc";
constexpr const char* kEventsPath = "/events";
constexpr auto kKeepAlive = 15s;
// Calls wait for their answer on the server's threads, and every open event
// stream holds one for its lifetime; streams take at most half of them, so
// that calls always find a thread (a browser opens at most six connections
// to one host, streams included).
constexpr std::size_t kServerThreads = 32;
constexpr std::size_t kMaxEventStreams = kServerThreads / 2;
// A page's calls follow each other on one connection.
constexpr std::size_t kKeepAliveRequests = 10'000;
// No call of the page comes near this; a body is refused past it unread.
constexpr std::size_t kMaxBody = 16 * 1024 * 1024;
// The body of a request refused for its token is read and dropped up to this
// size; a longer one is left unread and its connection dropped.
constexpr std::uint64_t kDropLimit = 64 * 1024;
constexpr auto kLingerBeforeDrop = 100ms;
// The longest a call's answer waits for the events before it to be written.
constexpr auto kEventsBeforeAnswer = std::chrono::milliseconds(1000);

const std::string kUsage = fmt::format(
    "usage: qorvi-testhost {} [--app-version TEXT] [--updater-pubkey TEXT] [--update-target FILE] [--assets-dir DIR] "
    "[--virtual-time]",
    tools::kBackendUsage);

/// The files of a built page, read once, by URL path ("/index.html").
using FolderAssets = std::map<std::string, std::string, std::less<>>;

std::optional<FolderAssets> read_folder_assets(const std::filesystem::path& dir, std::string& error) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
        error = fmt::format("--assets-dir: {} is not a folder", dir.string());
        return std::nullopt;
    }
    FolderAssets assets;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        std::ifstream in(it->path(), std::ios::binary);
        std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!in.good() && !in.eof()) {
            error = fmt::format("--assets-dir: cannot read {}", it->path().string());
            return std::nullopt;
        }
        assets.emplace("/" + it->path().lexically_relative(dir).generic_string(), std::move(body));
    }
    if (ec) {
        error = fmt::format("--assets-dir: {}: {}", dir.string(), ec.message());
        return std::nullopt;
    }
    return assets;
}

/// Serves one request path from the folder's files: only their own paths
/// match, so nothing outside the folder can be reached.
desktop::AssetResponse serve_folder_asset(const FolderAssets& assets, std::string_view path) {
    if (auto cut = path.find_first_of("?#"); cut != std::string_view::npos) path = path.substr(0, cut);
    if (path.empty() || path == "/") path = "/index.html";
    auto it = assets.find(path);
    if (it == assets.end()) return {404, "text/plain", "Not Found"};
    return {200, std::string(desktop::mime_type_for(path)), it->second};
}

std::string fresh_token() {
    std::array<std::uint8_t, 16> bytes{};
    if (auto ok = core::os_random(bytes); !ok) {
        core::log_err("testhost", "no random token: {}", ok.error());
        std::_Exit(1);
    }
    return core::hex(bytes);
}

/// Compares without stopping at the first difference.
bool same_token(std::string_view given, std::string_view token) {
    if (given.size() != token.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < token.size(); ++i) diff |= static_cast<unsigned char>(given[i] ^ token[i]);
    return diff == 0;
}

/// Sends the body as it is. Given a whole body, cpp-httplib would compress
/// text for a browser that accepts it, which costs far more than it saves on
/// loopback (the embedded files would be unpacked only to be packed again).
void send(httplib::Response& res, int status, std::string body, const std::string& mime) {
    res.status = status;
    if (body.empty()) return res.set_content(std::string(), mime);
    auto shared = std::make_shared<const std::string>(std::move(body));
    res.set_content_provider(shared->size(), mime,
                             [shared](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 return sink.write(shared->data() + offset, length);
                             });
}

std::string bearer_of(const httplib::Request& req) {
    const std::string header = req.get_header_value("Authorization");
    constexpr std::string_view kBearer = "Bearer ";
    return header.starts_with(kBearer) ? header.substr(kBearer.size()) : std::string();
}

std::string error_body(std::string_view text) {
    core::Value body = core::Value::object();
    body["err"] = text;
    return core::compact(body);
}

void send_error(httplib::Response& res, int status, std::string_view text) {
    send(res, status, error_body(text), "application/json");
}

/// Refuses the request and ends its connection. The body, if one follows,
/// stays unread: on a kept connection the library would take its bytes for
/// the next request. A content provider that fails once it has written the
/// whole answer is how the library is told to drop the connection; it waits a
/// moment first, so that a client still sending sees the answer before the
/// reset that the unread bytes cause.
void refuse_and_close(httplib::Response& res, int status, std::string_view text) {
    res.status = status;
    res.set_header("Connection", "close");
    auto body = std::make_shared<const std::string>(error_body(text));
    res.set_content_provider(body->size(), "application/json",
                             [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 sink.write(body->data() + offset, length);
                                 std::this_thread::sleep_for(kLingerBeforeDrop);
                                 return false;
                             });
}

struct Refusal {
    int status;
    std::string_view text;
};

/// The refusal of a request whose token is missing (401) or wrong (403).
std::optional<Refusal> token_refusal(std::string_view given, const std::string& token) {
    if (given.empty()) return Refusal{401, "The test host takes no call or event stream without its token."};
    if (!same_token(given, token)) return Refusal{403, "The test host refuses this token."};
    return std::nullopt;
}

std::optional<Refusal> token_refusal(const httplib::Request& req, const std::string& token) {
    if (req.path == kCallPath && req.method == "POST") return token_refusal(bearer_of(req), token);
    if (req.path == kEventsPath) return token_refusal(req.get_param_value("token"), token);
    return std::nullopt;
}

void answer_refusal(httplib::Response& res, const Refusal& refusal, bool close) {
    if (refusal.status == 401) res.set_header("WWW-Authenticate", "Bearer realm=\"qorvi-testhost\"");
    if (close) return refuse_and_close(res, refusal.status, refusal.text);
    send_error(res, refusal.status, refusal.text);
}

/// Checks what the headers tell before any byte of a body is read: the token
/// of calls and streams, then the body's length. A refused request with a
/// small body is left to its handler, which refuses it once the library has
/// read (and dropped) the body, so that its connection stays in use.
bool refused_before_body(const httplib::Request& req, const std::string& token, httplib::Response& res) {
    if (req.path == kCallPath || req.path == kEventsPath) res.set_header("Cache-Control", "no-store");
    if (req.has_header("Transfer-Encoding")) {
        // A body of unknown length could only be measured by reading it.
        refuse_and_close(res, 411, "The test host takes only bodies of a given length.");
        return true;
    }
    const auto length = req.get_header_value<std::uint64_t>("Content-Length");
    if (auto refusal = token_refusal(req, token); refusal && length > kDropLimit) {
        answer_refusal(res, *refusal, /*close=*/true);
        return true;
    }
    if (length > kMaxBody) {
        refuse_and_close(res, 413, fmt::format("The test host takes no body over {} bytes.", kMaxBody));
        return true;
    }
    return false;
}

/// Refuses, in the handler, a request that has the wrong token.
bool refused(const httplib::Request& req, const std::string& token, httplib::Response& res) {
    auto refusal = token_refusal(req, token);
    if (refusal) answer_refusal(res, *refusal, /*close=*/false);
    return refusal.has_value();
}

/// The open event streams, each with the frames not yet written to it.
class EventStreams {
public:
    struct Stream {
        std::deque<std::string> frames;
        std::uint64_t opened_at = 0;  // the number of events published before it opened
        std::uint64_t queued = 0;  // the number of the last event queued to it
        std::uint64_t written = 0;  // the number of the last event written to its connection
    };
    /// Frames taken for writing, up to event number `upto`.
    struct Batch {
        std::string text;
        std::uint64_t upto = 0;
    };

    /// A new stream; none when `kMaxEventStreams` are open.
    std::shared_ptr<Stream> open() {
        auto stream = std::make_shared<Stream>();
        // The first frame tells the browser how soon to reconnect.
        stream->frames.push_back("retry: 1000\n\n");
        std::lock_guard lock(m_);
        if (streams_.size() >= kMaxEventStreams) return nullptr;
        stream->opened_at = stream->queued = stream->written = published_;
        streams_.push_back(stream);
        return stream;
    }

    void release(const std::shared_ptr<Stream>& stream) {
        {
            std::lock_guard lock(m_);
            streams_.remove(stream);
        }
        cv_.notify_all();
    }

    void publish(std::string_view event, const core::Value& payload) {
        core::Value message = core::Value::object();
        message["event"] = event;
        message["payload"] = payload;
        // Compact JSON holds no line break, so one data line carries it.
        const std::string frame = fmt::format("data: {}\n\n", core::compact(message));
        {
            std::lock_guard lock(m_);
            ++published_;
            for (auto& s : streams_) {
                s->frames.push_back(frame);
                s->queued = published_;
            }
        }
        cv_.notify_all();
    }

    /// Waits for the stream's next frames; an empty text after the keep-alive
    /// interval; nothing once the host is closing.
    std::optional<Batch> next(Stream& stream) {
        std::unique_lock lock(m_);
        cv_.wait_for(lock, kKeepAlive, [&] { return closing_ || !stream.frames.empty(); });
        if (closing_) return std::nullopt;
        Batch out{.text = {}, .upto = stream.queued};
        while (!stream.frames.empty()) {
            out.text += stream.frames.front();
            stream.frames.pop_front();
        }
        return out;
    }

    /// The batch up to event `upto` is on the stream's connection.
    void wrote(Stream& stream, std::uint64_t upto) {
        {
            std::lock_guard lock(m_);
            stream.written = upto;
        }
        cv_.notify_all();
    }

    /// Waits (at most `limit`) until every event published so far is written
    /// to every stream that was open for it. A call's answer waits for this,
    /// so that the page hears the events a call caused before its answer, as
    /// in the window; a stream that does not take its frames delays it no
    /// longer than the limit.
    void flush(std::chrono::milliseconds limit) {
        std::unique_lock lock(m_);
        const std::uint64_t target = published_;
        cv_.wait_for(lock, limit, [&] {
            return closing_ || std::ranges::all_of(streams_, [&](const auto& s) {
                       return s->opened_at >= target || s->written >= std::min(s->queued, target);
                   });
        });
    }

    void close() {
        {
            std::lock_guard lock(m_);
            closing_ = true;
        }
        cv_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::list<std::shared_ptr<Stream>> streams_;
    std::uint64_t published_ = 0;
    bool closing_ = false;
};

/// The back end's events, sent to the streams when a page listens for them.
class PageEvents final : public core::EventSink {
public:
    PageEvents(EventStreams& streams, const desktop::ListenerRegistry& listeners)
        : streams_(streams), listeners_(listeners) {}
    void emit(std::string_view name, const core::Value& payload) override {
        if (listeners_.has_listeners(name)) streams_.publish(name, payload);
    }

private:
    EventStreams& streams_;
    const desktop::ListenerRegistry& listeners_;
};

app::ApplicationContext application_context() {
    try {
        return app::build_context();
    } catch (const std::exception& e) {
        core::write_console(core::LogStream::err, fmt::format("the application context failed: {}\n", e.what()));
        std::_Exit(101);
    }
}

/// Hands the back end's events on to the page's sink once it exists.
class ForwardEvents final : public core::EventSink {
public:
    void emit(std::string_view name, const core::Value& payload) override {
        std::shared_ptr<core::EventSink> sink;
        {
            std::lock_guard lock(m_);
            sink = target_;
        }
        if (sink) sink->emit(name, payload);
    }
    void bind(std::shared_ptr<core::EventSink> target) {
        std::lock_guard lock(m_);
        target_ = std::move(target);
    }

private:
    std::mutex m_;
    std::shared_ptr<core::EventSink> target_;
};

desktop::AppIdentity identity(const app::ApplicationContext& context, const Options& options) {
    return {context.product_name, options.app_version.value_or(context.version), context.identifier,
            fmt::format("cpp-httplib {}", CPPHTTPLIB_VERSION)};
}

}  // namespace

std::optional<Options> parse_options(const std::vector<std::string>& args, std::string& error) {
    Options options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        switch (tools::read_backend_option(args, i, options.backend, error)) {
            case tools::OptionRead::read:
                continue;
            case tools::OptionRead::bad:
                error += "\n" + kUsage;
                return std::nullopt;
            case tools::OptionRead::not_mine:
                break;
        }
        const std::string& flag = args[i];
        if (flag == "--virtual-time") {
            options.virtual_time = true;
            continue;
        }
        if ((flag == "--app-version" || flag == "--updater-pubkey" || flag == "--update-target" ||
             flag == "--assets-dir") &&
            i + 1 < args.size()) {
            const std::string& value = args[++i];
            if (flag == "--app-version") options.app_version = value;
            if (flag == "--updater-pubkey") options.updater_pubkey = value;
            if (flag == "--update-target") options.update_target = value;
            if (flag == "--assets-dir") options.assets_dir = value;
            continue;
        }
        error = fmt::format("unknown option {}\n{}", args[i], kUsage);
        return std::nullopt;
    }
    return options;
}

int run(const Options& options) {
    // Never outlive the process that started the host (a test runner that
    // died), and stop cleanly on SIGINT and SIGTERM, which only the signal
    // thread takes.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::signal(SIGPIPE, SIG_IGN);
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    std::optional<tools::VirtualTimeDriver> virtual_time;
    if (options.virtual_time) virtual_time.emplace();

    const std::string token = fresh_token();
    runtime::QueueMainLoop loop;
    EventStreams streams;
    std::shared_ptr<PageEvents> events;

    desktop::HostEffects effects;
    effects.exit = [&loop](int code) { loop.quit(code); };
    effects.restart = [] { core::log_out("testhost", "restart asked; the test host keeps running"); };
    effects.open_url = [](const std::string& url) -> core::Outcome<void> {
        core::log_out("testhost", "open {}", url);
        return {};
    };
    effects.deliver = [&events](std::string_view name, const core::Value& payload) { events->emit(name, payload); };
    // The page's credential records are sealed under a key file of the data
    // directory only: a test never reaches the user's keyring.
    if (auto dir = options.backend.data_dir ? options.backend.data_dir : core::app_data_dir()) {
        effects.secure_store = std::make_shared<desktop::SecureStore>(*dir / desktop::kStorageKeyFile);
    }
    // The events sink is made before the back end and bound to the listeners
    // once the operations exist.
    auto forward = std::make_shared<ForwardEvents>();
    // Each dialog shown is reported as one JSON line on standard output,
    // after the address line.
    tools::BackendOptions backend_options = options.backend;
    backend_options.dialog_shown = [](const core::Value& line) {
        core::write_console(core::LogStream::out, core::compact(line) + "\n");
    };
    tools::BackendHost backend(backend_options, forward);

    const app::ApplicationContext context = application_context();
    const desktop::AppIdentity id = identity(context, options);
    effects.updater = std::make_shared<desktop::updater::Updater>(desktop::updater::Settings{
        .endpoint = backend.services().cloud.api_base + std::string(app::kUpdateFeedPath),
        .pubkey = options.updater_pubkey.value_or(context.updater.pubkey),
        .current_version = id.version,
        .trust = backend.services().cloud.trust,
        .target = options.update_target ? std::optional<std::filesystem::path>(*options.update_target) : std::nullopt,
    });
    effects.background = backend.services().runtime.executor();
    desktop::BuiltIns builtins(id, std::move(effects));
    events = std::make_shared<PageEvents>(streams, builtins.listeners());
    forward->bind(events);
    if (options.backend.fleet) {
        report_device_requests(*options.backend.fleet);
        take_sim_commands(*options.backend.fleet);
    }

    std::atomic<bool> stopping{false};
    httplib::Server server;
    server.new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
    // An answer leaves in two writes (head, then body): without no-delay the
    // second waits for the browser's delayed acknowledgement.
    server.set_tcp_nodelay(true);
    server.set_keep_alive_max_count(kKeepAliveRequests);
    server.set_payload_max_length(kMaxBody);
    server.set_pre_routing_handler([&token](const httplib::Request& req, httplib::Response& res) {
        return refused_before_body(req, token, res) ? httplib::Server::HandlerResponse::Handled
                                                    : httplib::Server::HandlerResponse::Unhandled;
    });

    server.Post(kCallPath, [&](const httplib::Request& req, httplib::Response& res) {
        if (refused(req, token, res)) return;
        auto request = core::parse_json(req.body);
        if (!request || !request->is_object() || !request->contains("cmd") || !(*request)["cmd"].is_string()) {
            send_error(res, 400, "invalid call: expected {\"cmd\": name, \"args\": {...}}");
            return;
        }
        std::string name = (*request)["cmd"].get<std::string>();
        core::Value args = request->contains("args") ? (*request)["args"] : core::Value::object();

        auto answer = std::make_shared<std::promise<core::Outcome<core::Value>>>();
        auto answered = answer->get_future();
        loop.post([&, answer, name = std::move(name), args = std::move(args)]() mutable {
            if (desktop::BuiltIns::is_builtin(name)) {
                builtins.call_async(desktop::kMainWindow, name, args, [answer](core::Outcome<core::Value> outcome) {
                    answer->set_value(std::move(outcome));
                });
                return;
            }
            backend.call(name, std::move(args), app::Reply([answer](core::Outcome<core::Value> outcome) {
                             answer->set_value(std::move(outcome));
                         }));
        });
        while (answered.wait_for(100ms) != std::future_status::ready) {
            if (stopping) {
                send_error(res, 503, "the test host is stopping");
                return;
            }
        }
        core::Outcome<core::Value> outcome = answered.get();
        streams.flush(kEventsBeforeAnswer);
        core::Value envelope = core::Value::object();
        if (outcome) {
            envelope["ok"] = std::move(*outcome);
        } else {
            envelope["err"] = outcome.error();
        }
        send(res, 200, core::compact(envelope), "application/json");
    });

    server.Get(kEventsPath, [&](const httplib::Request& req, httplib::Response& res) {
        if (refused(req, token, res)) return;
        // The stream is registered before the answer starts, so every event
        // sent once the page has seen the stream open reaches it.
        auto stream = streams.open();
        if (!stream) {
            refuse_and_close(res, 503,
                             fmt::format("The test host serves at most {} event streams at once.", kMaxEventStreams));
            return;
        }
        res.set_chunked_content_provider(
            "text/event-stream",
            [&streams, stream](std::size_t, httplib::DataSink& sink) {
                if (!sink.is_writable()) return false;
                auto batch = streams.next(*stream);
                if (!batch) {
                    sink.done();
                    return true;
                }
                const std::string out = batch->text.empty() ? std::string(": keep-alive\n\n") : std::move(batch->text);
                if (!sink.write(out.data(), out.size())) return false;
                streams.wrote(*stream, batch->upto);
                return true;
            },
            [&streams, stream](bool) { streams.release(stream); });
    });

    std::optional<FolderAssets> folder;
    if (options.assets_dir) {
        std::string error;
        folder = read_folder_assets(*options.assets_dir, error);
        if (!folder) {
            core::log_err("testhost", "{}", error);
            return 2;
        }
    }
    server.Get(".*", [&folder](const httplib::Request& req, httplib::Response& res) {
        // The raw target, as the web view's scheme handler sees it: an encoded
        // separator must not become a path.
        desktop::AssetResponse asset = folder ? serve_folder_asset(*folder, req.target)
                                              : desktop::serve_asset(desktop::embedded_assets(), req.target);
        res.set_header("Cache-Control", "no-cache");
        send(res, asset.status, std::move(asset.body), asset.mime);
    });

    // The hook runs before any call: calls queue behind it on the main loop.
    loop.post([&] { backend.setup(); });
    const int port = server.bind_to_any_port(kHost);
    if (port <= 0) {
        core::log_err("testhost", "cannot listen on {}", kHost);
        return 1;
    }
    std::thread serving([&server] { server.listen_after_bind(); });
    std::thread signals([&loop, &stopping, stop_signals] {
        while (!stopping) {
            const timespec wait{0, 200'000'000};
            if (::sigtimedwait(&stop_signals, nullptr, &wait) > 0) loop.quit(0);
        }
    });

    core::write_console(core::LogStream::out, fmt::format("http://{}:{}/?token={}\n", kHost, port, token));

    const int code = loop.run();
    stopping = true;
    streams.close();
    server.stop();
    serving.join();
    signals.join();
    std::fflush(nullptr);
    return code;
}

}  // namespace qorvi::testhost
