#include "app/capabilities.hpp"

#include "core/log.hpp"

namespace qorvi::app {

core::Outcome<core::Value> debug_log(std::string message) {
    message += '\n';
    core::write_console(core::LogStream::out, message);
    return core::Value(nullptr);
}

}  // namespace qorvi::app
