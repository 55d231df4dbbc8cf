// What the program writes about a user's mail stays that user's: on POSIX the profile and
// archive folders are 0700 and every file in them 0600, even under a permissive umask, and a
// secret replaced over an old world-readable file becomes private too.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>

#include "common/fs.hpp"
#include "engine/engine.hpp"
#include "tests/support/dovecot.hpp"
#include "tests/support/tempdir.hpp"

namespace fs = std::filesystem;

namespace {

// Permission bits including set-id and sticky, of the entry itself, since lstat does not follow a
// symbolic link. On failure it gives 0xFFFF, which no masked mode can equal and which also fails
// the "& 077" check, so a missing file never passes as private.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return 0xFFFF;
    return st.st_mode & 07777;
}

class PrivateFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The mask belongs to the whole process and is inherited by children, so it covers both
        // tavolin-cli and engine::run called here. The old value is kept for TearDown.
        old_umask_ = ::umask(022);
        ::setenv("XDG_DATA_HOME", (tmp_.path() / "data").c_str(), 1);
    }
    void TearDown() override {
        ::umask(old_umask_);
        ::unsetenv("XDG_DATA_HOME");
    }
    // Goes through a shell, so callers put paths in single quotes and the paths themselves must
    // hold none. Gives the exit code, or -1 when the shell did not exit normally.
    int cli(const std::string& args, const std::string& input) {
        const fs::path in = tmp_.path() / ".in";
        std::ofstream(in, std::ios::binary) << input;
        const std::string cmd = std::string(TAVOLIN_CLI_BIN) + " " + args + " <'" + in.string() + "' >/dev/null 2>&1";
        const int rc = std::system(cmd.c_str());
        return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    }
    tavolin_test::TempDir tmp_;
    mode_t old_umask_ = 0;
};

}  // namespace

TEST_F(PrivateFilesTest, SetPasswordExportAndImport) {
    const fs::path profile = tmp_.path() / "Profiles" / "Büro";
    fs::create_directories(profile);
    engine::write_config_json(profile, {{"imap_server", "mail.example.org"}, {"username", "anna"}});
    // Files an older version left readable for everyone.
    std::ofstream(profile / "cred.bin") << "alt";
    // The mode given when a file is opened applies only if the file is created, so overwriting
    // this one would keep 0644 unless the program deals with that itself.
    fs::permissions(profile / "cred.bin", fs::perms(0644));
    const fs::path file = tmp_.path() / "büro.tavolin-profil";
    std::ofstream(file) << "alt";
    fs::permissions(file, fs::perms(0644));

    ASSERT_EQ(cli("set-password '" + profile.string() + "'", "geheim\n"), 0);
    EXPECT_EQ(mode_of(profile / "cred.bin"), 0600u);
    // Export reads the file password twice, the second time as confirmation, while the import
    // below reads it once.
    ASSERT_EQ(cli("export '" + profile.string() + "' '" + file.string() + "'", "pass wort\npass wort\n"), 0);
    EXPECT_EQ(mode_of(file), 0600u);

    const fs::path imported = tmp_.path() / "Profiles" / "Neu";
    ASSERT_EQ(cli("import '" + file.string() + "' '" + imported.string() + "'", "pass wort\n"), 0);
    EXPECT_EQ(mode_of(imported), 0700u);
    // The import folder did not exist, so the folder and both files take their modes from the
    // import alone.
    for (const char* name : {"config.json", "cred.bin"}) EXPECT_EQ(mode_of(imported / name), 0600u) << name;
}

TEST_F(PrivateFilesTest, ARunWritesPrivateFolderAndFiles) {
    tavolin_test::Dovecot server;
    server.add_user("anna", "pw");
    server.append("anna", "INBOX",
                  "From: Eva <eva@example.org>\r\nSubject: Angebot\r\nDate: Tue, 2 Jan 2024 08:00:00 +0000\r\n\r\nHallo\r\n",
                  "01-Jan-2020 10:00:00 +0000");
    const fs::path profile = tmp_.path() / "anna";
    const fs::path archive = tmp_.path() / "neu" / "Archiv";  // created by the run
    tavolin_test::make_profile(profile, server, "anna", "pw", {{"target_dir", archive.string()}});

    // Runs inside the test process, so the umask of 022 set in SetUp applies directly.
    engine::run(profile);

    // The parent folder is checked too, since creating a path in one go could leave the levels
    // above the last one open to others.
    EXPECT_EQ(mode_of(tmp_.path() / "neu"), 0700u);
    EXPECT_EQ(mode_of(archive), 0700u);
    EXPECT_EQ(mode_of(archive / "Eva"), 0700u);
    // The folder comes from the sender's name and the file name from the Date header and subject,
    // not from the 2020 arrival date given to the server.
    EXPECT_EQ(mode_of(archive / "Eva" / "2024-01-02_Angebot.eml"), 0600u);
    for (const char* name : {"activity.log", "integrity.log", "archive_index.sqlite3"})
        EXPECT_EQ(mode_of(profile / name), 0600u) << name;
    // SQLite can leave companion files beside the database, and which ones exist varies. Hence the
    // search by prefix, and the check only that group and others have no rights.
    for (const auto& e : fs::directory_iterator(profile)) {
        if (e.path().filename().string().starts_with("archive_index.sqlite3")) {
            EXPECT_EQ(mode_of(e.path()) & 077, 0u) << e.path();
        }
    }
}
