// The storage key in the desktop session's keyring, through libsecret.

#include "platform/desktop/secure_store.hpp"

#include <libsecret/secret.h>

#include <filesystem>

namespace qorvi::desktop {

namespace {
const SecretSchema* storage_key_schema() {
    // Static because callers get a pointer to it. The entry with a null name ends the attribute
    // list.
    static const SecretSchema schema = {
        "org.qorvi.SecureStore",
        SECRET_SCHEMA_NONE,
        {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr};
    return &schema;
}

constexpr const char* kPurpose = "storage-key";

// Takes over the error and frees it, so the message is copied first and callers must not touch the
// error afterwards. The fallback serves when there is no error or it has no message.
std::string error_text(GError* error, const char* fallback) {
    std::string text = error && error->message ? error->message : fallback;
    if (error) g_error_free(error);
    return text;
}

class SecretServiceKeyring final : public Keyring {
public:
    core::Outcome<std::optional<std::string>> lookup() override {
        GError* error = nullptr;
        gchar* found = secret_password_lookup_sync(storage_key_schema(), nullptr, &error, "purpose", kPurpose, nullptr);
        // Tested before the null result, since null alone means that the keyring answered but
        // holds no key. SecureStore creates a key only in that second case.
        if (error) return core::fail(error_text(error, "the keyring did not answer"));
        if (!found) return std::optional<std::string>{};
        std::string text(found);
        // The text was copied above; libsecret's own buffer must go back through its own function,
        // which also clears it.
        secret_password_free(found);
        return std::optional<std::string>(std::move(text));
    }

    core::Outcome<void> store(const std::string& key_text) override {
        GError* error = nullptr;
        // The schema and purpose must equal those in lookup, or a stored key would not be found
        // again. The final null ends the attribute list.
        const gboolean ok =
            secret_password_store_sync(storage_key_schema(), SECRET_COLLECTION_DEFAULT, "Qorvi storage key",
                                       key_text.c_str(), nullptr, &error, "purpose", kPurpose, nullptr);
        if (!ok || error) return core::fail(error_text(error, "the keyring refused the key"));
        return {};
    }
};

/// A session bus to ask: one named in the environment, or the user's socket.
bool session_bus_present() {
    // A variable set to nothing counts as unset.
    if (const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return true;
    const char* runtime = g_getenv("XDG_RUNTIME_DIR");
    std::error_code ec;
    // With a runtime folder of /run/user/1000 this looks for /run/user/1000/bus. Passing ec turns
    // a failed test into false instead of an exception.
    return runtime && *runtime && std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec);
}
}  // namespace

std::unique_ptr<Keyring> session_keyring() {
    if (!session_bus_present()) return nullptr;
    return std::make_unique<SecretServiceKeyring>();
}

}  // namespace qorvi::desktop
