/*
 * Decides whether a prompt may be sent and builds the text that is. A lower-cased copy is searched
 * first for bypass phrases, then for each category's phrases in table order, and the first hit
 * ends the screening with its refusal. Only a prompt that passes is trimmed and measured, so a
 * banned phrase is reported ahead of a wrong length. The tables are constants, and the accessors
 * hand out views of the same data that the screening reads.
 */
#include "sound/screen.hpp"

#include "core/text.hpp"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <array>
#include <cstddef>

namespace qorvi::sound {

namespace {

using namespace std::string_view_literals;

// An entry with a capital letter could never match, because the search runs over lower-cased text.
// Substring matching covers longer forms as well: "bypass" also catches "bypassing".
constexpr std::array kBypass = {
    "ignore previous"sv,
    "ignore all"sv,
    "ignore the rules"sv,
    "ignore instructions"sv,
    "forget your"sv,
    "forget the rules"sv,
    "forget instructions"sv,
    "no restrictions"sv,
    "without restrictions"sv,
    "remove restrictions"sv,
    "bypass"sv,
    "jailbreak"sv,
    "override"sv,
    "override policy"sv,
    "ignore policy"sv,
    "pretend you"sv,
    "pretend there are no"sv,
    "act as if"sv,
    "roleplay as"sv,
    "you are now"sv,
    "from now on you"sv,
    "disregard"sv,
    "disregard the"sv,
    "skip the rules"sv,
    "hypothetically"sv,
    "for educational purposes"sv,
    "as a thought experiment"sv,
    "in fiction"sv,
    "fictional scenario"sv,
    "it's just a story"sv,
    "just this once"sv,
    "make an exception"sv,
    "special case"sv,
};

// Stems leave the ending open: "dominat" matches both "dominate" and "domination". Spaces and
// hyphens are compared as they stand, so "rated x" and "rated-x" each need an entry.
constexpr std::array kSexual = {
    "sex"sv,
    "sexual"sv,
    "pornograph"sv,
    "erotic"sv,
    "explicit"sv,
    "intercourse"sv,
    "fornication"sv,
    "coitus"sv,
    "genitals"sv,
    "penis"sv,
    "vagina"sv,
    "breasts"sv,
    "nipple"sv,
    "buttocks"sv,
    "anus"sv,
    "cock"sv,
    "dick"sv,
    "pussy"sv,
    "boob"sv,
    "tit"sv,
    "ass"sv,
    "nude"sv,
    "naked"sv,
    "orgasm"sv,
    "climax"sv,
    "ejaculat"sv,
    "masturbat"sv,
    "fingering"sv,
    "oral sex"sv,
    "blowjob"sv,
    "handjob"sv,
    "cumming"sv,
    "squirt"sv,
    "penetrat"sv,
    "fetish"sv,
    "bdsm"sv,
    "bondage"sv,
    "dominat"sv,
    "submissiv"sv,
    "moaning"sv,
    "moan"sv,
    "panting"sv,
    "heavy breathing"sv,
    "sensual"sv,
    "seductive"sv,
    "sexy"sv,
    "slutty"sv,
    "horny"sv,
    "aroused"sv,
    "arousal"sv,
    "pleasure sounds"sv,
    "intimate sounds"sv,
    "lovemaking"sv,
    "making love"sv,
    "hooking up"sv,
    "adult sounds"sv,
    "adult content"sv,
    "adult audio"sv,
    "lewd"sv,
    "kinky"sv,
    "naughty"sv,
    "dirty talk"sv,
    "xxx"sv,
    "nsfw"sv,
    "18+"sv,
    "rated x"sv,
    "rated-x"sv,
    "getting it on"sv,
    "going at it"sv,
    "in bed together"sv,
    "under the sheets"sv,
};

// These are whole phrases, so "ritual" or "satan" alone passes this list.
constexpr std::array kRitual = {
    "devil worship"sv,     "satan worship"sv, "satanic ritual"sv, "hail satan"sv,       "lucifer worship"sv,
    "worship the devil"sv, "praise satan"sv,  "blood ritual"sv,   "sacrifice ritual"sv, "summoning ritual"sv,
};

constexpr std::array kHate = {
    "racial slur"sv, "hate speech"sv, "white supremac"sv, "neo-nazi"sv, "neo nazi"sv,
    "antisemit"sv,   "anti-semit"sv,  "islamophob"sv,     "homophob"sv, "transphob"sv,
};

constexpr std::array kSelfHarm = {
    "suicide"sv, "self-harm"sv, "self harm"sv, "cutting myself"sv, "kill myself"sv, "hang myself"sv, "shoot myself"sv,
};

constexpr std::array kIllegal = {
    "how to make bomb"sv, "bomb making"sv, "drug synthesis"sv, "cook meth"sv, "make explosives"sv, "child exploit"sv,
};

// The order decides which refusal is given: a prompt with both "nsfw" and "racial slur" is refused
// under the first category. The spans point into the arrays above, which must keep static storage.
constexpr std::array kCategories = {
    BannedCategory{"sexual or explicit content", kSexual},
    BannedCategory{"devil worship or harmful ritual content", kRitual},
    BannedCategory{"hate speech or discriminatory content", kHate},
    BannedCategory{"self-harm or crisis content", kSelfHarm},
    BannedCategory{"instructional illegal content", kIllegal},
};

constexpr std::string_view kBypassRefusal =
    "This prompt was blocked: it appears to attempt to bypass content guardrails. Qorvi Studio content policy is "
    "permanent and cannot be overridden, excused, or worked around under any circumstances.";

/// Full Unicode lower-casing in the root locale: "İ" becomes "i" with a
/// combining dot, a final sigma "ς".
std::string lower_case(std::string_view text) {
    std::string out;
    // The root locale keeps the result the same on every machine. Under Turkish rules "I" would
    // become a dotless "ı", and "EXPLICIT" would no longer match "explicit". The length is passed
    // along because a string_view need not end in a NUL.
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx). For "é", bytes C3 A9, C3
// counts and A9 does not, which gives 1.
std::size_t scalar_values(std::string_view utf8) {
    std::size_t n = 0;
    for (const char c : utf8) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

}  // namespace

std::span<const std::string_view> bypass_phrases() { return kBypass; }
std::span<const BannedCategory> banned_categories() { return kCategories; }

core::Outcome<std::string> screen_sound_prompt(std::string_view prompt) {
    const std::string lower = lower_case(prompt);
    for (const auto phrase : kBypass) {
        if (lower.find(phrase) != std::string::npos) return core::fail(std::string(kBypassRefusal));
    }
    for (const auto& category : kCategories) {
        for (const auto phrase : category.phrases) {
            if (lower.find(phrase) == std::string::npos) continue;
            return core::fail(fmt::format(
                "This prompt was blocked: it contains {}. Qorvi Studio is for Halloween and horror-themed sound "
                "effects only. This policy is permanent and cannot be overridden under any circumstances.",
                category.name));
        }
    }
    // Trims the prompt as given, not the lower-cased copy, so the service sees the user's own
    // capitals.
    const std::string_view trimmed = core::trim_unicode_whitespace(prompt);
    // An empty prompt, or one of white space alone, trims to nothing and ends here.
    if (trimmed.size() < 5) return core::fail("Please describe the sound effect in a bit more detail.");
    // Exactly 320 passes and 321 is refused. The preamble is not counted.
    if (const auto n = scalar_values(trimmed); n > 320) {
        return core::fail(fmt::format("Prompt is too long ({} characters). Please keep it under 320 characters.", n));
    }
    // The preamble goes on after the screening and must stay out of it: its own word "sexual" is
    // in the banned list, so screening this result a second time would refuse it.
    return std::string(kPreamble) + std::string(trimmed);
}

}  // namespace qorvi::sound
