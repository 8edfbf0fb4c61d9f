/*
 * Finds the user's data folder from the environment, and fills one environment variable from a
 * .env file. The search climbs from a start folder towards the root and stops at the first .env it
 * meets, whose matching line goes through trim and parse_value. Since this changes the environment
 * of the whole process, it belongs before other threads that use the environment.
 */
#include "core/paths.hpp"

#include "core/files.hpp"

#include <cstdlib>
#include <string>
#include <string_view>

namespace qorvi::core {

namespace fs = std::filesystem;

std::optional<fs::path> app_data_dir() {
    // An unset, empty or relative value is passed over and HOME is tried under the same
    // conditions.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg && fs::path(xdg).is_absolute()) {
        return fs::path(xdg) / kAppIdentifier;
    }
    if (const char* home = std::getenv("HOME"); home && *home && fs::path(home).is_absolute()) {
        return fs::path(home) / ".local" / "share" / kAppIdentifier;
    }
    return std::nullopt;
}

namespace {
constexpr std::string_view kWantedKey = "ELEVEN_LABS_API_KEY";

std::string_view trim(std::string_view s) {
    const auto ws = " \t\r";
    auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

// The value of one KEY=VALUE line: unquoted (up to a " #" comment), or in
// single quotes (taken literally) or double quotes (with \n, \", \\ escapes).
// Nothing when the line is malformed.
std::optional<std::string> parse_value(std::string_view raw) {
    raw = trim(raw);
    if (raw.empty()) return std::string();
    const char quote = raw.front();
    if (quote == '\'' || quote == '"') {
        std::string out;
        for (std::size_t i = 1; i < raw.size(); ++i) {
            char c = raw[i];
            if (c == quote) {
                // Only blanks or a comment may follow the closing quote: 'a' # x gives a, while
                // 'a'b is malformed.
                auto rest = trim(raw.substr(i + 1));
                if (!rest.empty() && rest.front() != '#') return std::nullopt;
                return out;
            }
            if (quote == '"' && c == '\\' && i + 1 < raw.size()) {
                // Stepping over the escaped character here keeps \" from ending the value.
                char n = raw[++i];
                out += n == 'n' ? '\n' : n;
                continue;
            }
            out += c;
        }
        return std::nullopt;  // unterminated quote
    }
    // A # with no space before it belongs to the value: a#b stays whole, a #b gives a.
    if (auto hash = raw.find(" #"); hash != std::string_view::npos) raw = trim(raw.substr(0, hash));
    return std::string(raw);
}
}  // namespace

void load_env_file(const fs::path& start) {
    // A variable that is already set wins, even when it is empty.
    if (std::getenv(std::string(kWantedKey).c_str()) != nullptr) return;
    std::error_code ec;
    for (fs::path dir = start; !dir.empty(); dir = dir.parent_path()) {
        const fs::path candidate = dir / ".env";
        if (fs::is_regular_file(candidate, ec)) {
            auto text = read_file(candidate);
            if (!text) return;
            std::string_view rest = *text;
            while (!rest.empty()) {
                auto nl = rest.find('\n');
                std::string_view line = trim(rest.substr(0, nl));
                rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
                if (line.starts_with("export ")) line = trim(line.substr(7));
                auto eq = line.find('=');
                if (line.empty() || line.front() == '#' || eq == std::string_view::npos) continue;
                if (trim(line.substr(0, eq)) != kWantedKey) continue;
                // The first line with the key decides: a malformed value leaves the variable
                // unset, and later duplicates are not read.
                if (auto value = parse_value(line.substr(eq + 1))) {
                    ::setenv(std::string(kWantedKey).c_str(), value->c_str(), /*overwrite=*/0);
                }
                return;
            }
            // The nearest .env ends the search even when it lacks the key.
            return;
        }
        // The root is its own parent, so the climb would never end without this; a relative start
        // such as a/b ends at the empty path instead.
        if (dir == dir.parent_path()) break;
    }
}

}  // namespace qorvi::core
