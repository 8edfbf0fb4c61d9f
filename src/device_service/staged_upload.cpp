// Files carried inline by a command text, and their v1 staged upload: BEGIN,
// numbered CHUNK frames of 200 bytes, END; CANCEL once after any failure.
// The upload holds the device's v1 send lock from BEGIN to its END or CANCEL,
// so that a request to the same device neither takes the upload's reply
// route nor slips its frames between the upload's.

#include "core/json.hpp"
#include "core/text.hpp"
#include "device_service/text_command.hpp"
#include "v1_transport/requests.hpp"

#include <fmt/format.h>

#include <limits>

namespace qorvi::device_service {

using core::Bytes;
using core::fail;

std::optional<StagedUploadOpcodes> staged_upload_opcodes(std::string_view name) {
    if (name == "SET_SHOW") return StagedUploadOpcodes{0x19, 0x1A, 0x1B, 0x1C};
    if (name == "SAVE_FILE") return StagedUploadOpcodes{0x21, 0x22, 0x23, 0x24};
    if (name == "PROG_UPLOAD") return StagedUploadOpcodes{0x49, 0x4A, 0x4B, 0x4C};
    if (name == "OTA") return StagedUploadOpcodes{0x4D, 0x4E, 0x4F, 0x50};
    return std::nullopt;
}

std::string normalize_upload_path(std::string_view path) {
    const std::string_view trimmed = core::trim_unicode_whitespace(path);
    if (!trimmed.empty() && trimmed.front() == '/') return std::string(trimmed);
    return fmt::format("/{}", trimmed);
}

std::optional<InlineUpload> parse_inline_upload(std::string_view name, std::string_view text) {
    const std::string prefix = fmt::format("{}:", name);
    if (!text.starts_with(prefix)) return std::nullopt;
    const std::string_view rest = text.substr(prefix.size());
    if (rest == "END" || rest == "CANCEL" || rest.starts_with("BEGIN:") || rest.starts_with("CHUNK:"))
        return std::nullopt;
    auto opens_object = [](std::string_view t) {
        const std::string_view trimmed = core::trim_unicode_whitespace(t);
        return !trimmed.empty() && trimmed.front() == '{';
    };
    if (opens_object(rest)) {
        return InlineUpload{std::string(name), name == "SET_SHOW" ? "/show.json" : "/file.json", std::string(rest)};
    }
    const auto colon = rest.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view content = rest.substr(colon + 1);
    if (!opens_object(content)) return std::nullopt;
    return InlineUpload{std::string(name), normalize_upload_path(rest.substr(0, colon)), std::string(content)};
}

std::string v1_begin_payload(const InlineUpload& upload) {
    core::Json payload = core::Json::object();
    if (upload.command == "SAVE_FILE") {
        payload["path"] = upload.path;
        // Every file the interface saves this way (show, trigger and library
        // files) lives on the device's internal flash, where it reads them back.
        payload["storage"] = "SPIFFS";
    } else {
        payload["filename"] = upload.path;
    }
    return core::compact_sorted(payload);
}

Task<BleServiceStatus> send_staged_v1_upload(DeviceService service, std::string device_id, InlineUpload upload,
                                             StagedUploadOpcodes opcodes, ble::PeripheralHandle peripheral,
                                             ble::Characteristic command) {
    const std::size_t total = upload.content.size();
    if (total > std::numeric_limits<std::uint32_t>::max())
        co_return fail(fmt::format("v1 {} payload exceeds u32 total_len budget", upload.command));
    const std::size_t chunks = (total + kV1ChunkSize - 1) / kV1ChunkSize;
    const std::string payload = v1_begin_payload(upload);
    auto begin = v1_transport::build_begin_request(
        opcodes.begin, std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()),
        static_cast<std::uint32_t>(total));
    if (!begin) co_return fail(std::move(begin.error()));

    auto lock = service.v1_send_lock(device_id);
    auto held = co_await lock->lock();
    note_v1_upload_started(service, device_id, upload, chunks);

    auto send = [&](Bytes frame, std::string step, std::uint8_t opcode) {
        return send_v1_frame_with_ack(service, device_id, peripheral, command, std::move(frame), upload.command,
                                      std::move(step), opcode);
    };
    core::Outcome<std::string> outcome = co_await send(std::move(*begin), "begin", opcodes.begin);
    const auto* content = reinterpret_cast<const std::uint8_t*>(upload.content.data());
    for (std::size_t seq = 0; outcome && seq < chunks; ++seq) {
        const std::size_t at = seq * kV1ChunkSize;
        const std::span<const std::uint8_t> piece(content + at, std::min(kV1ChunkSize, total - at));
        auto chunk = v1_transport::build_chunk_request(opcodes.chunk, static_cast<std::uint32_t>(seq), piece);
        if (!chunk) {
            outcome = fail(std::move(chunk.error()));
            break;
        }
        outcome = co_await send(std::move(*chunk), fmt::format("chunk {}/{}", seq + 1, chunks), opcodes.chunk);
    }
    if (outcome) {
        // A frame without records always encodes.
        Bytes end = v1_transport::encode_frame(opcodes.end, {}).value();
        outcome = co_await send(std::move(end), "end", opcodes.end);
    }
    if (!outcome) {
        Bytes cancel = v1_transport::encode_frame(opcodes.cancel, {}).value();
        auto cancelled = co_await send(std::move(cancel), "cancel", opcodes.cancel);
        (void)cancelled;  // the upload's own failure is what the caller sees
        note_v1_upload_failed(service, device_id, outcome.error());
        co_return fail(std::move(outcome.error()));
    }
    co_return note_v1_upload_completed(service, device_id, upload, *outcome);
}

}  // namespace qorvi::device_service
