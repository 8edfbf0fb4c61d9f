/*
 * Gathers the record shapes declared across the back end into one list and uses it in two ways. An
 * emitted event is checked against the event table and that list, and the same tables are written
 * out as JSON together with the dispatcher's commands. Both uses read answer_records(), so a shape
 * added there is at once known to the check and to the JSON.
 */
#include "app/contract.hpp"

#include "adoption/pairing.hpp"
#include "cloud/auth_callback.hpp"
#include "cloud/records.hpp"
#include "core/events.hpp"
#include "device_service/file_cache.hpp"
#include "device_service/snapshot.hpp"
#include "lan_client/discovery.hpp"
#include "media_upload/commands.hpp"
#include "media_upload/server_state.hpp"
#include "show_container/commands.hpp"
#include "sound/generate.hpp"

#include <fmt/format.h>

#include <vector>

namespace qorvi::app {

std::span<const core::RecordShape> answer_records() {
    // Built once, on the first call, and not changed afterwards, so the returned span stays good
    // across later calls; event_mismatch walks it while asking for it again.
    static const std::vector<core::RecordShape> records = [] {
        std::vector<core::RecordShape> all;
        all.insert(all.end(), device_service::kSnapshotShapes.begin(), device_service::kSnapshotShapes.end());
        all.push_back(device_service::kBleCacheEntryShape);
        all.push_back(adoption::kDeviceAuthProbeShape);
        all.push_back(lan_client::kLanDeviceShape);
        all.push_back(media_upload::kMediaServerStatusShape);
        all.push_back(media_upload::kPickedMediaFileShape);
        all.push_back(media_upload::kMediaUploadOfferShape);
        all.push_back(show_container::kOpenedShowFileShape);
        all.push_back(sound::kGeneratedSoundShape);
        all.insert(all.end(), cloud::kAnswerShapes.begin(), cloud::kAnswerShapes.end());
        all.push_back(cloud::kAuthCallbackShape);
        all.insert(all.end(), core::events::kPayloads.begin(), core::events::kPayloads.end());
        return all;
    }();
    return records;
}

std::optional<std::string> event_mismatch(std::string_view name, const core::Value& payload) {
    for (const auto& event : core::events::kAll) {
        if (event.name != name) continue;
        if (event.payload.empty()) {
            if (payload.is_null()) return std::nullopt;
            return fmt::format("{} carries {}, where it declares no payload", name, core::compact(payload));
        }
        // The whole list goes along with the matching shape, because a member may itself name
        // another record.
        for (const auto& shape : answer_records())
            if (shape.name == event.payload) return core::shape_mismatch(payload, shape, answer_records());
        // Reached when the table names a record that answer_records() lacks: a new payload shape
        // has to be in that list before its event can pass.
        return fmt::format("{} names the undeclared record {}", name, event.payload);
    }
    return fmt::format("{} is not an event of the table", name);
}

core::Value contract_json(const Dispatcher& dispatcher) {
    core::Value records = core::Value::array();
    for (const auto& shape : answer_records()) records.push_back(core::shape_json(shape));
    core::Value events = core::Value::array();
    for (const auto& event : core::events::kAll) {
        core::Value entry = core::Value::object();
        entry["name"] = event.name;
        entry["payload"] = event.payload.empty() ? core::Value(nullptr) : core::Value(event.payload);
        events.push_back(std::move(entry));
    }
    core::Value out = core::Value::object();
    out["commands"] = command_table_json(dispatcher);
    out["records"] = std::move(records);
    out["events"] = std::move(events);
    return out;
}

}  // namespace qorvi::app
