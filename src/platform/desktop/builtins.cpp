#include "platform/desktop/builtins.hpp"

#include "platform/desktop/permissions.hpp"
#include "platform/desktop/secure_store.hpp"
#include "platform/desktop/updater/updater.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <fmt/format.h>

#include <atomic>

namespace qorvi::desktop {

void ListenerRegistry::add(const std::string& event, std::int64_t id) {
    std::lock_guard lock(m_);
    by_event_[event].insert(id);
}

void ListenerRegistry::remove(const std::string& event, std::int64_t id) {
    std::lock_guard lock(m_);
    auto it = by_event_.find(event);
    if (it == by_event_.end()) return;
    it->second.erase(id);
    if (it->second.empty()) by_event_.erase(it);
}

bool ListenerRegistry::has_listeners(std::string_view event) const {
    std::lock_guard lock(m_);
    return by_event_.find(event) != by_event_.end();
}

BuiltIns::BuiltIns(AppIdentity identity, HostEffects effects)
    : identity_(std::move(identity)), effects_(std::move(effects)) {}

namespace {
constexpr std::string_view kPrefix = "plugin:";

core::Outcome<std::string> text_arg(const core::Value& args, const char* key) {
    if (args.is_object() && args.contains(key) && args[key].is_string()) return args[key].get<std::string>();
    return core::fail(fmt::format("missing text argument {}", key));
}

core::Outcome<std::int64_t> int_arg(const core::Value& args, const char* key) {
    if (args.is_object() && args.contains(key) && args[key].is_number_integer()) return args[key].get<std::int64_t>();
    return core::fail(fmt::format("missing integer argument {}", key));
}
/// "plugin:event|listen" is the operation "event:listen"; none for a name
/// without a group.
std::optional<std::string> operation_of(std::string_view command) {
    std::string_view rest = command.substr(kPrefix.size());
    const auto bar = rest.find('|');
    if (bar == std::string_view::npos) return std::nullopt;
    std::string operation = fmt::format("{}:{}", rest.substr(0, bar), rest.substr(bar + 1));
    for (auto& c : operation)
        if (c == '_') c = '-';
    return operation;
}

constexpr std::string_view kChannelPrefix = "__CHANNEL__:";
}  // namespace

bool BuiltIns::is_builtin(std::string_view command) { return command.starts_with(kPrefix); }

core::Outcome<core::Value> BuiltIns::call(std::string_view window_label, std::string_view command,
                                          const core::Value& args) {
    auto named = operation_of(command);
    if (!named) return core::fail(fmt::format("Command {} not found", command));
    const std::string& operation = *named;
    // The host's own sealing is not among the grants: the main window alone may use it.
    if (operation.starts_with("secure-store:")) return secure_store_call(window_label, operation, args);
    if (auto allowed = check_permission(window_label, operation); !allowed) return core::fail(allowed.error());

    if (operation == "app:version") return core::Value(identity_.version);
    if (operation == "app:name") return core::Value(identity_.name);
    if (operation == "app:identifier") return core::Value(identity_.identifier);
    if (operation == "app:framework-version") return core::Value(identity_.framework_version);

    if (operation == "event:listen") {
        auto event = text_arg(args, "event");
        auto id = int_arg(args, "handler");
        if (!event) return core::fail(event.error());
        if (!id) return core::fail(id.error());
        listeners_.add(*event, *id);
        return core::Value(*id);
    }
    if (operation == "event:unlisten") {
        auto event = text_arg(args, "event");
        auto id = int_arg(args, "eventId");
        if (!event) return core::fail(event.error());
        if (!id) return core::fail(id.error());
        listeners_.remove(*event, *id);
        return core::Value(nullptr);
    }
    if (operation == "event:emit") {
        auto event = text_arg(args, "event");
        if (!event) return core::fail(event.error());
        if (effects_.deliver) effects_.deliver(*event, args.contains("payload") ? args["payload"] : core::Value());
        return core::Value(nullptr);
    }

    if (operation == "opener:open-url") {
        auto url = text_arg(args, "url");
        if (!url) return core::fail(url.error());
        if (!opener_url_allowed(*url)) return core::fail(fmt::format("Not allowed to open url {}", *url));
        if (auto opened = effects_.open_url(*url); !opened) return core::fail(opened.error());
        return core::Value(nullptr);
    }

    if (operation == "process:exit") {
        const std::int64_t code = args.is_object() && args.contains("code") && args["code"].is_number_integer()
                                      ? args["code"].get<std::int64_t>()
                                      : 0;
        effects_.exit(static_cast<int>(code));
        return core::Value(nullptr);
    }
    if (operation == "process:restart") {
        effects_.restart();
        return core::Value(nullptr);
    }

    if (operation == "resources:close") {
        // The updater's update offers and downloaded bytes are the host's
        // only resources.
        auto rid = int_arg(args, "rid");
        if (!rid) return core::fail(rid.error());
        if (effects_.updater && effects_.updater->close(*rid)) return core::Value(nullptr);
        return core::fail(fmt::format("resource id {} is invalid", *rid));
    }

    return core::fail(fmt::format("{} is not available in this build", operation));
}

void BuiltIns::call_async(std::string_view window_label, std::string_view command, const core::Value& args,
                          Answer answer) {
    auto operation = is_builtin(command) ? operation_of(command) : std::nullopt;
    if (!operation || !operation->starts_with("updater:") || !effects_.updater) {
        answer(call(window_label, command, args));
        return;
    }
    if (auto allowed = check_permission(window_label, *operation); !allowed) {
        answer(core::fail(allowed.error()));
        return;
    }
    updater_call(std::move(*operation), args, std::move(answer));
}

void BuiltIns::updater_call(std::string operation, const core::Value& args, Answer answer) {
    auto updater = effects_.updater;
    // The progress of a download goes to the page's channel, each message
    // with its index, then the end marker naming the last index.
    struct Channel {
        std::string event;
        std::function<void(std::string_view, const core::Value&)> deliver;
        std::int64_t next = 0;
        void send(const core::Value& message) {
            if (deliver) deliver(event, core::Value{{"index", next++}, {"message", message}});
        }
        void end() {
            if (deliver) deliver(event, core::Value{{"index", next - 1}, {"end", true}});
        }
    };
    auto channel = std::make_shared<Channel>();
    if (operation == "updater:download" || operation == "updater:download-and-install") {
        auto on_event = text_arg(args, "onEvent");
        if (!on_event || !on_event->starts_with(kChannelPrefix)) {
            answer(core::fail(std::string("missing channel argument onEvent")));
            return;
        }
        channel->event = fmt::format("channel:{}", on_event->substr(kChannelPrefix.size()));
        channel->deliver = effects_.deliver;
    }
    std::optional<std::int64_t> rid;
    if (operation != "updater:check") {
        auto given = int_arg(args, "rid");
        if (!given) {
            answer(core::fail(given.error()));
            return;
        }
        rid = *given;
    }
    auto progress = [channel](const core::Value& message) { channel->send(message); };
    auto task = [updater, operation, rid, channel, progress,
                 answer = std::move(answer)]() mutable -> asio::awaitable<void> {
        core::Outcome<core::Value> outcome = core::Value(nullptr);
        if (operation == "updater:check") {
            outcome = co_await updater->check();
        } else if (operation == "updater:download") {
            auto bytes = co_await updater->download(*rid, progress);
            outcome = bytes ? core::Outcome<core::Value>(core::Value(*bytes)) : core::fail(bytes.error());
            channel->end();
        } else if (operation == "updater:download-and-install") {
            auto done = co_await updater->download_and_install(*rid, progress);
            if (!done) outcome = core::fail(done.error());
            channel->end();
        } else if (operation == "updater:install") {
            auto done = updater->install(*rid);
            if (!done) outcome = core::fail(done.error());
        } else {
            outcome = core::fail(fmt::format("{} is not available in this build", operation));
        }
        answer(std::move(outcome));
    };
    asio::co_spawn(effects_.background, std::move(task), asio::detached);
}

core::Outcome<core::Value> BuiltIns::secure_store_call(std::string_view window_label, std::string_view operation,
                                                       const core::Value& args) {
    if (window_label != kMainWindow)
        return core::fail(fmt::format("{} not allowed on window {}", operation, window_label));
    if (!effects_.secure_store) return core::fail(fmt::format("{} is not available in this build", operation));
    auto key = text_arg(args, "key");
    if (!key) return core::fail(key.error());
    if (operation == "secure-store:seal") {
        auto text = text_arg(args, "text");
        if (!text) return core::fail(text.error());
        auto sealed = effects_.secure_store->seal(*key, *text);
        if (!sealed) return core::fail(sealed.error());
        return core::Value(*sealed);
    }
    if (operation == "secure-store:unseal") {
        auto sealed = text_arg(args, "sealed");
        if (!sealed) return core::fail(sealed.error());
        auto text = effects_.secure_store->unseal(*key, *sealed);
        if (!text) return core::fail(text.error());
        return core::Value(*text);
    }
    return core::fail(fmt::format("{} is not available in this build", operation));
}

}  // namespace qorvi::desktop
