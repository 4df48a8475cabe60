// A certificate authority made at test time, and a server certificate it signed for 127.0.0.1
// and localhost, written as PEM files into a folder, for HTTPS servers of our own on loopback.
#pragma once

#include <filesystem>
#include <string>

namespace zv::test {

struct TestTls {
    std::filesystem::path ca_file;    // the authority's certificate: what clients trust
    std::filesystem::path cert_file;  // the server's certificate
    std::filesystem::path key_file;   // the server's private key
};

// Writes ca.pem, server.pem and server.key into `dir`. Throws when OpenSSL fails. `san` names the
// server certificate's subject alternative names.
TestTls make_test_tls(const std::filesystem::path& dir,
                      const char* san = "DNS:localhost,IP:127.0.0.1");

}  // namespace zv::test
