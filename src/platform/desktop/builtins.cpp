/*
 * Carries out the commands a page sends under the "plugin:" prefix. A command is rewritten to the
 * form "group:name", checked against what its window may do, and then matched by name to an effect
 * the host supplied. call does this at once and returns the outcome; call_async wraps it, turning
 * exceptions into errors, and sends updater operations to a coroutine on the background executor
 * instead. Sealing operations take a separate route that goes by the window's label. The listener
 * table has its own lock, so it can be asked from other threads.
 */
#include "platform/desktop/builtins.hpp"

#include "platform/desktop/permissions.hpp"
#include "platform/desktop/secure_store.hpp"
#include "platform/desktop/updater/updater.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <fmt/format.h>

#include <atomic>

namespace qorvi::desktop {

// An event name is in the table only while it has ids: the first add creates the entry and the
// last remove drops it. has_listeners relies on this and looks only for the name.
void ListenerRegistry::add(const std::string& event, std::int64_t id) {
    std::lock_guard lock(m_);
    by_event_[event].insert(id);
}

void ListenerRegistry::remove(const std::string& event, std::int64_t id) {
    std::lock_guard lock(m_);
    auto it = by_event_.find(event);
    if (it == by_event_.end()) return;
    it->second.erase(id);
    // An empty set left behind would make has_listeners answer true for an event that nobody
    // listens to.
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

// The tests run left to right, so args[key] is read only once args is known to be an object
// holding that key. A value of another type gets the same error as an absent one.
core::Outcome<std::string> text_arg(const core::Value& args, const char* key) {
    if (args.is_object() && args.contains(key) && args[key].is_string()) return args[key].get<std::string>();
    return core::fail(fmt::format("missing text argument {}", key));
}

// Nothing is converted: an id given as the text "7" is refused like a missing one.
core::Outcome<std::int64_t> int_arg(const core::Value& args, const char* key) {
    if (args.is_object() && args.contains(key) && args[key].is_number_integer()) return args[key].get<std::int64_t>();
    return core::fail(fmt::format("missing integer argument {}", key));
}
/// "plugin:event|listen" is the operation "event:listen"; none for a name
/// without a group.
std::optional<std::string> operation_of(std::string_view command) {
    // Expects a command for which is_builtin holds. The prefix is cut off by length alone, and
    // substr throws if the command is shorter than that.
    std::string_view rest = command.substr(kPrefix.size());
    const auto bar = rest.find('|');
    if (bar == std::string_view::npos) return std::nullopt;
    std::string operation = fmt::format("{}:{}", rest.substr(0, bar), rest.substr(bar + 1));
    // Underscores change in the group as well as in the name: "plugin:opener|open_url" becomes
    // "opener:open-url", and a group "secure_store" becomes "secure-store". Permissions and the
    // comparisons below use the hyphenated form.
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
    // Comes ahead of all the comparisons below, so an operation the window may not use gets the
    // permission error whether or not it exists here.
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
        // The id is the page's own number for its handler. It is answered unchanged, and the page
        // gives the same number back as eventId to stop listening.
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
        // text_arg has already proved that args is an object, so contains and the lookup are fit
        // to use here. An absent payload goes out as an empty value, and without a deliver effect
        // the call still succeeds.
        if (effects_.deliver) effects_.deliver(*event, args.contains("payload") ? args["payload"] : core::Value());
        return core::Value(nullptr);
    }

    if (operation == "opener:open-url") {
        auto url = text_arg(args, "url");
        if (!url) return core::fail(url.error());
        if (!opener_url_allowed(*url)) return core::fail(fmt::format("Not allowed to open url {}", *url));
        // open_url, like exit and restart below, is called without the test that deliver gets, so
        // the host has to supply all three.
        if (auto opened = effects_.open_url(*url); !opened) return core::fail(opened.error());
        return core::Value(nullptr);
    }

    if (operation == "process:exit") {
        // The code is optional: unlike the other arguments, an absent or non-integer one is no
        // error and means 0.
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
        // Without an updater no id can name anything, so that case shares the error for an unknown
        // id.
        if (effects_.updater && effects_.updater->close(*rid)) return core::Value(nullptr);
        return core::fail(fmt::format("resource id {} is invalid", *rid));
    }

    return core::fail(fmt::format("{} is not available in this build", operation));
}

// Calls answer before returning in every case except an updater operation that reaches its
// coroutine; that one answers later, from the background executor.
void BuiltIns::call_async(std::string_view window_label, std::string_view command, const core::Value& args,
                          Answer answer) {
    auto operation = is_builtin(command) ? operation_of(command) : std::nullopt;
    // With no updater the operation goes to call, which has no updater branch: once permitted, it
    // ends in the "not available in this build" error.
    if (!operation || !operation->starts_with("updater:") || !effects_.updater) {
        core::Outcome<core::Value> outcome = core::Value(nullptr);
        try {
            outcome = call(window_label, command, args);
        } catch (...) {
            outcome = core::fail_from_exception(
                fmt::format("The operation {}", operation.value_or(std::string(command))), std::current_exception());
        }
        answer(std::move(outcome));
        return;
    }
    // Updater operations bypass call and with it the check made there, so the check is repeated
    // here.
    if (auto allowed = check_permission(window_label, *operation); !allowed) {
        answer(core::fail(allowed.error()));
        return;
    }
    updater_call(std::move(*operation), args, std::move(answer));
}

namespace {

/// The progress of a download goes to the page's channel, each message with
/// its index, then the end marker naming the last index.
struct Channel {
    std::string event;
    std::function<void(std::string_view, const core::Value&)> deliver;
    // Index of the next message, advanced only when something is delivered. After two messages,
    // numbered 0 and 1, it is 2 and the end marker names 1; with no message sent the marker
    // carries -1.
    std::int64_t next = 0;
    void send(const core::Value& message) {
        if (deliver) deliver(event, core::Value{{"index", next++}, {"message", message}});
    }
    void end() {
        if (deliver) deliver(event, core::Value{{"index", next - 1}, {"end", true}});
    }
};

/// What the page reads when an updater operation ends by an exception.
std::string_view subject_of(std::string_view operation) {
    if (operation == "updater:check") return "The update check";
    if (operation == "updater:install") return "The update's installation";
    return "The update download";
}

// Takes its arguments by reference although it suspends, so the caller must keep them alive until
// it ends; answer_updater_operation does so by holding them in its own coroutine frame. rid must
// be set for everything but a check, since it is dereferenced untested; updater_call sees to that.
asio::awaitable<core::Outcome<core::Value>> run_updater_operation(updater::Updater& updater,
                                                                  const std::string& operation,
                                                                  std::optional<std::int64_t> rid, Channel& channel) {
    auto progress = [&channel](const core::Value& message) { channel.send(message); };
    if (operation == "updater:check") co_return co_await updater.check();
    if (operation == "updater:download") {
        auto bytes = co_await updater.download(*rid, progress);
        // Sent before the result is looked at, so the channel is closed after a reported failure
        // as well as after a success.
        channel.end();
        if (!bytes) co_return core::fail(bytes.error());
        co_return core::Value(*bytes);
    }
    if (operation == "updater:download-and-install") {
        auto done = co_await updater.download_and_install(*rid, progress);
        channel.end();
        if (!done) co_return core::fail(done.error());
        co_return core::Value(nullptr);
    }
    if (operation == "updater:install") {
        // Not awaited: the installation runs to its end on the executor's thread before the
        // coroutine goes on.
        auto done = updater.install(*rid);
        if (!done) co_return core::fail(done.error());
        co_return core::Value(nullptr);
    }
    co_return core::fail(fmt::format("{} is not available in this build", operation));
}

/// Runs one operation and answers it exactly once, whatever it throws.
asio::awaitable<void> answer_updater_operation(std::shared_ptr<updater::Updater> updater, std::string operation,
                                               std::optional<std::int64_t> rid, std::shared_ptr<Channel> channel,
                                               BuiltIns::Answer answer) {
    core::Outcome<core::Value> outcome = core::Value(nullptr);
    try {
        outcome = co_await run_updater_operation(*updater, operation, rid, *channel);
    } catch (...) {
        outcome = core::fail_from_exception(subject_of(operation), std::current_exception());
    }
    // Stands outside the try block, so an exception thrown by the answer itself is not caught and
    // answered a second time.
    answer(std::move(outcome));
}

}  // namespace

// Checks the arguments and copies what it needs out of args before the task starts, because args
// is only borrowed for this call. A bad argument is answered here and nothing is started.
void BuiltIns::updater_call(std::string operation, const core::Value& args, Answer answer) {
    auto channel = std::make_shared<Channel>();
    if (operation == "updater:download" || operation == "updater:download-and-install") {
        auto on_event = text_arg(args, "onEvent");
        if (!on_event || !on_event->starts_with(kChannelPrefix)) {
            answer(core::fail(std::string("missing channel argument onEvent")));
            return;
        }
        // "__CHANNEL__:42" makes the event name "channel:42". For a check or an install, deliver
        // stays empty and the channel's send and end do nothing.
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
    // The task answers whatever happens in it; a task that cannot be started
    // is answered here. The first of the two answers counts.
    struct Once {
        Answer answer;
        // exchange returns the earlier value, so only the first caller finds false and passes its
        // outcome on, even if the two calls come from different threads.
        std::atomic<bool> given{false};
        void operator()(core::Outcome<core::Value> outcome) {
            if (!given.exchange(true)) answer(std::move(outcome));
        }
    };
    auto once = std::make_shared<Once>(std::move(answer));
    try {
        // operation is copied, not moved, because the catch below still reads it. Being detached,
        // the task reports through once alone.
        asio::co_spawn(effects_.background,
                       answer_updater_operation(effects_.updater, operation, rid, channel,
                                                [once](core::Outcome<core::Value> o) { (*once)(std::move(o)); }),
                       asio::detached);
    } catch (...) {
        (*once)(core::fail_from_exception(subject_of(operation), std::current_exception()));
    }
}

// Tests the window first, then whether a store exists, then the arguments, so another window
// learns nothing beyond the refusal. call comes here before check_permission, which makes the
// label test the deciding one.
core::Outcome<core::Value> BuiltIns::secure_store_call(std::string_view window_label, std::string_view operation,
                                                       const core::Value& args) {
    if (window_label != kMainWindow)
        return core::fail(fmt::format("{} not allowed on window {}", operation, window_label));
    if (!effects_.secure_store) return core::fail(fmt::format("{} is not available in this build", operation));
    // Both operations need the key, so it is read before they are told apart; an unknown operation
    // without a key therefore reports the missing key.
    auto key = text_arg(args, "key");
    if (!key) return core::fail(key.error());
    if (operation == "secure-store:seal") {
        auto text = text_arg(args, "text");
        if (!text) return core::fail(text.error());
        auto sealed = effects_.secure_store->seal(*key, *text);
        if (!sealed) return core::fail(sealed.error());
        // The sealed text is the answer and is not kept here: the page has to hold it and pass it
        // back as "sealed" to read it again.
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
