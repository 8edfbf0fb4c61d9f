/*
 * Reads calls as JSON lines from standard input, runs them through a back end and writes answers
 * and events as JSON lines to a file or standard output. A reader thread posts each line to the
 * main loop, where it is parsed and dispatched. The reply to a call writes its answer and then
 * lowers the count of open calls. Once input has ended and that count is zero, the reader waits
 * the linger time and stops the loop. Two list options print a table instead and start no back
 * end.
 */
#include "harness.hpp"

#include "../host/virtual_time_driver.hpp"

#include "app/contract.hpp"
#include "app/dispatcher.hpp"
#include "core/app_handle.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "platform/runtime/main_loop.hpp"

#include <fmt/format.h>

#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace qorvi::harness {

namespace {

const std::string kUsage = fmt::format(
    "usage: qorvi-harness {} [--out FILE] [--linger-ms N] [--virtual-time] < calls.jsonl\n"
    "       qorvi-harness --list-commands [--out FILE]\n"
    "       qorvi-harness --list-contract [--out FILE]",
    tools::kBackendUsage);

/// Writes whole JSON lines to the output, flushed, one at a time.
class LineWriter {
public:
    explicit LineWriter(std::FILE* file) : file_(file) {}
    void write(const core::Value& line) {
        std::string text = core::compact(line);
        text += '\n';
        if (!file_) {
            // Shares the console lock with the diagnostic lines on stdout.
            core::write_console(core::LogStream::out, text);
            return;
        }
        std::lock_guard lock(m_);
        std::fwrite(text.data(), 1, text.size(), file_);
        std::fflush(file_);
    }

private:
    std::mutex m_;
    // Borrowed, and null for standard output; run closes it after the writer is gone.
    std::FILE* file_;
};

class EventLines final : public core::EventSink {
public:
    explicit EventLines(LineWriter& out) : out_(out) {}
    void emit(std::string_view name, const core::Value& payload) override {
        core::Value line = core::Value::object();
        line["event"] = name;
        line["payload"] = payload;
        out_.write(line);
    }

private:
    LineWriter& out_;
};

/// Counts the calls not answered yet, and notices when input has ended and
/// nothing is left to answer.
class Pending {
public:
    void started() {
        std::lock_guard lock(m_);
        ++open_;
    }
    void answered() {
        std::lock_guard lock(m_);
        // The count is unsigned, so an answer without an earlier started() would wrap it to a huge
        // number and the wait would not end.
        --open_;
        cv_.notify_all();
    }
    void input_ended() {
        std::lock_guard lock(m_);
        ended_ = true;
        cv_.notify_all();
    }
    void wait_until_done() {
        std::unique_lock lock(m_);
        // Zero open calls is not enough, since that also holds between two lines while input goes
        // on.
        cv_.wait(lock, [&] { return ended_ && open_ == 0; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::size_t open_ = 0;
    bool ended_ = false;
};

core::Value answer_line(const core::Value& id, const core::Outcome<core::Value>& outcome) {
    core::Value line = core::Value::object();
    line["id"] = id;
    if (outcome) {
        line["ok"] = *outcome;
    } else {
        line["err"] = outcome.error();
    }
    return line;
}

struct CloseFile {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

std::optional<Options> parse_options(const std::vector<std::string>& args, std::string& error) {
    Options options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& flag = args[i];
        // Takes the next argument and moves the index on, so the loop does not read a value as a
        // flag. At the end of the arguments it gives null.
        auto value = [&]() -> const std::string* {
            if (i + 1 >= args.size()) return nullptr;
            return &args[++i];
        };
        const std::string* v = nullptr;
        switch (tools::read_backend_option(args, i, options.backend, error)) {
            case tools::OptionRead::read:
                continue;
            case tools::OptionRead::bad:
                error += "\n" + kUsage;
                return std::nullopt;
            case tools::OptionRead::not_mine:
                break;
        }
        if (flag == "--list-commands") {
            options.list_commands = true;
        } else if (flag == "--list-contract") {
            options.list_contract = true;
        } else if (flag == "--virtual-time") {
            options.virtual_time = true;
        } else if (flag == "--out" && (v = value())) {
            options.out = *v;
        } else if (flag == "--linger-ms" && (v = value())) {
            // from_chars stops at the first foreign character, so 250ms parses as 250 with text
            // left over, which the end check refuses.
            auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), options.linger_ms);
            if (ec != std::errc{} || end != v->data() + v->size()) {
                error = fmt::format("--linger-ms takes a number of milliseconds, not {}\n{}", *v, kUsage);
                return std::nullopt;
            }
        } else {
            // An --out or --linger-ms that comes last has no value and lands here too.
            error = fmt::format("unknown or incomplete option {}\n{}", flag, kUsage);
            return std::nullopt;
        }
    }
    return options;
}

namespace {

/// Runs the calls of standard input through a back end until every one is
/// answered. The back end ends before this returns: its tasks stop and the
/// unfinished ones are dropped while the writer is still open.
int serve(const Options& options, LineWriter& writer) {
    // Declared before the loop and the back end, and so destroyed after them: the replies refer to
    // it.
    Pending pending;
    std::optional<tools::VirtualTimeDriver> virtual_time;
    if (options.virtual_time) virtual_time.emplace();

    runtime::QueueMainLoop loop;
    tools::BackendOptions backend_options = options.backend;
    backend_options.dialog_shown = [&writer](const core::Value& line) { writer.write(line); };
    tools::BackendHost backend(backend_options, std::make_shared<EventLines>(writer));

    auto dispatch_line = [&](const std::string& text) {
        auto request = core::parse_json(text);
        // A line that does not parse or has no id gets null as its id. Lines refused below are
        // answered at once and not counted as open.
        core::Value id = request && request->is_object() && request->contains("id") ? (*request)["id"] : nullptr;
        if (!request || !request->is_object() || !request->contains("cmd") || !(*request)["cmd"].is_string()) {
            writer.write(answer_line(
                id, core::fail(std::string("the line is not a call: {\"id\":N,\"cmd\":\"name\",\"args\":{...}}"))));
            return;
        }
        const std::string name = (*request)["cmd"].get<std::string>();
        core::Value args = request->contains("args") ? (*request)["args"] : core::Value::object();
        // Counted before the call is made, so that a reply arriving before call() returns finds
        // its call in the count.
        pending.started();
        backend.call(name, std::move(args), app::Reply([&writer, &pending, id](core::Outcome<core::Value> outcome) {
                         // Writing first means that once the count reaches zero, the counted
                         // answers are already out.
                         writer.write(answer_line(id, outcome));
                         pending.answered();
                     }));
    };

    loop.post([&] { backend.setup(); });

    // Lines are read on a thread of their own and dispatched on the main loop.
    std::thread reader([&] {
        std::string line;
        while (std::getline(std::cin, line)) {
            if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
            // The text is copied because getline reuses the string for the next line.
            loop.post([&dispatch_line, line] { dispatch_line(line); });
        }
        // The end of input is noted on the main loop, after every line read.
        loop.post([&] { pending.input_ended(); });
        // Waiting on this thread leaves the main loop free to finish the open calls.
        pending.wait_until_done();
        // Events that arrive after the last answer can still be written during this time.
        core::block_for(std::chrono::milliseconds(options.linger_ms));
        loop.quit(0);
    });

    const int code = loop.run();
    // The reader uses locals of this function, and a std::thread destroyed while still joinable
    // ends the process.
    reader.join();
    return code;
}

}  // namespace

// Returns 2 when the output cannot be opened or the table cannot be written, 0 after a listing,
// and otherwise the loop's exit code.
int run(const Options& options) {
    // Closed last, once the back end that writes to it has stopped.
    std::unique_ptr<std::FILE, CloseFile> out_file;
    if (options.out) {
        out_file.reset(std::fopen(options.out->c_str(), "w"));
        if (!out_file) {
            std::fprintf(stderr, "cannot open %s for writing\n", options.out->c_str());
            return 2;
        }
    }
    if (options.list_commands || options.list_contract) {
        const app::Dispatcher& standard = app::Dispatcher::standard();
        // With both list flags set, the contract wins.
        const std::string table =
            core::compact(options.list_contract ? app::contract_json(standard) : app::command_table_json(standard)) +
            "\n";
        std::FILE* to = out_file ? out_file.get() : stdout;
        // stdio buffers its output, so a full disk may show up at the flush and not at the write;
        // both must succeed.
        const bool written = std::fwrite(table.data(), 1, table.size(), to) == table.size() && std::fflush(to) == 0;
        if (!written) {
            std::fprintf(stderr, "cannot write the command table\n");
            return 2;
        }
        return 0;
    }
    LineWriter writer(out_file.get());
    const int code = serve(options, writer);
    std::fflush(stdout);
    return code;
}

}  // namespace qorvi::harness
