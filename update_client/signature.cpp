/*
 * Decides whether a downloaded installer may be started: a platform verifier judges the signature
 * first, then the signer's common name must equal EXPECTED_PUBLISHER. On Windows WinVerifyTrust
 * gives the verdict and the crypt API supplies the signer's certificate; elsewhere osslsigncode
 * runs as a child process, once to verify and once to extract the signature. Both branches read
 * the name through common_name, so they apply the same rule. The order matters, because reading
 * the name proves nothing about the signature. Acceptance is a normal return, refusal an
 * exception.
 */
#include "update_client/signature.hpp"

#include "update_client/update_client.hpp"
#include "common/fs.hpp"

#ifdef _WIN32
// clang-format off
#include <windows.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>
// clang-format on
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>

// Handed to posix_spawn so the verifier runs with this process's environment.
extern char** environ;
#endif

// After the Windows headers: OpenSSL undoes their X509_NAME and friends.
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <vector>

namespace update_client {

namespace {

// signer is empty when no unambiguous common name could be read; the message then leaves out the
// bracketed part.
std::string not_from_publisher(const std::string& signer) {
    std::string msg = std::string("Das Installationsprogramm ist nicht von ") + EXPECTED_PUBLISHER + " signiert";
    if (!signer.empty()) msg += " (Unterzeichner: " + signer + ")";
    return msg + ".";
}

// The signer's name is the certificate subject's common name, compared exactly: never the
// organisation or another part a display name falls back to.
std::string common_name(X509* cert) {
    X509_NAME* name = X509_get_subject_name(cert);
    // Starting at -1 searches from the first entry; the second search below starts after idx and
    // so finds a further common name if there is one.
    const int idx = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    if (idx < 0) return {};
    // Two common names would make "the" signer ambiguous.
    if (X509_NAME_get_index_by_NID(name, NID_commonName, idx) >= 0) return {};
    // ASN1_STRING_to_UTF8 allocates the buffer, whatever string type the certificate uses, and
    // this function must free it. A negative length means there is no buffer to free.
    unsigned char* utf8 = nullptr;
    const int len = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx)));
    if (len < 0) return {};
    // Built from the length, not up to the first zero byte: a name with an embedded zero keeps its
    // tail and cannot compare equal to the part before it.
    std::string cn(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(len));
    OPENSSL_free(utf8);
    return cn;
}

#ifdef _WIN32

// What WinVerifyTrust said about chain, digest and revocation. Only a clean result passes;
// a file without a signature gets its own message.
void check_trust_status(long status) {
    if (status == ERROR_SUCCESS) return;
    // In these three cases no signature was found that could be judged, so the message says
    // unsigned rather than invalid. Either way the file is refused.
    if (status == TRUST_E_NOSIGNATURE || status == TRUST_E_SUBJECT_FORM_UNKNOWN || status == TRUST_E_PROVIDER_UNKNOWN)
        throw SignatureError("Das Installationsprogramm ist nicht signiert.");
    throw SignatureError("Die Signatur des Installationsprogramms ist ungültig.");
}

// Chain, digest and revocation through WinVerifyTrust, as Explorer checks a download.
long win_verify_trust(const std::filesystem::path& file) {
    WINTRUST_FILE_INFO fi{};
    fi.cbStruct = sizeof(fi);
    fi.pcwszFilePath = file.c_str();
    WINTRUST_DATA wd{};
    wd.cbStruct = sizeof(wd);
    wd.dwUIChoice = WTD_UI_NONE;
    // Revocation is checked for the whole chain, not just for the signer's own certificate.
    wd.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
    wd.dwUnionChoice = WTD_CHOICE_FILE;
    wd.pFile = &fi;
    // VERIFY leaves state behind in wd that must be released by a second call with CLOSE on the
    // same structure. The result of that second call is ignored; the verdict is the first status.
    wd.dwStateAction = WTD_STATEACTION_VERIFY;
    wd.dwProvFlags = WTD_SAFER_FLAG;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    // INVALID_HANDLE_VALUE as the window tells WinVerifyTrust that no user is there to be asked.
    const LONG status = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &wd);
    wd.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &wd);
    return status;
}

// The common name of the primary signer's certificate, read with the same rule as on POSIX.
std::string win_signer_name(const std::filesystem::path& file) {
    HCERTSTORE store = nullptr;
    HCRYPTMSG msg = nullptr;
    DWORD enc = 0, content = 0, format = 0;
    if (!CryptQueryObject(CERT_QUERY_OBJECT_FILE, file.c_str(), CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED,
                          CERT_QUERY_FORMAT_FLAG_BINARY, 0, &enc, &content, &format, &store, &msg, nullptr))
        throw SignatureError("Die Signatur des Installationsprogramms ist ungültig.");
    std::string name;
    DWORD size = 0;
    // The first call, without a buffer, asks for the size and the second fills it. Index 0 is the
    // primary signer. If a step fails, name stays empty and win_verify refuses the file.
    if (CryptMsgGetParam(msg, CMSG_SIGNER_INFO_PARAM, 0, nullptr, &size) && size > 0) {
        std::vector<BYTE> buf(size);
        if (CryptMsgGetParam(msg, CMSG_SIGNER_INFO_PARAM, 0, buf.data(), &size)) {
            auto* si = reinterpret_cast<PCMSG_SIGNER_INFO>(buf.data());
            // CERT_FIND_SUBJECT_CERT identifies a certificate by issuer and serial number, so the
            // other fields can stay zero. The pointers inside ci refer to buf, which must outlive
            // the search.
            CERT_INFO ci{};
            ci.Issuer = si->Issuer;
            ci.SerialNumber = si->SerialNumber;
            PCCERT_CONTEXT cert = CertFindCertificateInStore(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                                             CERT_FIND_SUBJECT_CERT, &ci, nullptr);
            if (cert) {
                // d2i_X509 moves the pointer it is given, so it gets a copy and the certificate
                // context stays unchanged.
                const unsigned char* p = cert->pbCertEncoded;
                std::unique_ptr<X509, decltype(&X509_free)> x(
                    d2i_X509(nullptr, &p, static_cast<long>(cert->cbCertEncoded)), X509_free);
                if (x) name = common_name(x.get());
                CertFreeCertificateContext(cert);
            }
        }
    }
    if (msg) CryptMsgClose(msg);
    if (store) CertCloseStore(store, 0);
    return name;
}

// A given trust_status replaces just the question to WinVerifyTrust. The decision on it and the
// comparison of the signer's name run the same way in both cases.
void win_verify(const std::filesystem::path& file, std::optional<long> trust_status) {
    check_trust_status(trust_status ? *trust_status : win_verify_trust(file));
    const std::string signer = win_signer_name(file);
    if (signer != EXPECTED_PUBLISHER) throw SignatureError(not_from_publisher(signer));
}

#else

// Returns the first regular, executable file of that name along PATH. Empty entries, which a shell
// reads as the current folder, are skipped: "/usr/bin::/opt" is searched as /usr/bin and /opt.
std::optional<std::string> find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    if (!path) return std::nullopt;
    std::string p(path);
    std::size_t start = 0;
    // start may equal the size after a trailing colon; that last piece is empty, is skipped and
    // ends the loop.
    while (start <= p.size()) {
        const std::size_t colon = p.find(':', start);
        const std::string dir = p.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        if (!dir.empty()) {
            const std::string cand = dir + "/" + name;
            struct stat st{};
            if (::stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(cand.c_str(), X_OK) == 0)
                return cand;
        }
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return std::nullopt;
}

// exit_code also stays -1 after a timeout, so a caller that tests for 0 does not take an
// interrupted run for a success.
struct Captured {
    int exit_code = -1;  // -1: killed or ended by a signal
    bool timed_out = false;
    std::string output;  // standard output and error together
};

// Runs the verifier without a shell, each argument on its own; output read to the end.
Captured run_capture(const std::vector<std::string>& argv, int timeout_seconds) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) tavolin::throw_os_error(errno);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Standard input is /dev/null, so a verifier that asks a question gets end of file instead of
    // waiting.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // The pipe was opened close-on-exec; the copies made by dup2 do not carry that flag and so
    // survive into the verifier.
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    // File actions run in the order they were added, so this must come after the two dup2 steps
    // that still need the pipe's descriptor.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, def;
    // The child starts with no blocked signals and the default SIGPIPE action, whatever this
    // process has set for itself.
    sigemptyset(&none);
    sigemptyset(&def);
    sigaddset(&def, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &def);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    // Group 0 makes the child the leader of a new process group numbered like its pid. The kill on
    // -pid below depends on it and also reaches processes the verifier started in that group.
    posix_spawnattr_setpgroup(&attr, 0);

    std::vector<char*> cargv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, cargv[0], &fa, &attr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(fds[1]);
    // posix_spawn returns the error number itself and does not report through errno.
    if (rc != 0) {
        ::close(fds[0]);
        throw SignatureError("Signaturprüfung konnte nicht gestartet werden: " + tavolin::errno_text_de(rc));
    }

    Captured c;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
    char buf[8192];
    // Reading ends at end of file, which comes once every write end is closed. That is why this
    // process closed its own copy right after the spawn.
    while (true) {
        // Recomputed in each round, so the limit covers the whole run and a verifier that keeps
        // printing cannot extend it.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            c.timed_out = true;
            ::kill(-pid, SIGKILL);
            break;
        }
        pollfd pfd{fds[0], POLLIN, 0};
        const int n = ::poll(&pfd, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        // A poll that ran out goes back to the top, where the deadline test kills the group and
        // records the timeout.
        if (n <= 0) continue;
        const ssize_t r = ::read(fds[0], buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        c.output.append(buf, static_cast<std::size_t>(r));
    }
    ::close(fds[0]);
    int status = 0;
    // Runs after a kill as well, so the child is reaped and does not remain as a zombie.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!c.timed_out && WIFEXITED(status)) c.exit_code = WEXITSTATUS(status);
    return c;
}

// A private folder for the extracted signature, removed again on every path.
struct TempDir {
    std::filesystem::path path;
    TempDir() {
        std::string tmpl = tavolin::u8string(std::filesystem::temp_directory_path() / "tavolin-sig-XXXXXX");
        // mkdtemp replaces the six X in place and creates the folder for this user alone, so tmpl
        // holds the real name afterwards.
        if (!::mkdtemp(tmpl.data())) tavolin::throw_os_error(errno, tmpl);
        path = tmpl;
    }
    ~TempDir() {
        // A destructor must not throw, least of all while a SignatureError is already under way,
        // so a failed removal is ignored.
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

// The common names of the primary signature's signers, read from the extracted PKCS#7.
std::vector<std::string> signer_names(const std::string& der) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    // Empty or damaged input gives a null pointer here and an empty list to the caller, so a
    // failed extraction needs no branch of its own.
    std::unique_ptr<PKCS7, decltype(&PKCS7_free)> p7(d2i_PKCS7(nullptr, &p, static_cast<long>(der.size())), PKCS7_free);
    if (!p7 || !PKCS7_type_is_signed(p7.get())) return {};
    STACK_OF(X509)* signers = PKCS7_get0_signers(p7.get(), nullptr, 0);
    if (!signers) return {};
    std::vector<std::string> names;
    for (int i = 0; i < sk_X509_num(signers); ++i) names.push_back(common_name(sk_X509_value(signers, i)));
    // Frees the stack alone. The certificates in it belong to p7, which releases them when it goes
    // out of scope; the names have been copied by then.
    sk_X509_free(signers);
    return names;
}

// Without a ca_file the verifier uses its own default trust anchors; with one, the file is passed
// on through -CAfile.
void posix_verify(const std::filesystem::path& file, const std::filesystem::path* ca_file) {
    const auto tool = find_program("osslsigncode");
    if (!tool)
        throw SignatureError("Signatur kann nicht geprüft werden: kein Prüfprogramm (osslsigncode) vorhanden.");

    std::vector<std::string> args = {*tool, "verify", "-in", tavolin::u8string(file)};
    if (ca_file) {
        args.push_back("-CAfile");
        args.push_back(tavolin::u8string(*ca_file));
    }
    const Captured v = run_capture(args, 60);
    if (v.timed_out) throw SignatureError("Signaturprüfung hat zu lange gedauert.");
    if (v.exit_code != 0) {
        // The output text merely selects the message. Whether the file is refused has already been
        // settled by the exit code.
        if (v.output.find("Unable to extract existing signature") != std::string::npos ||
            v.output.find("No signature found") != std::string::npos)
            throw SignatureError("Das Installationsprogramm ist nicht signiert.");
        throw SignatureError("Die Signatur des Installationsprogramms ist ungültig.");
    }

    // The verifier's own subject line joins name parts with "/", which a crafted name can
    // imitate; the signer's common name is therefore read from the signature itself.
    TempDir tmp;
    const auto der_path = tmp.path / "signature.der";
    const Captured x = run_capture({*tool, "extract-signature", "-in", tavolin::u8string(file), "-out",
                                    tavolin::u8string(der_path)},
                                   60);
    if (x.timed_out) throw SignatureError("Signaturprüfung hat zu lange gedauert.");
    std::string der;
    // An extraction that failed or left an unreadable file ends with der empty, which signer_names
    // turns into no names and the test below into a refusal.
    if (x.exit_code == 0) {
        try {
            der = tavolin::read_file(der_path);
        } catch (const std::exception&) {
            der.clear();
        }
    }
    const auto names = signer_names(der);
    // Needed before the loop: with no names the loop would run zero times and the file would be
    // accepted.
    if (names.empty()) throw SignatureError("Die Signatur des Installationsprogramms ist ungültig.");
    // Each signer must match. A single other or empty name refuses the file.
    for (const auto& n : names)
        if (n != EXPECTED_PUBLISHER) throw SignatureError(not_from_publisher(n));
}

#endif

// Gives a missing file its own message instead of one about its signature. A file system error
// counts as missing too, since is_regular_file then returns false.
void check_file_exists(const std::filesystem::path& file) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec))
        throw SignatureError("Das Installationsprogramm wurde nicht gefunden.");
}

}  // namespace

void verify_installer_signature(const std::filesystem::path& file) {
    check_file_exists(file);
#ifdef _WIN32
    win_verify(file, std::nullopt);
#else
    posix_verify(file, nullptr);
#endif
}

namespace test_hooks {
void verify_installer_signature_with_ca(const std::filesystem::path& file, const std::filesystem::path& ca_file) {
    check_file_exists(file);
#ifdef _WIN32
    // WinVerifyTrust takes no trust anchor of its own: the test CA must be in the store.
    (void)ca_file;
    // No status is passed, so WinVerifyTrust is really asked, as in the normal check.
    win_verify(file, std::nullopt);
#else
    posix_verify(file, &ca_file);
#endif
}

#ifdef _WIN32
void verify_installer_signature_with_trust_status(const std::filesystem::path& file, long status) {
    check_file_exists(file);
    win_verify(file, status);
}
#endif
}  // namespace test_hooks

}  // namespace update_client
