#include "support/harness_process.hpp"

#include "core/files.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace qorvi::testing {

core::Value HarnessRun::answer(int id) const {
    for (const auto& line : lines)
        if (line.contains("id") && line["id"] == id) return line;
    return nullptr;
}

std::vector<core::Value> HarnessRun::events(std::string_view name) const {
    std::vector<core::Value> out;
    for (const auto& line : lines)
        if (line.contains("event") && line["event"] == name) out.push_back(line);
    return out;
}

namespace {

/// The harness's arguments: the caller's, plus a data directory of its own
/// when the caller gives none.
std::vector<std::string> harness_args(const TempDir& dir, const std::filesystem::path& out,
                                      const std::vector<std::string>& extra_args) {
    std::vector<std::string> args = {QORVI_HARNESS_PATH, "--out", out.string()};
    bool has_data_dir = false;
    for (const auto& a : extra_args) has_data_dir |= a == "--data-dir";
    if (!has_data_dir) {
        args.push_back("--data-dir");
        args.push_back((dir / "data").string());
    }
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    return args;
}

/// Starts the harness with its standard input from `stdin_fd` (the child's
/// copy is the only one it keeps) and its output into the files; with
/// `max_file_size`, under that limit on the size of the files it writes
/// (and with no core file when a write crosses it).
pid_t start_harness(std::vector<std::string> args, int stdin_fd, const std::filesystem::path& so,
                    const std::filesystem::path& se, int parent_end = -1,
                    std::optional<std::uint64_t> max_file_size = std::nullopt) {
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        if (max_file_size) {
            const rlimit size{*max_file_size, *max_file_size}, no_core{0, 0};
            if (::setrlimit(RLIMIT_FSIZE, &size) != 0 || ::setrlimit(RLIMIT_CORE, &no_core) != 0) ::_exit(127);
        }
        auto redirect = [](const std::filesystem::path& p, int fd, int flags) {
            int f = ::open(p.c_str(), flags, 0600);
            if (f < 0 || ::dup2(f, fd) < 0) ::_exit(127);
            ::close(f);
        };
        if (::dup2(stdin_fd, STDIN_FILENO) < 0) ::_exit(127);
        if (parent_end >= 0) ::close(parent_end);
        redirect(so, STDOUT_FILENO, O_WRONLY | O_CREAT | O_TRUNC);
        redirect(se, STDERR_FILENO, O_WRONLY | O_CREAT | O_TRUNC);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

/// Writes the harness's input lines to `path`, unflushed: a file the test
/// reads back at once needs no trip to the disk, and on a machine still
/// writing out a build each flush can wait for seconds.
void write_input(const std::filesystem::path& path, const std::vector<std::string>& input_lines) {
    std::ofstream file(path, std::ios::binary);
    for (const auto& l : input_lines) file << l << '\n';
    if (!file.flush()) throw std::runtime_error("cannot write harness input");
}

std::vector<core::Value> read_lines(const std::filesystem::path& out) {
    std::vector<core::Value> lines;
    std::istringstream text(core::read_file(out).value_or(""));
    for (std::string line; std::getline(text, line);) {
        auto v = core::parse_json(line);
        lines.push_back(v ? *v : core::Value("unparsable line: " + line));
    }
    return lines;
}

/// How long a harness may take to end once its input is in: its runs take
/// well under a second alone and a few seconds on a machine at load 50. The
/// bound turns one that never ends into a failure that says so, before the
/// 120 s at which CTest would end the test without a word.
constexpr auto kEndLimit = std::chrono::seconds(90);

/// The state letter and kernel wait channel of each thread of `pid`, and of
/// its children (a leak checker's tracer is one): what a harness that does
/// not end is doing.
std::string process_state(pid_t pid) {
    namespace fs = std::filesystem;
    std::string out;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
        const std::string stat = core::read_file(task.path() / "stat").value_or("");
        const auto close = stat.rfind(')');
        const char state = close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
        out += fmt::format(" thread {} {} in {};", task.path().filename().string(), state,
                           core::read_file(task.path() / "wchan").value_or("?"));
        const std::string children = core::read_file(task.path() / "children").value_or("");
        if (!children.empty()) out += fmt::format(" children {};", children);
    }
    return out.empty() ? std::string(" gone") : out;
}

/// Waits (at most kEndLimit) for the harness to end; one that has not is
/// killed, and the test fails with what it was doing.
int wait_for_end(pid_t pid) {
    const auto give_up = std::chrono::steady_clock::now() + kEndLimit;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= give_up) {
            ADD_FAILURE() << "qorvi-harness (pid " << pid << ") had not ended " << kEndLimit.count()
                          << " s of real time after its input; killed. It was:" << process_state(pid);
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        // Another process: its end is a signal this loop may only poll for.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status;
}

HarnessRun finish(pid_t pid, const std::filesystem::path& out, const std::filesystem::path& so,
                  const std::filesystem::path& se) {
    const int status = wait_for_end(pid);
    HarnessRun run;
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.stdout_text = core::read_file(so).value_or("");
    run.stderr_text = core::read_file(se).value_or("");
    run.lines = read_lines(out);
    return run;
}

}  // namespace

std::string harness_call(int id, std::string_view cmd, std::string_view args) {
    return fmt::format(R"({{"id":{},"cmd":"{}","args":{}}})", id, cmd, args);
}

std::string v1_controller(int n, std::string_view members) {
    return fmt::format(
        R"({{"id":"AA:BB:CC:00:00:0{}","advertises":["6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b00"],"layout":"v1",{}}})", n,
        members);
}

HarnessProcess::HarnessProcess(const std::vector<std::string>& input_lines, const std::vector<std::string>& extra_args,
                               std::optional<std::uint64_t> max_file_size) {
    const auto in = dir_ / "in.jsonl", out = dir_ / "out.jsonl", so = dir_ / "stdout", se = dir_ / "stderr";
    write_input(in, input_lines);
    const int fd = ::open(in.c_str(), O_RDONLY);
    if (fd < 0) throw std::runtime_error("cannot open harness input");
    pid_ = start_harness(harness_args(dir_, out, extra_args), fd, so, se, -1, max_file_size);
    ::close(fd);
}

HarnessProcess::~HarnessProcess() { kill(); }

void HarnessProcess::kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
    pid_ = 0;
}

HarnessRun HarnessProcess::wait() {
    if (pid_ > 0) {
        status_ = wait_for_end(pid_);
        pid_ = 0;
    }
    HarnessRun run;
    run.exit_code = WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
    run.stdout_text = core::read_file(dir_ / "stdout").value_or("");
    run.stderr_text = core::read_file(dir_ / "stderr").value_or("");
    run.lines = read_lines(dir_ / "out.jsonl");
    return run;
}

HarnessRun run_harness(const std::vector<std::string>& input_lines, const std::vector<std::string>& extra_args) {
    TempDir dir;
    const auto in = dir / "in.jsonl", out = dir / "out.jsonl", so = dir / "stdout", se = dir / "stderr";
    write_input(in, input_lines);
    const int fd = ::open(in.c_str(), O_RDONLY);
    if (fd < 0) throw std::runtime_error("cannot open harness input");
    const pid_t pid = start_harness(harness_args(dir, out, extra_args), fd, so, se);
    ::close(fd);
    return finish(pid, out, so, se);
}

HarnessRun run_harness_in_turn(const std::vector<std::string>& input_lines, const std::vector<std::string>& extra_args,
                               const std::function<void(const core::Value& answer)>& after_answer) {
    TempDir dir;
    const auto out = dir / "out.jsonl", so = dir / "stdout", se = dir / "stderr";
    // A harness that ends early must not take the test down with a SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = start_harness(harness_args(dir, out, extra_args), fds[0], so, se, fds[1]);
    ::close(fds[0]);
    for (const auto& line : input_lines) {
        const auto call = core::parse_json(line);
        const std::string text = line + "\n";
        if (::write(fds[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) break;
        if (!call || !call->contains("id")) continue;
        // The answer comes once the call's task is done; a bounded poll.
        const core::Value id = (*call)["id"];
        auto answer = [&]() -> std::optional<core::Value> {
            for (const auto& l : read_lines(out))
                if (l.is_object() && l.contains("id") && l["id"] == id) return l;
            return std::nullopt;
        };
        std::optional<core::Value> got = answer();
        // The harness is another process writing to a file at its own pace.
        const auto give_up = std::chrono::steady_clock::now() + kEndLimit;
        while (!got && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            got = answer();
        }
        if (!got) {
            ADD_FAILURE() << "qorvi-harness (pid " << pid << ") had not answered " << line.substr(0, 200) << " within "
                          << kEndLimit.count() << " s of real time; killed. It was:" << process_state(pid);
            ::kill(pid, SIGKILL);
            break;
        }
        if (after_answer) after_answer(*got);
    }
    ::close(fds[1]);
    return finish(pid, out, so, se);
}

}  // namespace qorvi::testing
