#pragma once
// Certificates made at test time: a trusted test CA (installed as SSL_CERT_FILE for the
// whole test process, so the engine's default verify paths trust it), a certificate for
// "localhost", one for a wrong host name, and one for "localhost" from an untrusted CA.
#include <filesystem>
#include <string>

namespace tavolin_test {

struct CertPair {
    std::filesystem::path cert;  // PEM certificate
    std::filesystem::path key;   // PEM private key
};

struct TestPki {
    std::filesystem::path dir;
    std::filesystem::path ca_file;  // trusted CA certificate (PEM)
    CertPair localhost;             // issued by the trusted CA for localhost / 127.0.0.1
    CertPair wrong_host;            // issued by the trusted CA for "wrong.example.invalid"
    CertPair untrusted;             // issued for localhost by a CA nobody trusts
    CertPair expired;               // issued by the trusted CA for localhost, expired yesterday
    CertPair self_signed;           // for localhost, signed by its own key
};

// Created once per process in a world-readable temp folder; sets SSL_CERT_FILE.
const TestPki& test_pki();

// A fresh 0755 temp folder (parents of Dovecot's folders must be world-searchable).
std::filesystem::path make_temp_dir(const std::string& prefix);

}  // namespace tavolin_test
