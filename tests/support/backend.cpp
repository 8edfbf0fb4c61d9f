/*
 * Assembles the application's services around simulated parts and lets a test call commands by
 * name. The constructor fills the services from the options, runs the setup hook and only then
 * attaches a connector. Each call records the secrets found in its arguments and in its successful
 * answer, under a mutex because an answer may come on another thread. The destructor stops the
 * runtime and then searches the captured console output for every secret collected.
 */
#include "support/backend.hpp"

#include "app/setup.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <stdexcept>

namespace qorvi::testing {

std::ostream& operator<<(std::ostream& os, const CallResult& r) {
    if (r.ok) return os << "ok " << core::compact(*r.ok);
    if (r.err) return os << "err \"" << *r.err << '"';
    return os << "(no answer)";
}

Backend::Backend(BackendOptions options)
    : runtime_(std::make_unique<runtime::Runtime>(4, 4)),
      dispatcher_(options.dispatcher ? options.dispatcher : &app::Dispatcher::standard()) {
    core::AppHandle::DirResolver dir;
    // With no_data_dir the resolver stays an empty function. Otherwise it holds its own copy of
    // the path.
    if (!options.no_data_dir) dir = [d = data_.path()] { return std::optional<std::filesystem::path>(d); };
    core::AppHandle::DirResolver resources;
    if (options.resource_dir)
        resources = [d = *options.resource_dir] { return std::optional<std::filesystem::path>(d); };
    services_ = std::make_unique<app::Services>(
        app::Services{*runtime_, state_, core::AppHandle(events_, std::move(dir), std::move(resources))});
    if (options.fleet) {
        services_->central = options.fleet->central();
        // Kept besides the central so that the destructor can still ask the controllers for their
        // enrolled keys.
        fleet_ = options.fleet;
    }
    services_->lan = std::move(options.lan);
    if (options.serial_ports) services_->serial_ports = std::move(*options.serial_ports);
    for (const auto& [name, url] : options.origins) {
        // An unknown name throws, so that a misspelt one cannot leave a test talking to the real
        // service.
        if (!cloud::set_origin(services_->cloud, name, url)) throw std::invalid_argument("no origin named " + name);
    }
    if (options.ca_file) services_->cloud.trust.extra_ca = *options.ca_file;
    dialogs_ = std::make_shared<sim::ScriptedDialogs>(std::move(options.dialogs));
    services_->dialogs = dialogs_;
    // Returns before the connector is looked at: with no_setup a given connector is not attached,
    // since the service it goes to is there only after the setup hook.
    if (options.no_setup) return;
    if (auto ok = app::setup_hook(*services_); !ok) throw std::runtime_error(ok.error());
    if (options.connector) state_.get<device_service::DeviceService>()->attach_connector(std::move(*options.connector));
}

Backend::~Backend() {
    // Tasks still running are dropped with the runtime, before the services go.
    runtime_.reset();
    check_no_secret_logged();
}

void Backend::check_no_secret_logged() {
    SecretWatch all;
    {
        // Works on a copy, so the lock is not held during the search and the controllers' keys do
        // not end up in the test's own list.
        std::lock_guard lock(secrets_mutex_);
        all = secrets_;
    }
    if (fleet_) {
        for (std::size_t i = 0; i < fleet_->size(); ++i) {
            const auto& controller = fleet_->device(i).controller;
            if (!controller) continue;
            for (const auto& key : controller->enrolled_keys()) all.add_bytes(key.span());
        }
    }
    const std::string captured = log_.out() + log_.err();
    // A non-fatal failure, so that each leak is reported and not just the first.
    for (const std::string& leak : all.leaks(captured)) ADD_FAILURE() << leak << " appears on the console";
}

namespace {
// Members whose text is a secret wherever it appears, in a page's arguments
// or in an answer: tokens, LAN keys, private keys.
constexpr std::string_view kSecretMembers[] = {"accessToken", "refreshToken", "idToken", "token",
                                               "keyB64",      "lanKey",       "lan_key", "key_b64",
                                               "privateKey",  "private_key",  "password"};
// Shorter texts are placeholders of a test ("t", "abc"), too common to look for.
constexpr std::size_t kShortestSecret = 8;

// Walks objects and arrays to any depth. A member with a secret name that holds no string is
// searched further, so {"token":{"password":"12345678"}} yields the inner text; eight bytes are
// just enough, and "abc" is passed over.
void watch_secret_members(const core::Value& value, SecretWatch& watch) {
    if (value.is_object()) {
        for (const auto& [name, member] : value.items()) {
            const bool secret = std::ranges::find(kSecretMembers, name) != std::end(kSecretMembers);
            if (secret && member.is_string() && member.get_ref<const std::string&>().size() >= kShortestSecret)
                watch.add_text(member.get<std::string>());
            else
                watch_secret_members(member, watch);
        }
    } else if (value.is_array()) {
        for (const auto& member : value) watch_secret_members(member, watch);
    }
}
}  // namespace

std::future<CallResult> Backend::call_async(std::string_view name, core::Value args) {
    {
        std::lock_guard lock(secrets_mutex_);
        watch_secret_members(args, secrets_);
    }
    // Shared with the reply, so an answer that comes after the caller has given up still finds its
    // promise alive.
    auto promise = std::make_shared<std::promise<CallResult>>();
    auto future = promise->get_future();
    app::call_command(*dispatcher_, *services_, name, std::move(args),
                      app::Reply([this, promise](core::Outcome<core::Value> outcome) {
                          // Recorded before the promise is fulfilled: whoever holds the answer can
                          // count on its secrets being watched already. Error texts are not
                          // searched for members.
                          if (outcome) {
                              std::lock_guard lock(secrets_mutex_);
                              watch_secret_members(*outcome, secrets_);
                          }
                          promise->set_value(outcome ? CallResult::resolved(std::move(*outcome))
                                                     : CallResult::rejected(std::move(outcome.error())));
                      }));
    return future;
}

CallResult Backend::call(std::string_view name, core::Value args, std::chrono::milliseconds limit) {
    auto future = call_async(name, std::move(args));
    if (future.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "Backend::call: " << name << " was not answered within "
                      << std::chrono::duration_cast<std::chrono::seconds>(limit).count() << " s of real time";
        // Neither ok nor err is set, so this result equals no resolved or rejected one and a
        // comparison in the test fails as well.
        return {};
    }
    return future.get();
}

}  // namespace qorvi::testing
