/*
 * Makes short-lived P-256 certificates with OpenSSL and hands them back as PEM text. One path
 * creates a CA that signs itself and then a server certificate under a second key; the other uses
 * a single key for a server certificate that vouches for itself. Both follow the same order: fill
 * the fields, set the issuer name, add the extensions, sign. Signing comes last because the
 * signature covers all that precedes it.
 */
#include "sim/cloud/test_ca.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <memory>
#include <stdexcept>

namespace qorvi::sim::cloud {

namespace {

struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

Key new_key() {
    Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!key) throw std::runtime_error("test CA: key generation failed");
    return key;
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Gives the extension builder both certificates: "hash" is computed from the subject's public
    // key, while "keyid" is copied from the issuer's subject key identifier.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) throw std::runtime_error("test CA: bad extension");
    // -1 appends at the end. The certificate stores its own copy, so ext is still ours to free.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

Cert new_cert(EVP_PKEY* key, const char* common_name, long serial) {
    Cert cert(X509_new());
    // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Valid from an hour ago, so a clock slightly behind still accepts it, until 30 days from now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    // This points at the name inside the certificate, so the entry added below changes the
    // certificate itself and the name must not be freed.
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                               0);
    return cert;
}

std::string pem_of(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    // data points into the BIO's own buffer, so the text is copied out before BIO_free.
    const long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
}

std::string pem_of(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    // With no cipher given, the private key is written unencrypted.
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
}

/// A server certificate for the loopback addresses, signed by `issuer` with
/// `issuer_key`; null for both makes it sign itself.
Cert server_cert(EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, long serial) {
    Cert server = new_cert(key, "127.0.0.1", serial);
    X509* signer = issuer ? issuer : server.get();
    X509_set_issuer_name(server.get(), X509_get_subject_name(signer));
    add_ext(server.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(server.get(), signer, NID_key_usage, "critical,digitalSignature");
    add_ext(server.get(), signer, NID_ext_key_usage, "serverAuth");
    add_ext(server.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,IP:127.0.0.2");
    // The server certificate gets no subject key identifier, so when it signs itself there is no
    // key id to refer to.
    if (issuer) add_ext(server.get(), signer, NID_authority_key_identifier, "keyid:always");
    if (X509_sign(server.get(), issuer_key ? issuer_key : key, EVP_sha256()) == 0)
        throw std::runtime_error("test CA: signing failed");
    return server;
}

}  // namespace

TestCa TestCa::make() {
    Key ca_key = new_key();
    Cert ca = new_cert(ca_key.get(), "Stand-in test CA", 1);
    X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
    add_ext(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_ext(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    // Must be in place before server_cert runs, which copies this identifier into the server
    // certificate.
    add_ext(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
    if (X509_sign(ca.get(), ca_key.get(), EVP_sha256()) == 0) throw std::runtime_error("test CA: signing failed");

    Key server_key = new_key();
    Cert server = server_cert(server_key.get(), ca.get(), ca_key.get(), 2);
    // The CA's private key is not part of the result, so nothing more can be signed by this CA
    // afterwards.
    return TestCa{pem_of(ca.get()), pem_of(server.get()), pem_of(server_key.get())};
}

TestCa TestCa::make_self_signed() {
    Key key = new_key();
    Cert server = server_cert(key.get(), nullptr, nullptr, 3);
    const std::string pem = pem_of(server.get());
    return TestCa{pem, pem, pem_of(key.get())};
}

void TestCa::write_ca(const std::filesystem::path& path) const {
    std::ofstream out(path, std::ios::binary);
    out << ca_pem;
    // A failed open is caught here too, since writing to such a stream leaves it failed.
    if (!out) throw std::runtime_error("test CA: cannot write " + path.string());
}

}  // namespace qorvi::sim::cloud
