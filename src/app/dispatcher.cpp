#include "app/dispatcher.hpp"

#include <fmt/format.h>

#include <cstdlib>

namespace qorvi::app {

Dispatcher::Dispatcher(std::vector<Command> commands) : commands_(std::move(commands)) {
    for (std::size_t i = 0; i < commands_.size(); ++i) {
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
        reply.reject(fmt::format("Command {} not found", name));
    }
}

}  // namespace qorvi::app
