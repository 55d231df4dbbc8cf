#pragma once
// Authenticode check of a downloaded installer before it may be started.
#include <filesystem>
#include <string>

#include "common/error.hpp"

namespace update_client {

// The installer's signature is missing, invalid, from another signer, or cannot be checked.
// The message is a short German reason; the caller deletes the file.
TAVOLIN_ERROR_KIND(SignatureError, tavolin::Error)

// Accepts only a valid signature, chained to the system's trust store, whose signer is
// EXPECTED_PUBLISHER. Fails closed when no verifier is available.
void verify_installer_signature(const std::filesystem::path& file);

namespace test_hooks {
// The same check with a test CA file as the only trust anchor (POSIX). Code only: nothing the
// user can set at run time leads here.
void verify_installer_signature_with_ca(const std::filesystem::path& file,
                                        const std::filesystem::path& ca_file);
#ifdef _WIN32
// The Windows check with WinVerifyTrust's answer given instead of asked for: the answers a
// test system cannot produce (an untrusted or revoked signer) still reach the same decision.
void verify_installer_signature_with_trust_status(const std::filesystem::path& file, long status);
#endif
}  // namespace test_hooks

}  // namespace update_client
