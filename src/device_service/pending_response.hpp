#pragma once
// The per-device record of a legacy text upload's line in flight: the upload
// code resets it before each line goes out, the status and data handlers fill
// it, and the writer takes the device's verdict out of it.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace qorvi::device_service {

/// Which line of an upload is in flight.
struct MarkerKind {
    enum class Kind { Begin, Chunk, End, Cancel };
    Kind kind = Kind::Begin;
    /// Chunk: the chunk number.
    std::uint64_t chunk = 0;

    bool operator==(const MarkerKind&) const = default;
};

/// The device's verdict on a line: accepted (with the reply text) or failed (with the message).
struct LineAccepted {
    std::string text;
    bool operator==(const LineAccepted&) const = default;
};
struct LineFailed {
    std::string message;
    bool operator==(const LineFailed&) const = default;
};
using LineOutcome = std::variant<LineAccepted, LineFailed>;

struct PendingResponse {
    std::optional<LineOutcome> outcome;
    std::optional<MarkerKind> marker;
    /// The upload's command name; empty when the entry was made by the line reset.
    std::string command;
    /// The trimmed data notification received for this line.
    std::optional<std::string> data;
    /// The status line ("OK" or "ERROR") received for this line.
    std::optional<std::string> status;

    bool operator==(const PendingResponse&) const = default;
};

}  // namespace qorvi::device_service
