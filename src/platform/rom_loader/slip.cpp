/*
 * Wraps packets for the wire and picks them out of the incoming byte stream. The encoder takes a
 * whole packet, while the decoder takes one byte per call and keeps the partial packet in between,
 * so a packet may be spread over several reads.
 */
#include "platform/rom_loader/slip.hpp"

namespace qorvi::rom_loader {

core::Bytes slip_encode(std::span<const std::uint8_t> packet) {
    core::Bytes out;
    // Room for both delimiters and one escape per 16 bytes; with more escapes the buffer grows, at
    // worst to twice the packet plus 2.
    out.reserve(packet.size() + packet.size() / 16 + 2);
    out.push_back(kSlipEnd);
    for (std::uint8_t b : packet) {
        if (b == kSlipEnd) {
            out.push_back(kSlipEscape);
            out.push_back(kSlipEscapedEnd);
        } else if (b == kSlipEscape) {
            out.push_back(kSlipEscape);
            out.push_back(kSlipEscapedEscape);
        } else {
            out.push_back(b);
        }
    }
    out.push_back(kSlipEnd);
    return out;
}

std::optional<core::Bytes> SlipDecoder::push(std::uint8_t byte) {
    if (byte == kSlipEnd) {
        // A delimiter outside a packet opens one; inside, it closes it. A
        // closing delimiter may be the next packet's opening one as well, so
        // the decoder stays inside.
        const State was = state_;
        state_ = State::inside;
        if (was == State::inside && !packet_.empty()) {
            core::Bytes done;
            done.swap(packet_);
            return done;
        }
        // A delimiter straight after an escape byte also ends up here, and the packet it cut short
        // is dropped.
        packet_.clear();
        return std::nullopt;
    }
    switch (state_) {
        case State::outside:
        case State::broken:
            break;
        case State::inside:
            if (byte == kSlipEscape) {
                state_ = State::escaped;
            } else {
                packet_.push_back(byte);
            }
            break;
        case State::escaped:
            if (byte == kSlipEscapedEnd || byte == kSlipEscapedEscape) {
                packet_.push_back(byte == kSlipEscapedEnd ? kSlipEnd : kSlipEscape);
                state_ = State::inside;
            } else {
                packet_.clear();
                // Bytes are now ignored until the next delimiter, which starts a fresh packet.
                state_ = State::broken;
            }
            break;
    }
    return std::nullopt;
}

}  // namespace qorvi::rom_loader
