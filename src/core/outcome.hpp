#pragma once
// The result of anything that can fail with a text the user sees.

#include <exception>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace qorvi::core {

template <class T>
using Outcome = std::expected<T, std::string>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected<std::string>(std::move(text)); }

/// The failure of work that ended by an exception instead of an outcome, as a
/// sentence the page can show: "{subject} failed: there was not enough
/// memory." for an allocation that could not be made, "{subject} failed: an
/// internal error ({what})." for any other exception. Each is also logged,
/// so that a failure of this kind is never silent.
std::unexpected<std::string> fail_from_exception(std::string_view subject, std::exception_ptr error);

}  // namespace qorvi::core
