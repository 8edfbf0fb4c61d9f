#pragma once
// The single entry through which the page reaches the back end: a command
// name, a JSON object of named arguments and a reply. The dispatcher finds the
// command by its exact name, then runs it in place or as one task; it keeps
// no record of running tasks and never serialises two calls.

#include "app/command.hpp"

#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qorvi::app {

class Dispatcher {
public:
    explicit Dispatcher(std::vector<Command> commands);

    /// The application's command table.
    static const Dispatcher& standard();

    /// Starts the call when `name` is a command (exact, case-sensitive) and
    /// answers true; the reply then belongs to the call. Answers false, with
    /// nothing extracted or run and `reply` left with the caller, otherwise.
    bool invoke(Services& services, std::string_view name, core::Value args, Reply&& reply) const;

    const Command* find(std::string_view name) const;
    std::span<const Command> commands() const { return commands_; }

private:
    std::vector<Command> commands_;
    std::unordered_map<std::string_view, std::size_t> by_name_;
};

/// What every host does with a page call: dispatch it, and reject a name that
/// is no command with "Command {} not found".
void call_command(const Dispatcher& dispatcher, Services& services, std::string_view name, core::Value args,
                  Reply reply);

/// The commands of the application, in the order of its command table.
std::vector<Command> application_commands();

/// The table as the page's side checks its wrappers against it, in table
/// order: [{"name", "runs": "in_place" | "task", "params": [{"name", "kind",
/// "optional"}]}], the page arguments in extraction order.
core::Value command_table_json(const Dispatcher& dispatcher);

}  // namespace qorvi::app
