/*
 * Looks an origin's option name up among three Settings fields and replaces the URL held there,
 * taking the text unchecked.
 */
#include "cloud/settings.hpp"

namespace qorvi::cloud {

bool set_origin(Settings& settings, std::string_view name, std::string url) {
    std::string* slot = name == "cloud"     ? &settings.api_base
                        : name == "storage" ? &settings.object_store_base
                        : name == "sound"   ? &settings.sound_api_base
                                            : nullptr;
    // An unknown name changes no setting.
    if (!slot) return false;
    *slot = std::move(url);
    return true;
}

}  // namespace qorvi::cloud
