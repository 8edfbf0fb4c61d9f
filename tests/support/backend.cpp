#include "support/backend.hpp"

#include "app/setup.hpp"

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
    if (!options.no_data_dir) dir = [d = data_.path()] { return std::optional<std::filesystem::path>(d); };
    services_ = std::make_unique<app::Services>(
        app::Services{*runtime_, state_, core::AppHandle(events_, std::move(dir))});
    if (options.fleet) services_->central = options.fleet->central();
    services_->lan = std::move(options.lan);
    if (options.serial_ports) services_->serial_ports = std::move(*options.serial_ports);
    for (const auto& [name, url] : options.origins) {
        if (!cloud::set_origin(services_->cloud, name, url)) throw std::invalid_argument("no origin named " + name);
    }
    if (options.ca_file) services_->cloud.trust.extra_ca = *options.ca_file;
    dialogs_ = std::make_shared<sim::ScriptedDialogs>(std::move(options.dialogs));
    services_->dialogs = dialogs_;
    if (options.no_setup) return;
    if (auto ok = app::setup_hook(*services_); !ok) throw std::runtime_error(ok.error());
    if (options.connector) state_.get<device_service::DeviceService>()->attach_connector(std::move(*options.connector));
}

Backend::~Backend() {
    // Tasks still running are dropped with the runtime, before the services go.
    runtime_.reset();
}

std::future<CallResult> Backend::call_async(std::string_view name, core::Value args) {
    auto promise = std::make_shared<std::promise<CallResult>>();
    auto future = promise->get_future();
    app::call_command(*dispatcher_, *services_, name, std::move(args),
                      app::Reply([promise](core::Outcome<core::Value> outcome) {
                          promise->set_value(outcome ? CallResult::resolved(std::move(*outcome))
                                                     : CallResult::rejected(std::move(outcome.error())));
                      }));
    return future;
}

CallResult Backend::call(std::string_view name, core::Value args, std::chrono::milliseconds limit) {
    auto future = call_async(name, std::move(args));
    if (future.wait_for(limit) != std::future_status::ready) return {};
    return future.get();
}

}  // namespace qorvi::testing
