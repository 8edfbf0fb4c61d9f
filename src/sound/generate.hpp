#pragma once
// Sound effects from a text prompt through the outside sound-generation
// service: the prompt screened, the service asked, the MP3 stored under the
// data directory's `generated` folder and answered as Base64.

#include "cloud/settings.hpp"
#include "core/app_handle.hpp"
#include "core/json.hpp"
#include "core/outcome.hpp"
#include "core/record_shape.hpp"
#include "platform/runtime/runtime.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace qorvi::sound {

/// A stored effect, as `elevenlabs_generate_sound` answers it.
inline constexpr core::MemberShape kGeneratedSoundMembers[] = {
    {"audio_b64", "text"}, {"temp_path", "text"}, {"filename", "text"}};
inline constexpr core::RecordShape kGeneratedSoundShape{"GeneratedSound", kGeneratedSoundMembers};

/// Answers {audio_b64, temp_path, filename}. The service's key comes from
/// ELEVEN_LABS_API_KEY in the process environment and goes nowhere but its
/// request header.
asio::awaitable<core::Outcome<core::Value>> elevenlabs_generate_sound(core::AppHandle app, std::string prompt,
                                                                      std::optional<float> duration_seconds,
                                                                      runtime::Runtime* runtime,
                                                                      cloud::Settings settings);

/// The service's error answer as the user reads it: the known `detail.code`
/// texts, else `detail.message`, else "Generation failed (HTTP {}).".
std::string generation_error(int status, std::string_view body);

struct StoredEffect {
    std::filesystem::path path;
    std::string filename;
};
/// Writes `audio` to `folder`/effect_{ms}.mp3, creating the folder with its
/// parents. The file is created exclusively: when the name of that
/// millisecond is taken, the next millisecond's is tried, so two calls never
/// write one file. Blocking work.
core::Outcome<StoredEffect> store_effect(const std::filesystem::path& folder, std::uint64_t ms, std::string_view audio);

}  // namespace qorvi::sound
