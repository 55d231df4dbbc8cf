/*
 * Creates a throwaway set of certificates for TLS tests, once per process, and points OpenSSL's
 * default trust at its CA. test_pki() builds a CA in memory, lets issue() make a key and a
 * certificate for each case, and keeps only the file paths. make_cert() does the work for CAs and
 * servers alike, adding extensions through add_ext() and signing last. Each bad certificate is
 * meant to fail for a reason of its own: name, issuer or dates.
 */
#include "tests/support/test_ca.hpp"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "common/fs.hpp"
#include "tests/support/portable.hpp"

namespace tavolin_test {
namespace {

namespace fs = std::filesystem;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test PKI: ") + what + " failed");
}

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

KeyPtr new_key() {
    KeyPtr k(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free);
    check(k != nullptr, "key generation");
    return k;
}

// Call it after the public key and the names are set: the value "hash" is computed from the
// certificate's key. X509_add_ext stores a copy, so the extension is freed here.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// P-256 numbers r and s fill 32 bytes unless they begin with zero bytes, which BN_num_bytes does
// not count. A signature that cannot be parsed counts as full, which ends the signing loop.
bool full_length_signature(const X509* cert) {
    const ASN1_BIT_STRING* sig = nullptr;
    X509_get0_signature(&sig, nullptr, cert);
    const unsigned char* p = sig->data;
    ECDSA_SIG* es = d2i_ECDSA_SIG(nullptr, &p, sig->length);
    if (!es) return true;
    const bool full = BN_num_bytes(ECDSA_SIG_get0_r(es)) == 32 && BN_num_bytes(ECDSA_SIG_get0_s(es)) == 32;
    ECDSA_SIG_free(es);
    return full;
}

// A null issuer makes the certificate its own issuer, and a null issuer_key signs with its own
// key. The two times are seconds from now; by default it is valid from an hour ago, which
// tolerates small clock differences, for seven days.
CertPtr make_cert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key, bool is_ca,
                  const std::string& san, long not_before = -3600, long not_after = 7L * 24 * 3600) {
    static long serial = 1;
    CertPtr c(X509_new(), X509_free);
    // The field counts from zero: 2 means X.509 version 3, the one that allows extensions.
    X509_set_version(c.get(), 2);
    // The process id keeps serials of parallel test programs apart: process 4321 starts at
    // 4321001. The counter has no lock; its calls all come from within test_pki()'s call_once.
    ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial++ + static_cast<long>(getpid()) * 1000);
    X509_gmtime_adj(X509_getm_notBefore(c.get()), not_before);
    X509_gmtime_adj(X509_getm_notAfter(c.get()), not_after);
    X509_set_pubkey(c.get(), key);
    X509_NAME* name = X509_get_subject_name(c.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                               -1, 0);
    X509* iss = issuer ? issuer : c.get();
    // For a self-signed certificate this copies its own subject, so the name has to be filled in
    // before.
    X509_set_issuer_name(c.get(), X509_get_subject_name(iss));
    if (is_ca) {
        add_ext(c.get(), iss, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(c.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_ext(c.get(), iss, NID_basic_constraints, "CA:FALSE");
        add_ext(c.get(), iss, NID_ext_key_usage, "serverAuth");
        add_ext(c.get(), iss, NID_subject_alt_name, san.c_str());
    }
    add_ext(c.get(), iss, NID_subject_key_identifier, "hash");
    // Wine's certificate check refuses an ECDSA signature whose r or s is shorter than the curve
    // (a leading zero byte, about one signature in 128): signed again until both are full.
    for (int attempt = 0;; ++attempt) {
        // The signature covers all fields above, so nothing may be changed after it. ECDSA uses a
        // fresh random number each time, so signing again gives other values; the 64th is kept
        // whatever its length.
        check(X509_sign(c.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "signing");
        if (full_length_signature(c.get()) || attempt == 63) break;
    }
    return c;
}

// Writes the certificate when there is one, otherwise the key, without a passphrase.
void write_pem(const fs::path& p, X509* cert, EVP_PKEY* key) {
    FILE* f = std::fopen(tavolin::u8string(p).c_str(), "w");
    check(f != nullptr, "writing PEM");
    bool ok = cert ? PEM_write_X509(f, cert) == 1
                   : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    std::fclose(f);
    check(ok, "PEM output");
    // Dovecot reads them after dropping privileges.
    fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

// Makes a server certificate with a new key. Without a CA it is self-signed, yet still marked
// CA:FALSE. The objects are freed on return; only the two files remain.
CertPair issue(const fs::path& dir, const std::string& stem, const std::string& cn, const std::string& san,
               X509* ca, EVP_PKEY* ca_key, long not_before = -3600, long not_after = 7L * 24 * 3600) {
    KeyPtr k = new_key();
    CertPtr c = make_cert(k.get(), cn, ca, ca_key, false, san, not_before, not_after);
    CertPair out{dir / (stem + ".crt"), dir / (stem + ".key")};
    write_pem(out.cert, c.get(), nullptr);
    write_pem(out.key, nullptr, k.get());
    return out;
}

}  // namespace

// Others may read and enter this folder, unlike a TempDir, so that a server running as another
// user can reach the files.
fs::path make_temp_dir(const std::string& prefix) {
    const fs::path made = make_unique_dir(prefix + "-");
    fs::permissions(made, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    return made;
}

const TestPki& test_pki() {
    static std::once_flag once;
    static TestPki pki;
    // Threads arriving during the build wait for it. If it throws, the next call tries again.
    std::call_once(once, [] {
        pki.dir = make_temp_dir("tavolin-pki");
        KeyPtr ca_key = new_key();
        CertPtr ca = make_cert(ca_key.get(), "Tavolin Test CA", nullptr, nullptr, true, {});
        pki.ca_file = pki.dir / "ca.crt";
        write_pem(pki.ca_file, ca.get(), nullptr);
        pki.localhost = issue(pki.dir, "localhost", "localhost", "DNS:localhost,IP:127.0.0.1", ca.get(), ca_key.get());
        pki.wrong_host =
            issue(pki.dir, "wrong_host", "wrong.example.invalid", "DNS:wrong.example.invalid", ca.get(), ca_key.get());
        // This CA's certificate is not written to a file, so a client has no way to know it. Host
        // name and dates are right, which leaves the issuer as the one cause of refusal.
        KeyPtr other_key = new_key();
        CertPtr other = make_cert(other_key.get(), "Untrusted Test CA", nullptr, nullptr, true, {});
        pki.untrusted = issue(pki.dir, "untrusted", "localhost", "DNS:localhost,IP:127.0.0.1", other.get(),
                              other_key.get());
        // Valid from 30 days ago until one day ago, signed by the trusted CA.
        pki.expired = issue(pki.dir, "expired", "localhost", "DNS:localhost,IP:127.0.0.1", ca.get(), ca_key.get(),
                            -30L * 24 * 3600, -24L * 3600);
        pki.self_signed = issue(pki.dir, "self_signed", "localhost", "DNS:localhost,IP:127.0.0.1", nullptr, nullptr);
        // OpenSSL reads this variable when a client loads the default trust locations, so call
        // test_pki() before that. Programs started later inherit it.
        set_env("SSL_CERT_FILE", tavolin::u8string(pki.ca_file));
        // A static folder outlives every fixture; remove it when the process ends.
        std::atexit([] {
            // The error code overload keeps a failed removal from throwing inside an exit handler,
            // which would terminate the process.
            std::error_code ec;
            fs::remove_all(pki.dir, ec);
        });
    });
    return pki;
}

}  // namespace tavolin_test
