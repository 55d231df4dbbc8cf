#include "dpapi/dpapi.hpp"
#include "tests/support/portable.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Each test gets its own $XDG_DATA_HOME, standing for one user's data folder.
class DpapiTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = tavolin_test::make_unique_dir("tavolin-dpapi-");
        use_user("alice");
    }
    void TearDown() override {
        tavolin_test::unset_env("XDG_DATA_HOME");
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    void use_user(const std::string& name) {
        tavolin_test::set_env("XDG_DATA_HOME", (root_ / name).string());
    }
    fs::path key_file(const std::string& user) const { return root_ / user / "tavolin" / "dpapi" / "user.key"; }

    fs::path root_;
};

std::string failure_of(const std::string& blob) {
    try {
        dpapi::unprotect(blob);
    } catch (const tavolin::WindowsError& e) {
        EXPECT_EQ(e.kind(), "WindowsError");
        return e.what();
    }
    return "(kein Fehler)";
}

// How a refused blob is reported: the substitute's words, or the system's error.
#ifdef _WIN32
const std::string DECRYPT_FAILED = "[WinError ";
#else
const std::string DECRYPT_FAILED = "Entschlüsselung fehlgeschlagen: ";
#endif

TEST_F(DpapiTest, RoundTripKeepsBytes) {
    const std::vector<std::string> inputs = {
        "Grüße aus Köln – Passwort: äöüß€", "", std::string("\0\xff\x01 binär", 10), std::string(100000, 'x')};
    for (const auto& in : inputs) {
        const std::string blob = dpapi::protect(in);
#ifndef _WIN32
        EXPECT_NE(blob.find("TVDP"), std::string::npos);
#endif
        if (!in.empty()) {
            EXPECT_EQ(blob.find(in), std::string::npos) << "plain text visible in blob";
        }
        EXPECT_EQ(dpapi::unprotect(blob), in);
    }
}

TEST_F(DpapiTest, EachBlobIsFresh) {
    EXPECT_NE(dpapi::protect("geheim"), dpapi::protect("geheim"));
}

TEST_F(DpapiTest, DamagedBlobFails) {
    const std::string blob = dpapi::protect("Passwort");
    // One flipped bit in the magic, the version, the nonce, the cipher text and the tag.
    for (std::size_t pos : {std::size_t{0}, std::size_t{4}, std::size_t{5}, std::size_t{17}, std::size_t{18},
                            blob.size() - 1}) {
        std::string bad = blob;
        bad[pos] = static_cast<char>(bad[pos] ^ 0x01);
        EXPECT_EQ(failure_of(bad).rfind(DECRYPT_FAILED, 0), 0u) << "byte " << pos;
    }
    std::vector<std::string> damaged = {std::string(), std::string("TVDP"), blob.substr(0, blob.size() - 1),
                                        std::string("irgendein alter Inhalt von cred.bin")};
#ifndef _WIN32
    damaged.push_back(blob + "x");  // the system's blob format does not refuse bytes after its end (seen under Wine)
#endif
    for (const std::string& bad : damaged) EXPECT_EQ(failure_of(bad).rfind(DECRYPT_FAILED, 0), 0u) << bad.size();
}

// The key file and the per-user data folder belong to the POSIX substitute; on Windows the
// system keeps the key, per logged-in user.
#ifndef _WIN32
TEST_F(DpapiTest, KeyFileIsPrivate) {
    dpapi::protect("x");
    struct stat st {};
    ASSERT_EQ(stat(key_file("alice").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);
    ASSERT_EQ(stat(key_file("alice").parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(DpapiTest, AnotherUserCannotRead) {
    const std::string blob = dpapi::protect("Passwort von Alice");
    use_user("bob");
    // Bob without any key yet, then Bob with a key of his own.
    EXPECT_EQ(failure_of(blob).rfind("Entschlüsselung fehlgeschlagen: ", 0), 0u) << failure_of(blob);
    dpapi::protect("Bobs eigenes");
    EXPECT_EQ(failure_of(blob).rfind("Entschlüsselung fehlgeschlagen: ", 0), 0u) << failure_of(blob);
    use_user("alice");
    EXPECT_EQ(dpapi::unprotect(blob), "Passwort von Alice");
}

TEST_F(DpapiTest, DamagedKeyFileIsNeverReplaced) {
    const std::string blob = dpapi::protect("Passwort");
    fs::resize_file(key_file("alice"), 5);
    EXPECT_NE(failure_of(blob).find("beschädigt"), std::string::npos);
    EXPECT_THROW(dpapi::protect("neu"), tavolin::WindowsError);
    EXPECT_EQ(fs::file_size(key_file("alice")), 5u);
}

TEST_F(DpapiTest, ConcurrentFirstUseAgreesOnOneKey) {
    use_user("carol");
    constexpr int N = 16;
    std::vector<std::string> blobs(N);
    std::vector<std::thread> threads;
    for (int i = 0; i < N; ++i)
        threads.emplace_back([&blobs, i] { blobs[i] = dpapi::protect("Nummer " + std::to_string(i)); });
    for (auto& t : threads) t.join();
    for (int i = 0; i < N; ++i) EXPECT_EQ(dpapi::unprotect(blobs[i]), "Nummer " + std::to_string(i));
    // No temporary files left beside the key.
    int entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(key_file("carol").parent_path())) ++entries;
    EXPECT_EQ(entries, 1);
}
#endif

}  // namespace
