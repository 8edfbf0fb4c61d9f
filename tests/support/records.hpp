#pragma once
// Checks an answer against the record the back end declares for it, the one
// the page's record types are held against.

#include "app/contract.hpp"
#include "core/json.hpp"
#include "core/record_shape.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace qorvi::testing {

/// Fails the test unless `value` is a `record` as declared (every member in
/// its place, of its kind).
inline void expect_record(const core::Value& value, std::string_view record) {
    for (const auto& shape : app::answer_records()) {
        if (shape.name != record) continue;
        if (auto why = core::shape_mismatch(value, shape, app::answer_records())) ADD_FAILURE() << *why;
        return;
    }
    ADD_FAILURE() << "no record " << record << " is declared";
}

}  // namespace qorvi::testing
