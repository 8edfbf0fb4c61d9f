#pragma once
// What the LAN client's tests share: the key of the simulated controller,
// calls that run the back end's waits in virtual time, and running a LAN
// coroutine directly on a runtime.

#include "core/json.hpp"
#include "platform/runtime/runtime.hpp"
#include "sim/lan/device_frame.hpp"
#include "support/backend.hpp"
#include "support/virtual_clock.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>

namespace qorvi::lan_client::test {

/// The test key: the bytes 0x00 to 0x1f.
inline constexpr const char* kKeyB64 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
inline sim::lan::Key sim_key() { return sim::lan::key_from_base64(kKeyB64); }

inline core::Value parse(const std::string& text) { return core::parse_json(text).value(); }

/// An outcome as one text, so that a failed comparison shows it.
inline std::string text_of(const core::Outcome<core::Value>& o) {
    return o ? "ok " + core::compact(*o) : "err " + o.error();
}

using testing::finish;
using testing::ready;

/// Starts a coroutine of the LAN client on `rt`.
template <class T>
std::future<T> start_on(runtime::Runtime& rt, asio::awaitable<T> task) {
    return asio::co_spawn(rt.executor(), std::move(task), asio::use_future);
}

}  // namespace qorvi::lan_client::test
