#pragma once
// A command of the dispatcher: its name, where it runs, its parameters in
// extraction order, and its handler.
//
//   task("connect_ble_device", &device_service::connect_ble_device,
//        param::text("deviceId"), param::service())
//
// binds a handler `asio::awaitable<Outcome<Value>>(std::string, std::shared_ptr<DeviceService>)`
// whose arguments are the parameters' values. A task extracts its parameters
// when it first runs on a worker; an in-place command on the calling (main)
// thread. The first parameter that fails rejects the call, before the handler
// runs.

#include "app/reply.hpp"
#include "app/services.hpp"
#include "core/app_handle.hpp"
#include "core/args.hpp"
#include "core/json.hpp"
#include "core/outcome.hpp"
#include "platform/runtime/runtime.hpp"

#include <asio/awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace qorvi::app {

enum class Runs { in_place, task };

/// What the page must send for one argument: its JSON name, the kind its
/// reader takes ("text", "u16", ...) and whether it may be left out or null.
struct PageParam {
    std::string_view name;
    std::string_view kind;
    bool optional;
};

struct Command {
    std::string_view name;
    Runs runs;
    /// Starts the call: runs it now (in place) or spawns its task.
    std::function<void(Services&, core::Value args, Reply reply)> start;
    /// The page arguments in extraction order; what the host supplies (the
    /// service, the application handle, the pool) is not among them.
    std::vector<PageParam> page_params = {};
};

/// The context one parameter is extracted in.
struct CallArgs {
    std::string_view command;
    const core::Value& args;
    Services& services;

    const core::Value* member(std::string_view name) const {
        if (!args.is_object()) return nullptr;
        auto it = args.find(name);
        return it == args.end() ? nullptr : &*it;
    }
};

namespace param {

/// A kind's name as a template argument ("text", "u16", ...).
template <std::size_t N>
struct KindName {
    char text[N];
    constexpr KindName(const char (&name)[N]) { std::copy_n(name, N, text); }
    constexpr std::string_view view() const { return {text, N - 1}; }
};

template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;

/// A page argument: its JSON name, the reader of its kind and the kind's
/// name. An optional kind's reader takes a missing member or null as absent.
template <class T, core::Outcome<T> (*Read)(const core::ArgSlot&), KindName Kind>
struct Page {
    using type = T;
    std::string_view name;
    core::Outcome<T> extract(const CallArgs& call) const {
        return Read(core::ArgSlot{call.command, name, call.member(name)});
    }
    constexpr PageParam page_param() const { return {name, Kind.view(), is_optional<T>}; }
};

using Text = Page<std::string, &core::arg::text, "text">;
using OptText = Page<std::optional<std::string>, &core::arg::optional_text, "text">;
using JsonValue = Page<core::Value, &core::arg::json_value, "json">;
using OptJsonValue = Page<std::optional<core::Value>, &core::arg::optional_json_value, "json">;
using Bool = Page<bool, &core::arg::boolean, "boolean">;
using OptBool = Page<std::optional<bool>, &core::arg::optional_boolean, "boolean">;
using U16 = Page<std::uint16_t, &core::arg::u16, "u16">;
using OptU16 = Page<std::optional<std::uint16_t>, &core::arg::optional_u16, "u16">;
using OptU32 = Page<std::optional<std::uint32_t>, &core::arg::optional_u32, "u32">;
using U64 = Page<std::uint64_t, &core::arg::u64, "u64">;
using OptU64 = Page<std::optional<std::uint64_t>, &core::arg::optional_u64, "u64">;
using OptF32 = Page<std::optional<float>, &core::arg::optional_f32, "f32">;

constexpr Text text(std::string_view n) { return {n}; }
constexpr OptText opt_text(std::string_view n) { return {n}; }
constexpr JsonValue json(std::string_view n) { return {n}; }
constexpr OptJsonValue opt_json(std::string_view n) { return {n}; }
constexpr Bool boolean(std::string_view n) { return {n}; }
constexpr OptBool opt_boolean(std::string_view n) { return {n}; }
constexpr U16 u16(std::string_view n) { return {n}; }
constexpr OptU16 opt_u16(std::string_view n) { return {n}; }
constexpr OptU32 opt_u32(std::string_view n) { return {n}; }
constexpr U64 u64(std::string_view n) { return {n}; }
constexpr OptU64 opt_u64(std::string_view n) { return {n}; }
constexpr OptF32 opt_f32(std::string_view n) { return {n}; }

/// A long-lived object of the managed state (the device service, say). A
/// call that arrives before the setup hook has registered it is rejected.
template <class T>
struct State {
    using type = std::shared_ptr<T>;
    /// What the object is, in the rejection ("the device service").
    std::string_view what;
    core::Outcome<type> extract(const CallArgs& call) const {
        if (auto value = call.services.state.get<T>()) return value;
        return core::fail(fmt::format("{}: {} is not set up", call.command, what));
    }
};
/// A place of the outside world from the services (`&Services::lan`).
template <auto Member>
struct Place {
    using type = std::remove_cvref_t<decltype(std::declval<Services&>().*Member)>;
    core::Outcome<type> extract(const CallArgs& call) const { return call.services.*Member; }
};
/// The application handle (the `app` parameter).
struct App {
    using type = core::AppHandle;
    core::Outcome<type> extract(const CallArgs& call) const { return call.services.app; }
};
/// The runtime, for a command whose work runs on its pool for blocking work.
struct BlockingPool {
    using type = runtime::Runtime*;
    core::Outcome<type> extract(const CallArgs& call) const { return &call.services.runtime; }
};

template <class T>
constexpr State<T> state(std::string_view what) {
    return {what};
}
template <auto Member>
constexpr Place<Member> place() {
    return {};
}
constexpr App app() { return {}; }
constexpr BlockingPool blocking_pool() { return {}; }

}  // namespace param

namespace detail {

template <class P>
concept PageParameter = requires(const P& p) {
    { p.page_param() } -> std::same_as<PageParam>;
};

/// The page arguments among a command's parameters, in their order.
template <class... P>
std::vector<PageParam> page_params_of(const P&... params) {
    std::vector<PageParam> out;
    (
        [&] {
            if constexpr (PageParameter<P>) out.push_back(params.page_param());
        }(),
        ...);
    return out;
}

/// Extracts the parameters in order; the first failure ends extraction.
template <std::size_t I = 0, class... P>
core::Outcome<std::tuple<typename P::type...>> extract_all(const CallArgs& call, const std::tuple<P...>& params,
                                                           std::tuple<std::optional<typename P::type>...>& out) {
    if constexpr (I == sizeof...(P)) {
        return std::apply([](auto&... v) { return std::tuple<typename P::type...>(std::move(*v)...); }, out);
    } else {
        auto value = std::get<I>(params).extract(call);
        if (!value) return core::fail(std::move(value.error()));
        std::get<I>(out).emplace(std::move(*value));
        return extract_all<I + 1>(call, params, out);
    }
}

template <class... P>
core::Outcome<std::tuple<typename P::type...>> extract(const CallArgs& call, const std::tuple<P...>& params) {
    std::tuple<std::optional<typename P::type>...> out;
    return extract_all(call, params, out);
}

/// What the page reads when a command ends by an exception.
inline std::unexpected<std::string> command_exception(std::string_view name, std::exception_ptr error) {
    return core::fail_from_exception(fmt::format("The command {}", name), error);
}

template <class H, class... P>
asio::awaitable<void> run_task(H handler, std::tuple<P...> params, Services* services, std::string_view name,
                               core::Value args, Reply reply) {
    // Whatever the handler throws, the call is answered: an exception that
    // left the task would end it with the page's call never settled.
    core::Outcome<core::Value> result = core::Value();
    try {
        auto extracted = extract(CallArgs{name, args, *services}, params);
        if (!extracted) {
            result = core::fail(std::move(extracted.error()));
        } else {
            auto body = std::apply(handler, std::move(*extracted));
            result = co_await std::move(body);
        }
    } catch (...) {
        result = command_exception(name, std::current_exception());
    }
    reply.answer(std::move(result));
}

template <class H, class... P>
core::Outcome<core::Value> run_in_place(const H& handler, const std::tuple<P...>& params, Services& services,
                                        std::string_view name, const core::Value& args) {
    try {
        auto extracted = extract(CallArgs{name, args, services}, params);
        if (!extracted) return core::fail(std::move(extracted.error()));
        return std::apply(handler, std::move(*extracted));
    } catch (...) {
        return command_exception(name, std::current_exception());
    }
}

}  // namespace detail

/// A command that runs as its own task on the runtime's workers.
template <class H, class... P>
Command task(std::string_view name, H handler, P... params) {
    return Command{
        name, Runs::task,
        [name, handler, params = std::tuple<P...>(params...)](Services& services, core::Value args, Reply reply) {
            try {
                services.runtime.spawn(
                    detail::run_task(handler, params, &services, name, std::move(args), std::move(reply)));
            } catch (...) {
                // The task could not start. A reply it had taken along was
                // answered when its frame went; this one answers otherwise.
                reply.answer(detail::command_exception(name, std::current_exception()));
            }
        },
        detail::page_params_of(params...)};
}

/// A short command that runs on the calling thread before the dispatcher returns.
template <class H, class... P>
Command in_place(std::string_view name, H handler, P... params) {
    return Command{
        name, Runs::in_place,
        [name, handler, params = std::tuple<P...>(params...)](Services& services, core::Value args, Reply reply) {
            reply.answer(detail::run_in_place(handler, params, services, name, args));
        },
        detail::page_params_of(params...)};
}

}  // namespace qorvi::app
