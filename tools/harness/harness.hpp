#pragma once
// qorvi-harness: drives the back end with JSON lines, as the page would.
//
//   in:  {"id":1,"cmd":"debug_log","args":{"message":"hi"}}
//   out: {"id":1,"ok":null}            a resolved call
//        {"id":1,"err":"<text>"}       a rejected call
//        {"event":"<name>","payload":<json>}   every emitted event
//        {"dialog":{"kind":…,"title":…,"filters":…,"name":…}}   every file
//                                      dialog shown (answered from --dialogs)
//
// Each input line is dispatched as soon as it is read, on the harness's main
// thread, so calls run as concurrently as the page's would. Output lines are
// written whole and flushed, in the order things happen. At the end of input
// the harness waits for every call's answer, lingers for --linger-ms, and
// exits 0.
//
// With --list-commands it starts no back end: it writes the command table
// (app::command_table_json) as one JSON line and exits 0; --list-contract
// does the same with the whole contract (app::contract_json).

#include "../host/backend_host.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qorvi::harness {

struct Options {
    /// What the back end runs against (--data-dir).
    tools::BackendOptions backend;
    /// Where the JSON lines go; standard output when absent.
    std::optional<std::filesystem::path> out;
    /// How long to keep listening for events after the last answer.
    std::uint64_t linger_ms = 0;
    /// Write the command table instead of running calls.
    bool list_commands = false;
    /// Write the contract (commands, records, events) instead of running calls.
    bool list_contract = false;
    /// Run the back end on the virtual clock, jumping to the next deadline
    /// whenever it is idle (real sockets still take real time).
    bool virtual_time = false;
};

/// Parses the command line; the error is a usage text.
std::optional<Options> parse_options(const std::vector<std::string>& args, std::string& error);

/// Runs until the end of standard input; answers the exit code.
int run(const Options& options);

}  // namespace qorvi::harness
