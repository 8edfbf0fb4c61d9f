/*
 * Runs probe, adopt and unlock as a step on a short-lived link, then turns what the step learnt
 * into an answer. `on_own_link` connects, awaits the step and disconnects; the adopt and unlock
 * steps check the identity record before they open a channel. The key store is read while an
 * unlock's link is up, but changed only after the disconnect, once the device's reply is known.
 * Adopt stores a key under the device's serial and unlock looks it up by the serial it reads, so
 * both depend on the device reporting the same one. The rest renders outcomes as JSON and debug
 * text.
 */
#include "adoption/pairing.hpp"

#include "core/text.hpp"
#include "secure_channel/enrollment_store.hpp"
#include "secure_channel/exchange.hpp"

#include <fmt/format.h>

#include <optional>
#include <type_traits>
#include <utility>

namespace qorvi::adoption {

namespace {

using core::fail;
using core::Value;
using namespace secure_channel;

inline constexpr std::string_view kNoSerial =
    "Device did not report a serial number, so its credential cannot be stored.";

// Merges several lambdas into one callable, so that `std::visit` picks the one matching the held
// alternative. An alternative added to the variant without a lambda of its own stops the build.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

/// Connects with the adoption link, runs `step` on the peripheral and
/// disconnects whatever `step` answered, so that no way out leaves the
/// controller linked to this computer.
template <class Step>
auto on_own_link(ble::AdapterHandle adapter, std::string peripheral_id, Step step)
    -> std::invoke_result_t<Step&, ble::Peripheral&> {
    auto peripheral = co_await connect_adoption_peripheral(std::move(adapter), std::move(peripheral_id));
    // No disconnect on this way out: without a handle there is nothing left for this function to
    // close.
    if (!peripheral) co_return fail(std::move(peripheral.error()));
    // The result is held across the disconnect, so a step has to return values that do not rely on
    // the link. The step gets a reference only; the handle in this frame keeps the peripheral
    // alive.
    auto result = co_await step(**peripheral);
    co_await disconnect_quietly(**peripheral);
    co_return result;
}

/// What an adoption learnt while the link was up.
struct EnrollOnLink {
    // The peripheral's own full id, not the text the caller searched with.
    std::string peripheral_id;
    std::string serial;
    std::string model;
    EnrollReply reply;
};

/// The adoption's steps between connect and disconnect. A device whose
/// ChannelOpen reply says it is not in pairing mode gets no Enroll.
Task<EnrollOnLink> enroll_on_link(ble::Peripheral& peripheral) {
    auto info = co_await read_device_info(peripheral);
    if (!info) co_return fail(std::move(info.error()));
    if (auto gate = check_pairing_generation(info->auth_model); !gate) co_return fail(std::move(gate.error()));
    // Refused before Enroll is sent: the key is stored by serial, so a device without one would
    // hand out a key that has no place to go.
    if (info->serial.empty()) co_return fail(std::string(kNoSerial));

    // The reply starts as NotPairable, so the early return below already carries the right answer
    // and only a real Enroll reply replaces it.
    EnrollOnLink out{peripheral.id(), info->serial, info->model, NotPairable{}};
    // The stream is opened before the first exchange and shared by both, so ChannelOpen and Enroll
    // read their answers from the same place.
    auto stream = co_await peripheral.notifications();
    if (!stream) co_return fail(fmt::format("notifications: {}", stream.error()));
    auto channel = co_await open_secure_channel(peripheral, *stream);
    if (!channel) co_return fail(std::move(channel.error()));
    if (!channel->device_flag) co_return out;

    // Comes after the pairing flag is checked, so a device that is not in pairing mode is left
    // without this subscription.
    if (auto subscribed = co_await subscribe_auth(peripheral); !subscribed)
        co_return fail(std::move(subscribed.error()));
    auto reply = co_await v3_enroll(peripheral, *stream, *channel);
    if (!reply) co_return fail(std::move(reply.error()));
    out.reply = std::move(*reply);
    co_return out;
}

/// What an unlock learnt while the link was up: the device's serial and its
/// answer to Prove, none when no key is stored for it (nothing was sent).
struct ProveOnLink {
    std::string serial;
    std::optional<ProveReply> reply;
};

Task<ProveOnLink> prove_on_link(ble::Peripheral& peripheral, EnrollmentStore& keys) {
    auto info = co_await read_device_info(peripheral);
    if (!info) co_return fail(std::move(info.error()));
    if (auto gate = check_pairing_generation(info->auth_model); !gate) co_return fail(std::move(gate.error()));
    // Two layers again: an outer error means the store could not be read, an empty inner value
    // means it holds no key for this serial.
    auto key = keys.load(info->serial);
    if (!key) co_return fail(std::move(key.error()));
    ProveOnLink out{info->serial, std::nullopt};
    // With no key there is nothing to prove, so no channel is opened and the empty reply tells the
    // caller why.
    if (!*key) co_return out;

    auto stream = co_await peripheral.notifications();
    if (!stream) co_return fail(fmt::format("notifications: {}", stream.error()));
    // The device need not be in pairing mode to accept a proof: its flag is not looked at.
    auto channel = co_await open_secure_channel(peripheral, *stream);
    if (!channel) co_return fail(std::move(channel.error()));
    if (auto subscribed = co_await subscribe_auth(peripheral); !subscribed)
        co_return fail(std::move(subscribed.error()));
    // The span refers to the key held in this frame, so `key` has to stay in place until the
    // exchange is over.
    auto reply = co_await v3_prove(peripheral, *stream, *channel, (*key)->span());
    if (!reply) co_return fail(std::move(reply.error()));
    out.reply = *reply;
    co_return out;
}

}  // namespace

// ---- outcomes ----

Value DeviceAuthProbe::to_json() const {
    Value out = Value::object();
    out["authModel"] = auth_model;
    out["serial"] = serial;
    out["model"] = model;
    return out;
}

std::string DeviceAuthProbe::debug() const {
    return core::DebugStruct("DeviceAuthProbe")
        .field("auth_model", std::to_string(auth_model))
        .field("serial", core::debug_str(serial))
        .field("model", core::debug_str(model))
        .finish();
}

// The `kind` text tells a reader which other members to expect: only "enrolled" has a slot, only
// "notPairable" a variant, and all three carry the serial.
Value AdoptOutcome::to_json() const {
    Value out = Value::object();
    std::visit(Overloaded{
                   [&](const AdoptEnrolled& e) {
                       out["kind"] = "enrolled";
                       out["slot"] = e.slot;
                       out["serial"] = e.serial;
                   },
                   [&](const AdoptNotPairable& n) {
                       out["kind"] = "notPairable";
                       out["serial"] = n.serial;
                       out["variant"] = n.variant;
                   },
                   [&](const AdoptStoreFull& s) {
                       out["kind"] = "storeFull";
                       out["serial"] = s.serial;
                   },
               },
               value);
    return out;
}

std::string AdoptOutcome::debug() const {
    return std::visit(Overloaded{
                          [](const AdoptEnrolled& e) {
                              return core::DebugStruct("Enrolled")
                                  .field("slot", std::to_string(e.slot))
                                  .field("serial", core::debug_str(e.serial))
                                  .finish();
                          },
                          [](const AdoptNotPairable& n) {
                              return core::DebugStruct("NotPairable")
                                  .field("serial", core::debug_str(n.serial))
                                  .field("variant", core::debug_str(n.variant))
                                  .finish();
                          },
                          [](const AdoptStoreFull& s) {
                              return core::DebugStruct("StoreFull").field("serial", core::debug_str(s.serial)).finish();
                          },
                      },
                      value);
}

Value to_json(UnlockOutcome outcome) {
    Value out = Value::object();
    // Everything but Authorized reads as "needsEnrollment", here and in `debug`, so a third
    // enumerator would need a branch in both.
    out["kind"] = outcome == UnlockOutcome::Authorized ? "authorized" : "needsEnrollment";
    return out;
}

std::string_view debug(UnlockOutcome outcome) {
    return outcome == UnlockOutcome::Authorized ? "Authorized" : "NeedsEnrollment";
}

// ---- procedures ----

Task<DeviceAuthProbe> probe_peripheral(ble::AdapterHandle adapter, std::string peripheral_id) {
    auto info = co_await on_own_link(std::move(adapter), std::move(peripheral_id), &read_device_info);
    if (!info) co_return fail(std::move(info.error()));
    // Checked after the link is closed, since the probe's step only reads the record. A device of
    // another generation therefore makes the probe fail instead of answering with its number.
    if (auto gate = check_pairing_generation(info->auth_model); !gate) co_return fail(std::move(gate.error()));
    co_return DeviceAuthProbe{info->auth_model, std::move(info->serial), std::move(info->model)};
}

Task<Adoption> adopt_peripheral(ble::AdapterHandle adapter, std::string peripheral_id, EnrollmentStore& keys) {
    auto on_link = co_await on_own_link(std::move(adapter), std::move(peripheral_id), &enroll_on_link);
    if (!on_link) co_return fail(std::move(on_link.error()));

    // StoreFull is the starting answer and stays when the reply is neither Enrolled nor
    // NotPairable, so a new kind of reply would be reported as a full store unless it gets a
    // branch below.
    Adoption out{AdoptOutcome{AdoptStoreFull{on_link->serial}}, on_link->peripheral_id};
    if (auto* enrolled = std::get_if<Enrolled>(&on_link->reply)) {
        // The key is stored before the outcome is set: a store that fails makes the whole adoption
        // fail, so "enrolled" is answered only when the store took the key.
        if (auto stored = keys.store(on_link->serial, enrolled->enrollment_key.span()); !stored)
            co_return fail(std::move(stored.error()));
        out.outcome.value = AdoptEnrolled{enrolled->slot, on_link->serial};
    } else if (std::holds_alternative<NotPairable>(on_link->reply)) {
        // The model read from the identity record becomes the outcome's `variant`.
        out.outcome.value = AdoptNotPairable{on_link->serial, on_link->model};
    }
    co_return out;
}

Task<UnlockOutcome> unlock_peripheral(ble::AdapterHandle adapter, std::string peripheral_id, EnrollmentStore& keys) {
    auto on_link =
        co_await on_own_link(std::move(adapter), std::move(peripheral_id),
                             [&keys](ble::Peripheral& peripheral) { return prove_on_link(peripheral, keys); });
    // Link and exchange failures leave here with the stored key untouched; a connect that times
    // out, for instance, does not cost the device its enrollment.
    if (!on_link) co_return fail(std::move(on_link.error()));

    if (!on_link->reply) co_return UnlockOutcome::NeedsEnrollment;
    if (*on_link->reply == ProveReply::Authorized) co_return UnlockOutcome::Authorized;
    // Reached only when the device answered Prove with something other than Authorized. The key is
    // removed so that the next unlock stops at the missing key; if the removal fails, the caller
    // gets that error in place of NeedsEnrollment.
    if (auto removed = keys.remove(on_link->serial); !removed) co_return fail(std::move(removed.error()));
    co_return UnlockOutcome::NeedsEnrollment;
}

}  // namespace qorvi::adoption
