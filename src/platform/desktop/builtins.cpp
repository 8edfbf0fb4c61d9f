#include "platform/desktop/builtins.hpp"

#include "platform/desktop/permissions.hpp"
#include "platform/desktop/secure_store.hpp"

#include <fmt/format.h>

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
}  // namespace

bool BuiltIns::is_builtin(std::string_view command) { return command.starts_with(kPrefix); }

core::Outcome<core::Value> BuiltIns::call(std::string_view window_label, std::string_view command,
                                          const core::Value& args) {
    // "plugin:event|listen" is the operation "event:listen".
    std::string_view rest = command.substr(kPrefix.size());
    const auto bar = rest.find('|');
    if (bar == std::string_view::npos) return core::fail(fmt::format("Command {} not found", command));
    std::string operation = fmt::format("{}:{}", rest.substr(0, bar), rest.substr(bar + 1));
    for (auto& c : operation)
        if (c == '_') c = '-';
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
        // The host keeps no resources of its own yet; a handle the page holds
        // can only be one that is already gone.
        auto rid = int_arg(args, "rid");
        if (!rid) return core::fail(rid.error());
        return core::fail(fmt::format("resource id {} is invalid", *rid));
    }

    return core::fail(fmt::format("{} is not available in this build", operation));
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
