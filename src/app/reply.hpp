#pragma once
// The answer channel of one command call. It is answered exactly once: a
// second answer is ignored, and a reply dropped without an answer rejects the
// call, so the page never waits on a promise that cannot settle.

#include "core/json.hpp"
#include "core/outcome.hpp"

#include <functional>
#include <string>
#include <utility>

namespace qorvi::app {

class Reply {
public:
    using Sink = std::move_only_function<void(core::Outcome<core::Value>)>;

    explicit Reply(Sink sink) : sink_(std::move(sink)) {}
    Reply(Reply&& other) noexcept : sink_(std::exchange(other.sink_, nullptr)) {}
    Reply& operator=(Reply&&) = delete;
    Reply(const Reply&) = delete;
    ~Reply() {
        if (sink_) answer(core::fail("the command ended without an answer"));
    }

    void answer(core::Outcome<core::Value> outcome) {
        if (auto sink = std::exchange(sink_, nullptr)) sink(std::move(outcome));
    }
    void resolve(core::Value value) { answer(std::move(value)); }
    void reject(std::string text) { answer(core::fail(std::move(text))); }
    bool answered() const { return !sink_; }

private:
    Sink sink_;
};

}  // namespace qorvi::app
