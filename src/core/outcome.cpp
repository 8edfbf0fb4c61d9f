/*
 * Turns an exception into a logged failure sentence by rethrowing it and catching it by type.
 */
#include "core/outcome.hpp"

#include "core/log.hpp"

#include <fmt/format.h>

#include <new>
#include <stdexcept>

namespace qorvi::core {

std::unexpected<std::string> fail_from_exception(std::string_view subject, std::exception_ptr error) {
    std::string reason = "an internal error";
    try {
        // A null pointer keeps the general reason, as does a thrown object that is not a
        // std::exception.
        if (error) std::rethrow_exception(error);
    } catch (const std::bad_alloc&) {
        reason = "there was not enough memory";
    } catch (const std::exception& e) {
        reason = fmt::format("an internal error ({})", e.what());
    } catch (...) {}
    std::string text = fmt::format("{} failed: {}.", subject, reason);
    log_err("runtime", "{}", text);
    return fail(std::move(text));
}

}  // namespace qorvi::core
