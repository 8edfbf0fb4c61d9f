#pragma once
// qorvi-testhost: the interface and the back end joined over loopback HTTP,
// so that an ordinary browser can drive the page in tests.
//
// It serves the embedded interface on 127.0.0.1 at a port the system picks,
// and prints one line, flushed, that holds the page's address:
//
//   http://127.0.0.1:<port>/?token=<token>
//
// The token is made fresh for each run. Without it nothing reaches the back
// end:
//
//   POST /ipc            {"cmd": name, "args": {...}} with the header
//                        "Authorization: Bearer <token>"; answers 200 with
//                        {"ok": value} or {"err": "text"}
//   GET  /events?token=  a server-sent event stream; each message's data is
//                        {"event": name, "payload": value}
//
// A call or stream without a token is answered 401, one with another token
// 403, both with {"err": "text"}; the token is checked before any byte of a
// body is read, and a refused body over 64 KiB is never read. A body over
// 16 MiB is refused with 413 and one of no given length with 411, unread;
// refusals that leave a body unread end their connection. At most 16 event
// streams are open at once; one more is answered 503. Connections are kept
// for many calls, and answers leave without delay (TCP no-delay). Every other
// GET serves an embedded file by its path. Calls run on the test host's main
// thread through the same dispatcher and setup hook as the harness;
// "plugin:…" calls are the host's built-in operations, with the grants of the
// window `main`. Events reach the stream only for names that some page
// listens to; a call's answer leaves once the events published before it are
// written to the open streams (at most a second later), so that a page hears
// them first, as in the window.
//
// --assets-dir DIR (for tests only) serves the files of that folder, as they
// are when the host starts, in place of the embedded interface: the browser
// tests run the page's test build this way. Only the folder's own files are
// served, by their paths below it.
//
// File dialogs take their answers from --dialogs FILE; each one shown is
// written to standard output as one line {"dialog": {…}}, as the harness
// writes it.
//
// The updater's feed is the cloud API origin's (--origin cloud=…); it
// trusts what the cloud calls trust (--ca-file).
//
// With --virtual-time the back end runs on the virtual clock, driven as the
// harness drives it: a wait ends as soon as nothing else is left to do.
//
// It runs until it gets SIGINT or SIGTERM, until a page calls
// "plugin:process|exit", or until the process that started it ends.

#include "../host/backend_host.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qorvi::testhost {

struct Options {
    tools::BackendOptions backend;
    /// A built page to serve in place of the embedded one.
    std::optional<std::filesystem::path> assets_dir;
    /// What "plugin:app|version" answers and the updater takes for the running
    /// version (--app-version TEXT); the application's own when absent.
    std::optional<std::string> app_version;
    /// The updater's public key text (--updater-pubkey TEXT); the build's when
    /// absent.
    std::optional<std::string> updater_pubkey;
    /// The file an update is installed to (--update-target FILE), never the
    /// test host itself; without it an update cannot be installed.
    std::optional<std::string> update_target;
    /// The back end's clocks stand still and jump to the next deadline
    /// whenever every other thread sleeps, as with the harness.
    bool virtual_time = false;
};

/// Parses the command line; the error is a usage text.
std::optional<Options> parse_options(const std::vector<std::string>& args, std::string& error);

/// Serves until asked to stop; answers the exit code.
int run(const Options& options);

}  // namespace qorvi::testhost
