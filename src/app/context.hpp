#pragma once
// The application context: the application's identity and settings, fixed at
// build time.

#include <string>

namespace qorvi::app {

struct ApplicationContext {
    std::string product_name;
    std::string identifier;
    std::string version;
};

/// Builds the context. It runs on a thread of its own with an 8 MiB stack.
ApplicationContext build_context();

}  // namespace qorvi::app
