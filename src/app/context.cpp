#include "app/context.hpp"

#include "core/paths.hpp"

namespace qorvi::app {

ApplicationContext build_context() {
    return ApplicationContext{
        .product_name = "Qorvi Duzuzoz Urarud",
        .identifier = core::kAppIdentifier,
        .version = QORVI_VERSION,
    };
}

}  // namespace qorvi::app
