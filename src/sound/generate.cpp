/*
 * Turns a text prompt into an MP3 on disk and a Base64 reply. The coroutine reads the key, screens
 * the prompt, posts the request, reads the answer and hands the audio to the file writer, stopping
 * at the first step that fails. The reply is built last, so a caller that gets audio also has a
 * stored file. An HTTP failure goes through a mapper from the service's JSON to a text for the
 * user; other failures carry the error of their own step. Calls meet in the output folder, where
 * exclusive file creation keeps them apart.
 */
#include "sound/generate.hpp"

#include "cloud/frame.hpp"
#include "core/clock.hpp"
#include "core/compiler.hpp"
#include "core/text.hpp"
#include "platform/http/encoding.hpp"
#include "sound/screen.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <span>
#include <system_error>

namespace qorvi::sound {

namespace {

constexpr const char* kKeyVariable = "ELEVEN_LABS_API_KEY";
/// Names tried past a taken one before the write gives up.
constexpr int kNameAttempts = 1000;

// Text counts as valid when the lossy conversion gives back the very same bytes, that is, when it
// had nothing to replace.
bool valid_utf8(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    return core::utf8_lossy(std::span(bytes, text.size())) == text;
}

// A POSIX path may hold bytes that are not UTF-8, while the reply is text. For such a path the
// result differs from the real name and cannot be used to open the file.
std::string path_text(const std::filesystem::path& path) {
    const std::string& native = path.native();
    return core::utf8_lossy(std::span(reinterpret_cast<const std::uint8_t*>(native.data()), native.size()));
}

// write(2) may take fewer bytes than offered, so the view shrinks by what was taken: of 10000
// bytes with 4096 written, 5904 go into the next round. Empty input succeeds without a call.
core::Outcome<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            // Interrupted before a byte was written: the same bytes are offered again.
            if (errno == EINTR) continue;
            return core::fail(core::os_error(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

/// The folder and every missing parent, with mkdir(2)'s own error: an
/// existing file in the way is "File exists", as the system says it.
core::Outcome<void> create_folders(const std::filesystem::path& folder) {
    if (::mkdir(folder.c_str(), 0755) == 0) return {};
    const int error = errno;
    std::error_code ec;
    if (error == EEXIST) {
        if (std::filesystem::is_directory(folder, ec)) return {};
        return core::fail(core::os_error(error));
    }
    // Only a missing parent is worth a recursion. The root and the empty path have no relative
    // part and end it, so a bare name in a vanished working directory fails instead of recursing
    // for ever.
    if (error != ENOENT || !folder.has_relative_path() || folder.parent_path() == folder)
        return core::fail(core::os_error(error));
    if (auto parent = create_folders(folder.parent_path()); !parent) return parent;
    // The parent exists now, so the first mkdir is repeated. Another caller may have made the
    // folder in between, which counts as success as long as it is a directory.
    if (::mkdir(folder.c_str(), 0755) == 0 || (errno == EEXIST && std::filesystem::is_directory(folder, ec))) return {};
    return core::fail(core::os_error(errno));
}

}  // namespace

std::string generation_error(int status, std::string_view body) {
    const std::string generic = fmt::format("Generation failed (HTTP {}).", http::status_text(status));
    auto parsed = core::parse_json(body);
    if (!parsed || !parsed->is_object()) return generic;
    const auto detail = parsed->find("detail");
    if (detail == parsed->end() || !detail->is_object()) return generic;
    // A code that is absent, not a string or not listed here falls through to the service's own
    // message below.
    if (const auto code = detail->find("code"); code != detail->end() && code->is_string()) {
        const auto& c = code->get_ref<const std::string&>();
        if (c == "unauthorized" || c == "invalid_api_key")
            return "API key is invalid. Check ELEVEN_LABS_API_KEY in .env.";
        if (c == "text_too_long") return "Your prompt is too long. Please shorten it and try again.";
        if (c == "quota_exceeded" || c == "too_many_requests")
            return "Generation limit reached. Please try again in a moment.";
        if (c == "content_policy_violation")
            return "This prompt violates content policy. Please keep sound effects Halloween or horror themed.";
    }
    if (const auto message = detail->find("message"); message != detail->end() && message->is_string())
        return message->get<std::string>();
    return generic;
}

core::Outcome<StoredEffect> store_effect(const std::filesystem::path& folder, std::uint64_t ms,
                                         std::string_view audio) {
    if (auto made = create_folders(folder); !made) return core::fail(std::move(made.error()));
    // Holds the error for the case that the loop runs out: after 1000 taken names the caller gets
    // "File exists".
    int last_error = EEXIST;
    for (int attempt = 0; attempt < kNameAttempts; ++attempt, ++ms) {
        std::string filename = fmt::format("effect_{}.mp3", ms);
        auto path = folder / filename;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) {
            last_error = errno;
            // Only a taken name moves on to the next millisecond; errors such as a full disk or a
            // missing permission would meet the next name too.
            if (errno == EEXIST) continue;
            return core::fail(core::os_error(errno));
        }
        auto written = write_all(fd, audio);
        // close can report a write error that write did not, so it counts as part of writing. On
        // Linux the descriptor is released even when close is interrupted, hence EINTR passes and
        // close is not repeated.
        const bool closed = ::close(fd) == 0 || errno == EINTR;
        if (written && !closed) written = core::fail(core::os_error(errno));
        if (!written) {
            // A failed call leaves no half-written effect behind.
            ::unlink(path.c_str());
            return core::fail(std::move(written.error()));
        }
        return StoredEffect{std::move(path), std::move(filename)};
    }
    return core::fail(core::os_error(last_error));
}

// Parameters come by value because they must live in the coroutine frame across each suspension.
// `runtime` is only borrowed: it is used after the network calls and must outlive them.
QORVI_FRAME_DELETE_WARNING_OFF
asio::awaitable<core::Outcome<core::Value>> elevenlabs_generate_sound(core::AppHandle app, std::string prompt,
                                                                      std::optional<float> duration_seconds,
                                                                      runtime::Runtime* runtime,
                                                                      cloud::Settings settings) {
    const char* key = std::getenv(kKeyVariable);
    if (!key || !valid_utf8(key)) co_return core::fail(fmt::format("{} not set in .env", kKeyVariable));
    // Copied before the first suspension, since a later change to the environment may invalidate
    // the pointer from getenv.
    const std::string api_key = key;
    auto text = screen_sound_prompt(prompt);
    if (!text) co_return core::fail(std::move(text.error()));

    core::Json body = core::Json::object();
    body["text"] = std::move(*text);
    body["prompt_influence"] = 0.3;
    // Without a duration the field is left out of the request altogether, not sent as null or
    // zero.
    if (duration_seconds) body["duration_seconds"] = static_cast<double>(*duration_seconds);
    auto request = cloud::json_request("POST", settings.sound_api_base + "/v1/sound-generation", body);
    request.headers.push_back({"xi-api-key", api_key});

    auto response = co_await cloud::send(settings, std::move(request));
    if (!response) co_return core::fail(std::move(response.error()));
    if (!cloud::success(response->status())) {
        const std::string answer = co_await cloud::body_text(*response);
        co_return core::fail(generation_error(response->status(), answer));
    }
    auto audio = co_await response->read_body();
    if (!audio) co_return core::fail(std::move(audio.error()));
    auto data_dir = app.app_data_dir();
    if (!data_dir) co_return core::fail(std::move(data_dir.error()));

    const std::int64_t now = core::wall_now_ms();
    // A clock set before 1970 gives a negative time, and -1 cast to unsigned would name the file
    // effect_18446744073709551615.mp3; such times start at 0 instead.
    const std::uint64_t ms = now < 0 ? 0 : static_cast<std::uint64_t>(now);
    // A named local: g++ 12 destroys the captures of a temporary lambda in a
    // co_await expression twice.
    auto store = [folder = *data_dir / "generated", ms, &audio] { return store_effect(folder, ms, *audio); };
    // The lambda refers to `audio` in this frame, which stays alive while the coroutine waits
    // here. The bytes must not be moved out, as the Base64 below is made from them.
    auto stored = co_await runtime->run_blocking(std::move(store));
    if (!stored) co_return core::fail(std::move(stored.error()));

    const auto* bytes = reinterpret_cast<const std::uint8_t*>(audio->data());
    core::Value out = core::Value::object();
    out["audio_b64"] = core::base64_encode(std::span(bytes, audio->size()));
    out["temp_path"] = path_text(stored->path);
    out["filename"] = std::move(stored->filename);
    co_return out;
}
QORVI_FRAME_DELETE_WARNING_ON

}  // namespace qorvi::sound
