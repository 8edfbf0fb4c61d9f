#pragma once
// Runs the qorvi-harness program on a list of input lines and collects what
// it wrote: its JSON lines (written to a file of their own) apart from its
// standard output and standard error.

#include "core/json.hpp"
#include "support/temp_dir.hpp"

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorvi::testing {

struct HarnessRun {
    int exit_code = -1;
    std::vector<core::Value> lines;  // the JSON lines, in order
    std::string stdout_text;
    std::string stderr_text;

    /// The answer line of call `id` (null when there is none).
    core::Value answer(int id) const;
    /// Every event line named `name`.
    std::vector<core::Value> events(std::string_view name) const;
};

/// The harness started on its input lines, running until it ends, is killed
/// or the object goes (which kills it).
class HarnessProcess {
public:
    /// With `max_file_size`, a write that would take a file past that many
    /// bytes ends the harness with SIGXFSZ in the middle of the write, as a
    /// crash at that moment would: a place in its work that no timing can
    /// move.
    HarnessProcess(const std::vector<std::string>& input_lines, const std::vector<std::string>& extra_args = {},
                   std::optional<std::uint64_t> max_file_size = std::nullopt);
    HarnessProcess(const HarnessProcess&) = delete;
    HarnessProcess& operator=(const HarnessProcess&) = delete;
    ~HarnessProcess();

    /// Ends it with SIGKILL, at once.
    void kill();
    /// Waits for its end and collects what it wrote.
    HarnessRun wait();

private:
    TempDir dir_;
    pid_t pid_ = -1;
    int status_ = 0;
};

HarnessRun run_harness(const std::vector<std::string>& input_lines, const std::vector<std::string>& extra_args = {});

/// One input line: {"id":id,"cmd":cmd,"args":args}.
std::string harness_call(int id, std::string_view cmd, std::string_view args = "{}");
/// The fleet-file entry of an advertising v1 controller AA:BB:CC:00:00:0<n>
/// with these further members.
std::string v1_controller(int n, std::string_view members);

/// The same, with the calls made one at a time: each line (a call with an
/// "id") goes in once the answer of the one before has come out, for
/// scenarios whose calls depend on each other's effects. `after_answer`,
/// when given, runs with each answer line before the next line goes in
/// (to act as a peer on what the answer said).
HarnessRun run_harness_in_turn(const std::vector<std::string>& input_lines,
                               const std::vector<std::string>& extra_args = {},
                               const std::function<void(const core::Value& answer)>& after_answer = {});

}  // namespace qorvi::testing
