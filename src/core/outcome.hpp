#pragma once
// The result of anything that can fail with a text the user sees.

#include <expected>
#include <string>
#include <utility>

namespace qorvi::core {

template <class T>
using Outcome = std::expected<T, std::string>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected<std::string>(std::move(text)); }

}  // namespace qorvi::core
