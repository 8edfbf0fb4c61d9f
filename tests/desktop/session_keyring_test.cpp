// The libsecret adapter against a real Secret Service: a program of its own,
// which CTest runs on a private session bus with a keyring daemon started for
// it (with_private_keyring.sh), never against the user's keyring.

#include "platform/desktop/secure_store.hpp"

#include "core/text.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace qorvi::desktop {
namespace {

using testing::TempDir;

constexpr const char* kRecord = "qorvi_lan_keys";
constexpr const char* kSecret = R"({"AA:BB":"c2VjcmV0LWtleS1vZi10aGUtZGV2aWNlLTMyYnl0ZXM="})";

std::string source_of(const std::string& sealed) {
    const std::string prefix = "qorvi-sealed:v1:";
    if (!sealed.starts_with(prefix)) return "";
    const auto rest = sealed.substr(prefix.size());
    return rest.substr(0, rest.find(':'));
}

TEST(SessionKeyring, KeepsTheStorageKeyInTheSecretService) {
    // Never the user's keyring: CTest runs this program through
    // with_private_keyring.sh only.
    ASSERT_TRUE(std::getenv("QORVI_PRIVATE_KEYRING")) << "run through with_private_keyring.sh";
    auto keyring = session_keyring();
    ASSERT_NE(keyring, nullptr);
    auto before = keyring->lookup();
    ASSERT_TRUE(before) << before.error();

    TempDir dir;
    const std::string sealed = *SecureStore(dir / "secure-store.key", session_keyring()).seal(kRecord, kSecret);
    EXPECT_EQ(source_of(sealed), "keyring");
    EXPECT_FALSE(std::filesystem::exists(dir / "secure-store.key"));
    auto stored = session_keyring()->lookup();
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ(core::base64_decode(**stored)->size(), 32u);
    EXPECT_EQ(SecureStore(dir / "other.key", session_keyring()).unseal(kRecord, sealed).value_or(""), kSecret);
}

}  // namespace
}  // namespace qorvi::desktop
