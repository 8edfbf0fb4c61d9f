#pragma once
// What the page and the back end agree on beyond command names: the command
// table with each page argument's kind, the records the back end answers and
// carries in its events, member by member, and the table of its events. The
// harness writes it (`--list-contract`) and the page's tests check their
// wrappers, record types and event map against it.

#include "app/dispatcher.hpp"
#include "core/json.hpp"
#include "core/record_shape.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qorvi::app {

/// Every declared record: the snapshot, the cloud records and the events'
/// payloads. Names are unique; a member of a record kind names one of them.
std::span<const core::RecordShape> answer_records();

/// Why an emitted event is not one of the table's with the payload it
/// declares, or nothing when it is.
std::optional<std::string> event_mismatch(std::string_view name, const core::Value& payload);

/// {"commands": command_table_json, "records": [shape_json...],
///  "events": [{"name", "payload": record name or null}]}.
core::Value contract_json(const Dispatcher& dispatcher);

}  // namespace qorvi::app
