// Authenticode check of the installer: a tiny Windows program built and signed at test time
// with a test CA, checked by the real verifier.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "tests/support/tempdir.hpp"
#include "update_client/signature.hpp"
#include "update_client/update_client.hpp"

namespace uc = update_client;
namespace fs = std::filesystem;

namespace {

void sh(const std::string& cmd) {
    ASSERT_EQ(std::system((cmd + " >/dev/null 2>&1").c_str()), 0) << cmd;
}

class SignatureTest : public ::testing::Test {
protected:
    static inline tavolin_test::TempDir* dir = nullptr;
    static fs::path at(const std::string& name) { return dir->path() / name; }

    static void issue(const std::string& stem, const std::string& subject, const std::string& ca) {
        const std::string d = dir->path().string() + "/";
        sh("openssl req -newkey rsa:2048 -nodes -keyout " + d + stem + ".key -out " + d + stem + ".csr -subj '" +
           subject + "'");
        sh("openssl x509 -req -in " + d + stem + ".csr -CA " + d + ca + ".pem -CAkey " + d + ca +
           ".key -set_serial 0x" + std::to_string(std::rand() % 100000 + 1000) + " -out " + d + stem +
           ".pem -days 7 -extfile " + d + "ext.cnf -extensions code_signing");
    }
    static void sign(const std::string& stem, const std::string& out) {
        const std::string d = dir->path().string() + "/";
        sh("osslsigncode sign -certs " + d + stem + ".pem -key " + d + stem + ".key -n Tavolin -in " + d +
           "unsigned.exe -out " + d + out);
    }

    static void SetUpTestSuite() {
        dir = new tavolin_test::TempDir("tavolin-sig-");
        const std::string d = dir->path().string() + "/";
        {
            std::ofstream(at("main.c")) << "int main(void) { return 0; }\n";
            std::ofstream(at("ext.cnf")) << "[ca]\nbasicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign\n"
                                            "[code_signing]\nbasicConstraints=critical,CA:FALSE\n"
                                            "keyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n";
        }
        sh("x86_64-w64-mingw32-gcc -s -o " + d + "unsigned.exe " + d + "main.c");
        for (const char* ca : {"ca", "rogue_ca"})
            sh(std::string("openssl req -x509 -newkey rsa:2048 -nodes -days 7 -subj '/CN=") + ca + " Test' -keyout " +
               d + ca + ".key -out " + d + ca + ".pem -addext basicConstraints=critical,CA:TRUE");
        issue("publisher", "/C=DE/O=Korvandt GmbH/CN=Korvandt GmbH", "ca");
        issue("foreign", "/C=DE/O=Fremde Firma AG/CN=Fremde Firma AG", "ca");
        issue("lookalike", "/O=Fremd/CN=Fremd\\/CN=Korvandt GmbH", "ca");
        issue("rogue", "/C=DE/O=Korvandt GmbH/CN=Korvandt GmbH", "rogue_ca");
        sign("publisher", "signed.exe");
        sign("foreign", "foreign.exe");
        sign("lookalike", "lookalike.exe");
        sign("rogue", "rogue.exe");
        // One byte of the code changed after signing.
        fs::copy_file(at("signed.exe"), at("tampered.exe"));
        std::fstream f(at("tampered.exe"), std::ios::in | std::ios::out | std::ios::binary);
        f.seekg(2000);
        char c = 0;
        f.read(&c, 1);
        f.seekp(2000);
        c = static_cast<char>(c ^ 0x5a);
        f.write(&c, 1);
        std::ofstream(at("text.exe")) << "kein Programm\n";
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }

    // The reason given, or empty when the file is accepted.
    static std::string reason(const std::string& file) {
        try {
            uc::test_hooks::verify_installer_signature_with_ca(at(file), at("ca.pem"));
            return {};
        } catch (const uc::SignatureError& e) {
            return e.what();
        }
    }
};

}  // namespace

TEST_F(SignatureTest, AcceptsOnlyTheExpectedPublisher) {
    EXPECT_EQ(reason("signed.exe"), "");

    struct Case {
        const char* file;
        const char* reason;
    };
    const Case refused[] = {
        {"unsigned.exe", "Das Installationsprogramm ist nicht signiert."},
        {"tampered.exe", "Die Signatur des Installationsprogramms ist ungültig."},
        {"rogue.exe", "Die Signatur des Installationsprogramms ist ungültig."},  // right name, untrusted CA
        {"foreign.exe", "Das Installationsprogramm ist nicht von Korvandt GmbH signiert (Unterzeichner: Fremde Firma AG)."},
        {"lookalike.exe",
         "Das Installationsprogramm ist nicht von Korvandt GmbH signiert (Unterzeichner: Fremd/CN=Korvandt GmbH)."},
        {"missing.exe", "Das Installationsprogramm wurde nicht gefunden."},
    };
    for (const auto& c : refused) EXPECT_EQ(reason(c.file), c.reason) << c.file;
    EXPECT_FALSE(reason("text.exe").empty());
}

TEST_F(SignatureTest, SystemTrustDoesNotKnowTheTestCa) {
    // The real check trusts only the system's store, so the test signature is refused there.
    EXPECT_THROW(uc::verify_installer_signature(at("signed.exe")), uc::SignatureError);
}

TEST_F(SignatureTest, FailsClosedWithoutVerifier) {
    const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    tavolin_test::TempDir empty;
    ::setenv("PATH", empty.path().c_str(), 1);
    const std::string r = reason("signed.exe");
    ::setenv("PATH", old_path.c_str(), 1);
    EXPECT_EQ(r, "Signatur kann nicht geprüft werden: kein Prüfprogramm (osslsigncode) vorhanden.");
}
