#include "backend_host.hpp"

#include "app/setup.hpp"
#include "core/paths.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

namespace qorvi::tools {

OptionRead read_backend_option(const std::vector<std::string>& args, std::size_t& i, BackendOptions& options,
                               std::string& error) {
    const std::string& flag = args[i];
    if (flag != "--data-dir" && flag != "--sim") return OptionRead::not_mine;
    if (i + 1 >= args.size()) {
        error = fmt::format("{} takes a value", flag);
        return OptionRead::bad;
    }
    const std::string& value = args[++i];
    if (flag == "--sim") {
        auto fleet = sim::Fleet::load(value);
        if (!fleet) {
            error = fleet.error();
            return OptionRead::bad;
        }
        options.fleet = std::move(*fleet);
        return OptionRead::read;
    }
    options.data_dir = value;
    return OptionRead::read;
}

namespace {
core::AppHandle::DirResolver data_dir_of(const BackendOptions& options) {
    if (options.data_dir) return [dir = *options.data_dir] { return dir; };
    return &core::app_data_dir;
}
}  // namespace

BackendHost::BackendHost(const BackendOptions& options, std::shared_ptr<core::EventSink> events)
    : services_{runtime_, state_, core::AppHandle(std::move(events), data_dir_of(options))},
      dispatcher_(app::Dispatcher::standard()) {
    if (options.fleet) services_.central = options.fleet->central();
}

void BackendHost::setup() {
    if (auto ok = app::setup_hook(services_); !ok) {
        std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n", ok.error().c_str());
        std::fflush(nullptr);
        std::_Exit(101);
    }
}

void BackendHost::call(std::string_view name, core::Value args, app::Reply reply) {
    app::call_command(dispatcher_, services_, name, std::move(args), std::move(reply));
}

}  // namespace qorvi::tools
