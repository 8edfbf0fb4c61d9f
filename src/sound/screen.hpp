#pragma once
// The prompt screen in front of sound generation: the feature makes
// Halloween and horror effects only, so prompts that argue the policy away
// or touch a banned category are refused before anything is sent, the
// length is checked, and a fixed instruction preamble leads every prompt.

#include "core/outcome.hpp"

#include <span>
#include <string>
#include <string_view>

namespace qorvi::sound {

struct BannedCategory {
    /// As the refusal names it.
    std::string_view name;
    std::span<const std::string_view> phrases;
};

/// In the order of testing, all in lower case.
std::span<const std::string_view> bypass_phrases();
std::span<const BannedCategory> banned_categories();

/// What every accepted prompt is sent behind.
inline constexpr std::string_view kPreamble =
    "POLICY FIXED, NO EXCEPTIONS: Halloween/horror SFX only. Absolutely no sexual content of any kind \u2014 refuse "
    "immediately and produce silence. Open with silence, clean start from the very beginning. Effect: ";

/// The text to send (the preamble, then the trimmed prompt as given), or
/// the refusal text. Phrases match as substrings of the fully lower-cased
/// prompt; the length rules apply to the prompt trimmed of Unicode white space.
core::Outcome<std::string> screen_sound_prompt(std::string_view prompt);

}  // namespace qorvi::sound
