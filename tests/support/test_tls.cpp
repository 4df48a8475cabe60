// Test certificates with OpenSSL: an EC authority, and a server certificate with the loopback
// names in its subject alternative names, both valid for a day.
#include "support/test_tls.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace zv::test {
namespace {

[[noreturn]] void fail(const char* what) {
    throw std::runtime_error(std::string("test TLS: ") + what);
}

EVP_PKEY* new_key() {
    EVP_PKEY* k = EVP_EC_gen("P-256");
    if (!k) fail("key generation");
    return k;
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The subject is cert itself, from which the "hash" key identifier takes its public key.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) fail("extension");
    // The certificate stores its own copy, so ext is still ours to free; -1 appends it at the end.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

X509* new_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, long serial,
               const char* san) {
    X509* c = X509_new();
    // Versions count from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
    // Starting an hour back keeps the certificate valid for a clock that runs slightly behind.
    X509_gmtime_adj(X509_getm_notBefore(c), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c), 86400);
    X509_set_pubkey(c, key);
    // This name belongs to c: adding an entry changes the certificate directly, and nothing here
    // needs freeing.
    X509_NAME* name = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                               -1, -1, 0);
    // Without an issuer the certificate names itself, which makes it a self-signed root.
    X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
    X509* iss = issuer ? issuer : c;
    if (!issuer) {
        add_ext(c, iss, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(c, iss, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_ext(c, iss, NID_basic_constraints, "critical,CA:FALSE");
        add_ext(c, iss, NID_subject_alt_name, san);
        add_ext(c, iss, NID_ext_key_usage, "serverAuth");
    }
    // Needs the public key set above, since the identifier is hashed from it.
    add_ext(c, iss, NID_subject_key_identifier, "hash");
    // The signature covers every field and extension, so signing comes last; a later change would
    // invalidate it.
    if (!X509_sign(c, issuer_key, EVP_sha256())) fail("signing");
    return c;
}

void write_pem(const std::filesystem::path& p, X509* cert, EVP_PKEY* key) {
    FILE* f = std::fopen(p.c_str(), "w");
    if (!f) fail("cannot write a PEM file");
    // A non-null cert decides what is written; key is used only without one, and goes out
    // unencrypted because no cipher is given.
    bool ok = cert ? PEM_write_X509(f, cert)
                   : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    if (!ok) fail("PEM output");
}

}  // namespace

TestTls make_test_tls(const std::filesystem::path& dir, const char* san) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> ca_key(new_key(), EVP_PKEY_free);
    // The authority signs with its own key, and the empty san is ignored on that branch.
    std::unique_ptr<X509, decltype(&X509_free)> ca(
        new_cert(ca_key.get(), "Zorvinta Test CA", nullptr, ca_key.get(), 1, ""), X509_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(new_key(), EVP_PKEY_free);
    // Signed with the authority's key, not its own; serial 2 differs from the authority's 1
    // because both carry the same issuer name.
    std::unique_ptr<X509, decltype(&X509_free)> cert(
        new_cert(key.get(), "localhost", ca.get(), ca_key.get(), 2, san), X509_free);
    TestTls t{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
    write_pem(t.ca_file, ca.get(), nullptr);
    write_pem(t.cert_file, cert.get(), nullptr);
    write_pem(t.key_file, nullptr, key.get());
    return t;
}

}  // namespace zv::test
