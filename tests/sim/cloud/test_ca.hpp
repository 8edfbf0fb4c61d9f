#pragma once
// A certificate authority made at test time with OpenSSL, and a server
// certificate it signed for the loopback addresses 127.0.0.1 and 127.0.0.2
// (or a server certificate that signs itself). Nothing of it is checked in.

#include <filesystem>
#include <string>

namespace qorvi::sim::cloud {

struct TestCa {
    std::string ca_pem;
    std::string server_cert_pem;
    std::string server_key_pem;

    static TestCa make();
    /// A server certificate for the same addresses that signs itself; its
    /// own certificate stands in the CA's place.
    static TestCa make_self_signed();
    /// Writes the CA certificate (what a client is told to trust) to `path`.
    void write_ca(const std::filesystem::path& path) const;
};

}  // namespace qorvi::sim::cloud
