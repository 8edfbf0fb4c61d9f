// qorvi-sim-cloud: the stand-in cloud as a program, for checks from outside
// the test executables. It reads a route script, prints its origin on the
// first line of standard output, writes every request it receives as one
// JSON line, and runs until SIGINT or SIGTERM.

#include "core/json.hpp"
#include "core/text.hpp"
#include "sim/cloud/server.hpp"

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

using namespace qorvi;

namespace {

// Printed with exit code 2 for an unknown option, an option without its value, a missing --routes,
// or --tls and --ca-out given apart.
constexpr const char* kUsage =
    "usage: qorvi-sim-cloud --routes FILE [--log FILE] [--address ADDR] [--tls --ca-out FILE] [--silent]";

// The names match exactly, case included. An unknown one gives no value instead of Fault::none, so
// that load_reply can refuse a misspelt fault rather than serve a normal answer.
std::optional<sim::cloud::Reply::Fault> fault_named(const std::string& name) {
    using F = sim::cloud::Reply::Fault;
    if (name == "noAnswer") return F::no_answer;
    if (name == "shortBody") return F::short_body;
    if (name == "hang") return F::hang;
    if (name == "stall") return F::stall;
    return std::nullopt;
}

/// The server's own origin in place of every "{{origin}}" (a feed's manifest
/// names the artifact on the same server).
std::string with_origin(std::string text, const std::string& origin) {
    constexpr std::string_view kMark = "{{origin}}";
    // The search resumes behind the inserted text, so the replacement is not scanned again: an
    // origin of 21 characters put in at 0 continues at 21.
    for (auto at = text.find(kMark); at != std::string::npos; at = text.find(kMark, at + origin.size()))
        text.replace(at, kMark.size(), origin);
    return text;
}

/// One reply of the script: {status, reason, headers, body | bodyBase64, fault, chunked, pauseMs, streamed}.
bool load_reply(const core::Value& r, const std::string& origin, sim::cloud::Reply& reply, std::string& error) {
    // On false, `error` holds the reason and `reply` may be half filled; load_routes then gives up
    // before registering that route.
    if (!r.is_object()) {
        error = "a reply is an object";
        return false;
    }
    reply.status = r.value("status", 200);
    reply.reason = r.value("reason", std::string("OK"));
    // Pairs in a list rather than an object keep the script's order and let a header name occur
    // twice.
    for (const auto& h : r.value("headers", core::Value::array())) {
        if (!h.is_array() || h.size() != 2 || !h[0].is_string() || !h[1].is_string()) {
            error = "a header is a pair of texts";
            return false;
        }
        reply.headers.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
    }
    // bodyBase64 wins over body when both are given, and its decoded bytes go out untouched: the
    // origin mark is replaced in the text form alone.
    if (r.contains("bodyBase64")) {
        auto bytes = core::base64_decode(r["bodyBase64"].get<std::string>());
        if (!bytes) {
            error = bytes.error();
            return false;
        }
        reply.body.assign(bytes->begin(), bytes->end());
    } else {
        reply.body = with_origin(r.value("body", std::string()), origin);
    }
    if (r.contains("chunked")) {
        // The unsigned test turns away negative numbers, fractions and texts. 0 is refused because
        // in Reply it means "not chunked".
        if (!r["chunked"].is_number_unsigned() || r["chunked"].get<std::size_t>() == 0) {
            error = "chunked is a number of bytes above 0";
            return false;
        }
        reply.chunked = r["chunked"].get<std::size_t>();
    }
    // Takes effect together with chunked and without streamed, since Server::serve pauses solely
    // between the pieces of body_chunks. 0 is accepted and means no pause.
    if (r.contains("pauseMs")) {
        if (!r["pauseMs"].is_number_unsigned()) {
            error = "pauseMs is a number of milliseconds";
            return false;
        }
        reply.pause = std::chrono::milliseconds(r["pauseMs"].get<std::int64_t>());
    }
    if (r.contains("streamed")) {
        const auto& n = r["streamed"];
        // The word stands for kEndless, a count that write_streamed does not reduce; a plain
        // number is counted down to 0.
        if (n == "endless") {
            reply.streamed = sim::cloud::Reply::kEndless;
        } else if (n.is_number_unsigned() && n.get<std::uint64_t>() > 0) {
            reply.streamed = n.get<std::uint64_t>();
        } else {
            error = "streamed is a number of bytes above 0 or \"endless\"";
            return false;
        }
    }
    if (r.contains("fault")) {
        auto fault = fault_named(r["fault"].get<std::string>());
        if (!fault) {
            error = "fault is one of noAnswer, shortBody, hang, stall";
            return false;
        }
        reply.fault = *fault;
    }
    return true;
}

/// Loads {"routes":[{method, target, and the reply's members, or "replies": [reply, …]}]}.
bool load_routes(const std::string& path, sim::cloud::Server& server, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    auto script = core::parse_json(text.str());
    // The order matters: the script must have parsed and be an object before its member is looked
    // up. An unreadable file, broken JSON and a missing list share one message.
    if (!in || !script || !script->is_object() || !(*script)["routes"].is_array()) {
        error = "the route script is not {\"routes\":[…]}";
        return false;
    }
    for (const auto& r : (*script)["routes"]) {
        // The null default makes an absent member fail the same test as one of the wrong type.
        if (!r.is_object() || !r.value("method", core::Value()).is_string() ||
            !r.value("target", core::Value()).is_string()) {
            error = "every route needs a method and a target";
            return false;
        }
        std::vector<sim::cloud::Reply> replies;
        // With "replies", reply members beside it on the route are ignored. Without it the route
        // object itself is read as its single reply.
        if (r.contains("replies")) {
            if (!r["replies"].is_array() || r["replies"].empty()) {
                error = "replies is a list of at least one reply";
                return false;
            }
            for (const auto& each : r["replies"]) {
                // emplace_back appends a default Reply and hands load_reply a reference to fill in
                // place.
                if (!load_reply(each, server.origin(), replies.emplace_back(), error)) return false;
            }
        } else if (!load_reply(r, server.origin(), replies.emplace_back(), error)) {
            return false;
        }
        // A later route with the same method and target replaces the earlier one.
        server.route(r["method"].get<std::string>(), r["target"].get<std::string>(), std::move(replies));
    }
    return true;
}

// The body goes out twice: as text for reading, where invalid UTF-8 is lossy, and as Base64 for
// comparing exact bytes. Headers are an array of pairs, so order and repeats survive.
core::Value request_line(const sim::cloud::Received& r) {
    core::Value headers = core::Value::array();
    for (const auto& [name, value] : r.headers) headers.push_back({name, value});
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(r.body.data());
    return core::Value{{"connection", r.connection},
                       {"requestLine", r.request_line},
                       {"method", r.method},
                       {"target", r.target},
                       {"headers", headers},
                       {"body", core::utf8_lossy(std::span(bytes, r.body.size()))},
                       {"bodyBase64", core::base64_encode(std::span(bytes, r.body.size()))}};
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::optional<std::string> routes, log, ca_out;
    std::string address = "127.0.0.1";
    bool tls = false, silent = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--tls") {
            tls = true;
        } else if (a == "--silent") {
            silent = true;
        } else if ((a == "--routes" || a == "--log" || a == "--address" || a == "--ca-out") && i + 1 < args.size()) {
            const std::string& v = args[++i];
            if (a == "--routes") routes = v;
            if (a == "--log") log = v;
            if (a == "--ca-out") ca_out = v;
            if (a == "--address") address = v;
        } else {
            std::fprintf(stderr, "%s\n", kUsage);
            return 2;
        }
    }
    // tls must equal "a CA file is named": --tls alone gives true against false and is refused, as
    // is --ca-out alone.
    if (!routes || tls != ca_out.has_value()) {
        std::fprintf(stderr, "%s\n", kUsage);
        return 2;
    }

    // Block the stop signals before any thread starts, then wait for one.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    // Declared before the server, which is handed a pointer to it, so that it is destroyed after
    // the server.
    std::optional<sim::cloud::TestCa> ca;
    if (tls) {
        ca = sim::cloud::TestCa::make();
        ca->write_ca(*ca_out);
    }
    // The server exists before the script is read because load_reply needs its origin, and with it
    // the port, to fill in the marks.
    sim::cloud::Server server(
        sim::cloud::Server::Options{.address = address, .tls = ca ? &*ca : nullptr, .silent = silent});
    std::string error;
    if (!load_routes(*routes, server, error)) {
        std::fprintf(stderr, "qorvi-sim-cloud: %s\n", error.c_str());
        return 2;
    }
    std::ofstream log_file;
    if (log) log_file.open(*log, std::ios::binary | std::ios::app);
    std::ostream& out = log ? static_cast<std::ostream&>(log_file) : std::cout;
    std::mutex out_lock;
    server.on_request([&](const sim::cloud::Received& r) {
        // The observer runs on connection threads; the lock keeps lines of parallel requests from
        // mixing, and the flush lets a reader see each at once.
        std::lock_guard lock(out_lock);
        out << core::compact(request_line(r)) << '\n' << std::flush;
    });

    {
        // Printed last, when routes and observer are in place, so a client that waits for this
        // line meets a fully scripted server. It goes to standard output even with --log.
        std::lock_guard lock(out_lock);
        std::cout << server.origin() << '\n' << std::flush;
    }
    int signal = 0;
    sigwait(&stop_signals, &signal);
    // Stopped explicitly while the stream and the mutex the observer refers to still exist: they
    // are declared after the server and so are destroyed before it.
    server.stop();
    return 0;
}
