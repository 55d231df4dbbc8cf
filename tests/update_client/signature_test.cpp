// Authenticode check of the installer: a tiny Windows program signed at build time with a test
// CA (make_signed_files.sh), checked by the real verifier of each platform.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/tempdir.hpp"
#include "update_client/signature.hpp"
#include "update_client/update_client.hpp"

#ifdef _WIN32
#include <windows.h>
#include <wintrust.h>
#endif

namespace uc = update_client;
namespace fs = std::filesystem;

namespace {

fs::path at(const std::string& name) { return fs::path(TAVOLIN_SIGNED_FILES) / name; }

// Wine's WinVerifyTrust does not check that the chain ends in a trusted root.
bool under_wine() {
#ifdef _WIN32
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
#else
    return false;
#endif
}

// The reason given, or empty when the file is accepted.
std::string reason(const std::string& file) {
    try {
        uc::test_hooks::verify_installer_signature_with_ca(at(file), at("ca.pem"));
        return {};
    } catch (const uc::SignatureError& e) {
        return e.what();
    }
}

const std::string kInvalid = "Die Signatur des Installationsprogramms ist ungültig.";
const std::string kUnsigned = "Das Installationsprogramm ist nicht signiert.";
const std::string kForeign = "Das Installationsprogramm ist nicht von Korvandt GmbH signiert";

}  // namespace

TEST(Signature, AcceptsOnlyTheExpectedPublisher) {
    EXPECT_EQ(reason("signed.exe"), "");

    struct Case {
        const char* file;
        std::string reason;
        bool needs_trusted_root = false;  // refused only by a verifier that checks the chain's root
    };
    const Case refused[] = {
        {"unsigned.exe", kUnsigned},
        {"tampered.exe", kInvalid},
        {"rogue.exe", kInvalid, true},       // right name, unknown CA
        {"selfsigned.exe", kInvalid, true},  // right name, no CA at all
        {"foreign.exe", kForeign + " (Unterzeichner: Fremde Firma AG)."},
        {"lookalike.exe", kForeign + " (Unterzeichner: Fremd/CN=Korvandt GmbH)."},
        // The name only as organisation, or beside a second common name: not the signer's name.
        {"orgonly.exe", kForeign + "."},
        {"twocn.exe", kForeign + "."},
        {"missing.exe", "Das Installationsprogramm wurde nicht gefunden."},
    };
    for (const auto& c : refused) {
        if (c.needs_trusted_root && under_wine()) continue;  // see WindowsTrustAnswers
        EXPECT_EQ(reason(c.file), c.reason) << c.file;
    }
    EXPECT_FALSE(reason("text.exe").empty());
}

TEST(Signature, SystemTrustDoesNotKnowTheTestCa) {
    if (under_wine()) GTEST_SKIP() << "Wine vertraut jeder Zertifikatskette";
    // The real check trusts only the system's store, so the test signature is refused there.
    EXPECT_THROW(uc::verify_installer_signature(at("signed.exe")), uc::SignatureError);
}

#ifdef _WIN32
// WinVerifyTrust's answers for signers a test system cannot present (untrusted, revoked,
// expired): each one refuses the file even though its signer has the expected name.
TEST(Signature, WindowsTrustAnswers) {
    struct Case {
        long status;
        std::string reason;
    };
    const Case cases[] = {
        {ERROR_SUCCESS, ""},
        {static_cast<long>(CERT_E_UNTRUSTEDROOT), kInvalid},
        {static_cast<long>(CERT_E_CHAINING), kInvalid},
        {static_cast<long>(TRUST_E_EXPLICIT_DISTRUST), kInvalid},
        {static_cast<long>(CERT_E_REVOKED), kInvalid},
        {static_cast<long>(CERT_E_EXPIRED), kInvalid},
        {static_cast<long>(TRUST_E_BAD_DIGEST), kInvalid},
        {static_cast<long>(TRUST_E_NOSIGNATURE), kUnsigned},
        {static_cast<long>(TRUST_E_SUBJECT_FORM_UNKNOWN), kUnsigned},
    };
    for (const auto& c : cases) {
        std::string got;
        try {
            uc::test_hooks::verify_installer_signature_with_trust_status(at("signed.exe"), c.status);
        } catch (const uc::SignatureError& e) {
            got = e.what();
        }
        EXPECT_EQ(got, c.reason) << std::hex << c.status;
    }
    // A trusted chain does not stand in for the publisher's name.
    EXPECT_THROW(uc::test_hooks::verify_installer_signature_with_trust_status(at("foreign.exe"), ERROR_SUCCESS),
                 uc::SignatureError);
}
#else
TEST(Signature, FailsClosedWithoutVerifier) {
    const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    tavolin_test::TempDir empty;
    ::setenv("PATH", empty.path().c_str(), 1);
    const std::string r = reason("signed.exe");
    ::setenv("PATH", old_path.c_str(), 1);
    EXPECT_EQ(r, "Signatur kann nicht geprüft werden: kein Prüfprogramm (osslsigncode) vorhanden.");
}
#endif
