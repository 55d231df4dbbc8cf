// Profile transfer: one export and one import against one bare PBKDF2 derivation, the cost
// both of them are meant to be dominated by.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "bench/timing.hpp"
#include "common/fs.hpp"
#include "dpapi/dpapi.hpp"
#include "profile_transfer/profile_transfer.hpp"

namespace fs = std::filesystem;
namespace pt = profile_transfer;

namespace {

using bench::median_millis;
using bench::ROUNDS;

}  // namespace

int main() {
    std::string tmpl = (fs::temp_directory_path() / "tavolin-transfer-bench-XXXXXX").string();
    // mkdtemp writes the final name into the string's own buffer, so tmpl must not be const, and
    // root can be taken from it only afterwards.
    if (::mkdtemp(tmpl.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path root = tmpl;
    // A key folder of its own, so the benchmark never touches the user's key.
    ::setenv("XDG_DATA_HOME", (root / "xdg").c_str(), 1);
    const fs::path profile = root / "Bench";
    fs::create_directories(profile);
    tavolin::write_file_replace(profile / "config.json",
                                "{\r\n  \"imap_server\": \"mail.example.org\",\r\n  \"username\": \"anna@example.org\"\r\n}");
    // Has to come after the setenv above, so that the key folder is already redirected when
    // protect runs.
    tavolin::write_file_replace(profile / "cred.bin", dpapi::protect("Pässwort"));
    const std::string passphrase = "Grüße – geheim";

    unsigned char salt[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // 32 bytes is one SHA-256 output, so PBKDF2 runs its iterations once; a longer key would need
    // a second block and double the baseline.
    unsigned char key[32];
    const double bare = median_millis([&] {
        PKCS5_PBKDF2_HMAC(passphrase.data(), static_cast<int>(passphrase.size()), salt, sizeof salt,
                          pt::PBKDF2_ITERATIONS, EVP_sha256(), sizeof key, key);
    });
    std::string file;
    // Keeps the exported data because the import below needs it as input; export must therefore
    // run first.
    const double exp = median_millis([&] { file = pt::export_profile(profile, passphrase); });
    const double imp = median_millis([&] { pt::import_profile_data(file, passphrase); });

    std::printf("Profilübertragung (%d PBKDF2-Iterationen, Median aus %d Läufen)\n", pt::PBKDF2_ITERATIONS, ROUNDS);
    std::printf("  PBKDF2 allein      %8.1f ms\n", bare);
    // The ratio sets the call against one bare derivation: 210 ms over 200 ms prints x1.050, which
    // leaves 5 percent for everything else.
    std::printf("  export_profile     %8.1f ms  (x%.3f)\n", exp, exp / bare);
    std::printf("  import_profile_data %7.1f ms  (x%.3f)\n", imp, imp / bare);

    std::error_code ec;
    // With the error code overload, a failed cleanup neither throws nor changes the exit code.
    fs::remove_all(root, ec);
    return 0;
}
