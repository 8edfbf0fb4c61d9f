#pragma once
// Where the cloud calls go and what their HTTPS client trusts. The
// application fills it from its build settings; the test hosts override the
// origins and add a CA file from their options.

#include "platform/http/client.hpp"

#include <string>
#include <string_view>

namespace qorvi::cloud {

struct Settings {
    /// The cloud API host: "/api", "/firmware/latest" and "/v1" lie under it.
    std::string api_base;
    /// The object-storage host (plain HTTP).
    std::string object_store_base;
    /// The sound-generation host.
    std::string sound_api_base;
    http::Trust trust;
};

/// The names a host option gives the origins: "cloud", "storage", "sound".
/// Sets the one named; false for another name.
bool set_origin(Settings& settings, std::string_view name, std::string url);

}  // namespace qorvi::cloud
