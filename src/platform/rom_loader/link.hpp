#pragma once
// One command and its response over an open port: the command goes out in a
// SLIP frame, and what comes back is read until the response to that very
// command arrives or the reply's limit passes. Anything else on the line
// (boot messages, packets that do not parse, late responses to an earlier
// command such as the extra answers to one SYNC) is skipped.

#include "core/clock.hpp"
#include "core/outcome.hpp"
#include "platform/rom_loader/packet.hpp"
#include "platform/rom_loader/slip.hpp"
#include "platform/serial/port.hpp"

#include <array>
#include <cstdint>
#include <span>

namespace qorvi::rom_loader {

class Link {
public:
    explicit Link(serial::Port& port) : port_(port) {}

    serial::Port& port() { return port_; }

    /// Sends the command and waits up to `limit` for its response. A silent
    /// port, a failed read or write, or an error status fail with a text
    /// that names the command.
    core::Outcome<Response> command(std::uint8_t opcode, std::span<const std::uint8_t> data, std::uint32_t sum,
                                    core::Clock::duration limit);

    /// Drops what was received and not read yet, also a half-read packet.
    void discard();

private:
    serial::Port& port_;
    SlipDecoder decoder_;
    std::array<std::uint8_t, 512> buffer_{};
};

}  // namespace qorvi::rom_loader
