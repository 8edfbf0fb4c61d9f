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

#include "app/args.hpp"
#include "app/managed_state.hpp"
#include "app/reply.hpp"
#include "core/app_handle.hpp"
#include "core/json.hpp"
#include "core/outcome.hpp"
#include "device_service/device_service.hpp"
#include "platform/ble/central.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/serial/access.hpp"

#include <asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace qorvi::app {

/// What a command may be given besides its page arguments.
struct Services {
    runtime::Runtime& runtime;
    ManagedState& state;
    core::AppHandle app;
    /// The Bluetooth central the device service finds its adapter through;
    /// without a Bluetooth stack of its own a host has none.
    std::shared_ptr<ble::Central> central = ble::no_adapter_central();
    /// Where the serial ports are listed and how one is opened; the
    /// computer's own (/sys, /dev) unless the host says otherwise.
    serial::PortAccess serial_ports{};
};

enum class Runs { in_place, task };

struct Command {
    std::string_view name;
    Runs runs;
    /// Starts the call: runs it now (in place) or spawns its task.
    std::function<void(Services&, core::Value args, Reply reply)> start;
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

/// A page argument: its JSON name and the reader of its kind.
template <class T, core::Outcome<T> (*Read)(const ArgSlot&)>
struct Page {
    using type = T;
    std::string_view name;
    core::Outcome<T> extract(const CallArgs& call) const { return Read(ArgSlot{call.command, name, call.member(name)}); }
};

using Text = Page<std::string, &arg::text>;
using OptText = Page<std::optional<std::string>, &arg::optional_text>;
using JsonValue = Page<core::Value, &arg::json_value>;
using OptJsonValue = Page<std::optional<core::Value>, &arg::optional_json_value>;
using Bool = Page<bool, &arg::boolean>;
using OptBool = Page<std::optional<bool>, &arg::optional_boolean>;
using U16 = Page<std::uint16_t, &arg::u16>;
using OptU16 = Page<std::optional<std::uint16_t>, &arg::optional_u16>;
using OptU32 = Page<std::optional<std::uint32_t>, &arg::optional_u32>;
using U64 = Page<std::uint64_t, &arg::u64>;
using OptU64 = Page<std::optional<std::uint64_t>, &arg::optional_u64>;
using OptF32 = Page<std::optional<float>, &arg::optional_f32>;
using StatusPeers = Page<std::vector<lan_client::StatusPeerArg>, &arg::status_peers>;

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
constexpr StatusPeers status_peers(std::string_view n) { return {n}; }

/// The managed device service (the `service` and `ble` parameters).
struct Service {
    using type = std::shared_ptr<device_service::DeviceService>;
    core::Outcome<type> extract(const CallArgs& call) const {
        // The setup hook registers the service before the first call.
        return call.services.state.get<device_service::DeviceService>();
    }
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

/// The computer's serial ports as the host lets the back end reach them.
struct SerialPorts {
    using type = serial::PortAccess;
    core::Outcome<type> extract(const CallArgs& call) const { return call.services.serial_ports; }
};

constexpr Service service() { return {}; }
constexpr Service ble() { return {}; }
constexpr App app() { return {}; }
constexpr BlockingPool blocking_pool() { return {}; }
constexpr SerialPorts serial_ports() { return {}; }

}  // namespace param

namespace detail {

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

template <class H, class... P>
asio::awaitable<void> run_task(H handler, std::tuple<P...> params, Services* services, std::string_view name,
                               core::Value args, Reply reply) {
    auto extracted = extract(CallArgs{name, args, *services}, params);
    if (!extracted) {
        reply.reject(std::move(extracted.error()));
        co_return;
    }
    auto body = std::apply(handler, std::move(*extracted));
    core::Outcome<core::Value> result = co_await std::move(body);
    reply.answer(std::move(result));
}

}  // namespace detail

/// A command that runs as its own task on the runtime's workers.
template <class H, class... P>
Command task(std::string_view name, H handler, P... params) {
    return Command{name, Runs::task,
                   [name, handler, params = std::tuple<P...>(params...)](Services& services, core::Value args,
                                                                         Reply reply) {
                       services.runtime.spawn(
                           detail::run_task(handler, params, &services, name, std::move(args), std::move(reply)));
                   }};
}

/// A short command that runs on the calling thread before the dispatcher returns.
template <class H, class... P>
Command in_place(std::string_view name, H handler, P... params) {
    return Command{name, Runs::in_place,
                   [name, handler, params = std::tuple<P...>(params...)](Services& services, core::Value args,
                                                                         Reply reply) {
                       auto extracted = detail::extract(CallArgs{name, args, services}, params);
                       if (!extracted) return reply.reject(std::move(extracted.error()));
                       reply.answer(std::apply(handler, std::move(*extracted)));
                   }};
}

}  // namespace qorvi::app
