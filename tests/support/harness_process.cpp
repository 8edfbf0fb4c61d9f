#include "support/harness_process.hpp"

#include "core/files.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>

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

HarnessProcess::HarnessProcess(const std::vector<std::string>& input_lines,
                               const std::vector<std::string>& extra_args) {
    const auto in = dir_ / "in.jsonl", out = dir_ / "out.jsonl", so = dir_ / "stdout", se = dir_ / "stderr";
    std::string input;
    for (const auto& l : input_lines) input += l + "\n";
    if (!core::write_file_atomic(in, input)) throw std::runtime_error("cannot write harness input");

    std::vector<std::string> args = {QORVI_HARNESS_PATH, "--out", out.string()};
    bool has_data_dir = false;
    for (const auto& a : extra_args) has_data_dir |= a == "--data-dir";
    if (!has_data_dir) {
        args.push_back("--data-dir");
        args.push_back((dir_ / "data").string());
    }
    args.insert(args.end(), extra_args.begin(), extra_args.end());

    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        auto redirect = [](const std::filesystem::path& p, int fd, int flags) {
            int f = ::open(p.c_str(), flags, 0600);
            if (f < 0 || ::dup2(f, fd) < 0) ::_exit(127);
            ::close(f);
        };
        redirect(in, STDIN_FILENO, O_RDONLY);
        redirect(so, STDOUT_FILENO, O_WRONLY | O_CREAT | O_TRUNC);
        redirect(se, STDERR_FILENO, O_WRONLY | O_CREAT | O_TRUNC);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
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
        ::waitpid(pid_, &status_, 0);
        pid_ = 0;
    }
    HarnessRun run;
    run.exit_code = WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
    run.stdout_text = core::read_file(dir_ / "stdout").value_or("");
    run.stderr_text = core::read_file(dir_ / "stderr").value_or("");
    std::istringstream lines(core::read_file(dir_ / "out.jsonl").value_or(""));
    for (std::string line; std::getline(lines, line);) {
        auto v = core::parse_json(line);
        run.lines.push_back(v ? *v : core::Value("unparsable line: " + line));
    }
    return run;
}

HarnessRun run_harness(const std::vector<std::string>& input_lines, const std::vector<std::string>& extra_args) {
    return HarnessProcess(input_lines, extra_args).wait();
}

}  // namespace qorvi::testing
