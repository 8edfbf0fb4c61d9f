/*
 * Holds the command table with an index by name and starts calls through it. A page call goes from
 * call_command to invoke, which looks the name up and hands the arguments and the reply to the
 * command's start; an unknown name comes back to call_command to be rejected. The same table is
 * also written out as JSON, in its own order.
 */
#include "app/dispatcher.hpp"

#include <fmt/format.h>

#include <cstdlib>

namespace qorvi::app {

Dispatcher::Dispatcher(std::vector<Command> commands) : commands_(std::move(commands)) {
    for (std::size_t i = 0; i < commands_.size(); ++i) {
        // The keys are views of the names, not copies, so the names' text has to outlive the
        // index.
        if (!by_name_.emplace(commands_[i].name, i).second) std::abort();  // a table with a name twice
    }
}

const Dispatcher& Dispatcher::standard() {
    static const Dispatcher dispatcher(application_commands());
    return dispatcher;
}

const Command* Dispatcher::find(std::string_view name) const {
    auto it = by_name_.find(name);
    return it == by_name_.end() ? nullptr : &commands_[it->second];
}

bool Dispatcher::invoke(Services& services, std::string_view name, core::Value args, Reply&& reply) const {
    const Command* command = find(name);
    if (!command) return false;
    command->start(services, std::move(args), std::move(reply));
    return true;
}

void call_command(const Dispatcher& dispatcher, Services& services, std::string_view name, core::Value args,
                  Reply reply) {
    if (!dispatcher.invoke(services, name, std::move(args), std::move(reply))) {
        // The reply is still usable here: invoke takes it by reference and moves from it only once
        // a command is found.
        reply.reject(fmt::format("Command {} not found", name));
    }
}

core::Value command_table_json(const Dispatcher& dispatcher) {
    core::Value table = core::Value::array();
    for (const Command& command : dispatcher.commands()) {
        core::Value params = core::Value::array();
        for (const PageParam& p : command.page_params) {
            core::Value param = core::Value::object();
            param["name"] = p.name;
            param["kind"] = p.kind;
            param["optional"] = p.optional;
            params.push_back(std::move(param));
        }
        core::Value entry = core::Value::object();
        entry["name"] = command.name;
        entry["runs"] = command.runs == Runs::in_place ? "in_place" : "task";
        entry["params"] = std::move(params);
        table.push_back(std::move(entry));
    }
    return table;
}

}  // namespace qorvi::app
