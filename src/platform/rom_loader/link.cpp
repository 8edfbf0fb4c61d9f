#include "platform/rom_loader/link.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace qorvi::rom_loader {

using core::Clock;

namespace {
/// The longest one read waits, so that the reply's limit is looked at often.
constexpr auto kReadSlice = std::chrono::milliseconds(50);
}  // namespace

void Link::discard() {
    (void)port_.discard_input();
    decoder_ = SlipDecoder{};
}

core::Outcome<Response> Link::command(std::uint8_t opcode, std::span<const std::uint8_t> data, std::uint32_t sum,
                                      Clock::duration limit) {
    const std::string name = opcode_name(opcode);
    const auto frame = slip_encode(encode_command(opcode, data, sum));
    if (auto written = port_.write_all(frame); !written) {
        return core::fail(fmt::format("sending {} failed: {}", name, written.error().description));
    }
    const auto deadline = core::deadline_after(limit);
    for (;;) {
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) return core::fail(fmt::format("no response to {}", name));
        port_.set_read_timeout(std::min<Clock::duration>(left, kReadSlice));
        auto got = port_.read(buffer_);
        if (!got) {
            if (got.error().timed_out()) continue;
            return core::fail(fmt::format("reading the response to {} failed: {}", name, got.error().description));
        }
        for (std::size_t i = 0; i < *got; ++i) {
            auto packet = decoder_.push(buffer_[i]);
            if (!packet) continue;
            auto response = parse_response(*packet);
            if (!response || response->opcode != opcode) continue;
            if (!response->ok()) return core::fail(fmt::format("{} failed: {}", name, error_text(response->error)));
            // Bytes after this response in the same read belong to nothing
            // the caller waits for; a response comes only after its command.
            decoder_ = SlipDecoder{};
            return std::move(*response);
        }
    }
}

}  // namespace qorvi::rom_loader
