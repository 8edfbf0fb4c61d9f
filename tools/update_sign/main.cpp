// qorvi-update-sign: makes the updater's key and signs update files, for the
// tests (built, never installed).
//
//   qorvi-update-sign keygen DIR    writes DIR/update.key (mode 0600) and
//                                   prints the public key text, the value of
//                                   the build setting and of --updater-pubkey
//   qorvi-update-sign sign KEY FILE prints the signature text of FILE's bytes,
//                                   as the feed's manifest carries it

#include "core/files.hpp"
#include "platform/desktop/updater/signature.hpp"

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

using namespace qorvi;
using namespace qorvi::desktop;

namespace {

constexpr const char* kUsage = "usage: qorvi-update-sign keygen DIR | sign KEY FILE";

int fail(const std::string& message) {
    std::fprintf(stderr, "qorvi-update-sign: %s\n", message.c_str());
    return 1;
}

int keygen(const std::filesystem::path& dir) {
    auto key = updater::generate_key();
    if (!key) return fail(key.error());
    auto pub = updater::public_key_of(*key);
    if (!pub) return fail(pub.error());
    std::string file = updater::secret_key_file(*key);
    auto written = core::write_file_atomic(dir / "update.key", file, core::kPrivateFile);
    crypto::cleanse(file);
    if (!written) return fail(written.error());
    std::printf("%s\n", updater::public_key_text(*pub).c_str());
    return 0;
}

int sign(const std::filesystem::path& key_path, const std::filesystem::path& file_path) {
    auto key_file = core::read_file(key_path);
    if (!key_file) return fail(key_file.error());
    auto key = updater::read_secret_key(*key_file);
    crypto::cleanse(*key_file);
    if (!key) return fail("the key file does not read");
    auto bytes = core::read_file(file_path);
    if (!bytes) return fail(bytes.error());
    auto signature =
        updater::sign(*key, std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
    if (!signature) return fail(signature.error());
    std::printf("%s\n", updater::signature_text(*signature).c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 2 && args[0] == "keygen") return keygen(args[1]);
    if (args.size() == 3 && args[0] == "sign") return sign(args[1], args[2]);
    std::fprintf(stderr, "%s\n", kUsage);
    return 2;
}
