#pragma once
// A scenario of simulated controllers as data: the fleet file (README.md in
// this folder describes it) becomes a simulated radio with one simulated
// controller behind each peripheral. The harness loads one with --sim FILE,
// the in-process fixture takes one in BackendOptions.
//
//   auto fleet = sim::Fleet::from_json(R"({"peripherals":[{"id":"AA:BB:CC:00:00:01","layout":"v1"}]})");
//   backend(BackendOptions{.fleet = *fleet});
//   EXPECT_THAT(fleet->device(0).log(), Contains(sim::connect()));

#include "core/json.hpp"
#include "core/outcome.hpp"
#include "platform/ble/sim/radio.hpp"
#include "sim/ble/controller.hpp"

#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

namespace qorvi::sim {

// The log entries, for tests that say sim::connect() and the like.
using ble::sim::adapters;
using ble::sim::Call;
using ble::sim::call;
using ble::sim::connect;
using ble::sim::count_calls;
using ble::sim::disconnect;
using ble::sim::discover_services;
using ble::sim::Fault;
using ble::sim::note;
using ble::sim::notify;
using ble::sim::Op;
using ble::sim::open_notifications;
using ble::sim::read;
using ble::sim::start_scan;
using ble::sim::stop_scan;
using ble::sim::subscribe;
using ble::sim::write;
using ble::sim::writes_to;

/// One simulated controller: the peripheral the radio shows and the firmware
/// behind it.
struct Device {
    std::shared_ptr<ble::sim::SimPeripheral> peripheral;
    std::shared_ptr<Controller> controller;

    std::vector<Call> log() const { return peripheral->log(); }
};

/// Shares its radio and controllers: copies see the same devices.
class Fleet {
public:
    /// The fleet of a fleet file's text; the error names the offending member
    /// ("peripherals[0].layout: ...").
    static core::Outcome<Fleet> from_json(std::string_view text);
    static core::Outcome<Fleet> from_value(const core::Value& value);
    /// The fleet of a fleet file.
    static core::Outcome<Fleet> load(const std::filesystem::path& file);

    /// The radio as the back end sees it.
    std::shared_ptr<ble::Central> central() const { return radio_; }
    ble::sim::SimRadio& radio() const { return *radio_; }
    std::size_t size() const { return devices_.size(); }
    const Device& device(std::size_t index) const { return devices_.at(index); }
    /// The device with that id; null members when there is none.
    Device device(std::string_view id) const;

private:
    std::shared_ptr<ble::sim::SimRadio> radio_;
    std::vector<Device> devices_;
};

}  // namespace qorvi::sim
