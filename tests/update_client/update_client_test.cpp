// Version comparison, the version file check and the installer download, against a real
// HTTPS server on 127.0.0.1 that the test CA vouches for.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/error.hpp"
#include "common/fs.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/tempdir.hpp"
#include "tests/support/test_ca.hpp"
#include "update_client/update_client.hpp"

namespace uc = update_client;
using tavolin_test::HttpResponse;
using tavolin_test::HttpsServer;

namespace {

// Binary mode keeps Windows from translating line ends in the downloaded bytes. A file that cannot
// be opened reads as an empty string, so an expected empty result would need its own existence
// check.
std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Points the client at the local server for one test and restores the environment after.
class UpdateServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test gets a new server, so its routes and its list of requests start empty. It has
        // to exist before the two variables can be filled from it.
        server = std::make_unique<HttpsServer>();
        tavolin_test::set_env(uc::UPDATE_URL_ENV, server->base_url());
        tavolin_test::set_env(uc::UPDATE_CA_FILE_ENV, tavolin::u8string(server->ca_file()));
    }
    void TearDown() override {
        tavolin_test::unset_env(uc::UPDATE_URL_ENV);
        tavolin_test::unset_env(uc::UPDATE_CA_FILE_ENV);
        server.reset();
    }
    // Setting the route again replaces the previous answer, which lets the loops below run many
    // cases on one server.
    void serve_version_file(const std::string& body) {
        HttpResponse r;
        r.body = body;
        server->set(uc::VERSION_FILE_PATH, r);
    }
    std::unique_ptr<HttpsServer> server;
};

}  // namespace

// The text is cut at the dots, and a piece that is not a number as a whole counts as 0: "1.21b"
// gives {1, 0}, not {1, 21}. Spaces around the version do no harm, and even an empty text yields
// one piece.
TEST(VersionCompare, ParsesPiecesAndCountsNonNumbersAsZero) {
    EXPECT_EQ(uc::_parse_version(" 1.20.1 "), (std::vector<long long>{1, 20, 1}));
    EXPECT_EQ(uc::_parse_version("1.21b"), (std::vector<long long>{1, 0}));
    EXPECT_EQ(uc::_parse_version("2.0-beta"), (std::vector<long long>{2, 0}));
    EXPECT_EQ(uc::_parse_version(""), (std::vector<long long>{0}));
    EXPECT_EQ(uc::_parse_version("1..3"), (std::vector<long long>{1, 0, 3}));
}

// The lists of pieces are compared number by number, so 1.3 is older than 1.20 because 3 < 20.
// When all shared pieces are equal the longer list wins, which makes 1.20.0 newer than 1.20.
// "1.21b" counts as {1, 0} and is therefore older than {1, 20}, while "1.01" and "1.1" are equal.
TEST(VersionCompare, IsNewer) {
    struct Case {
        const char* candidate;
        const char* current;
        bool newer;
    };
    const Case cases[] = {
        {"1.20.1", "1.20", true},  {"1.3", "1.20", false},     {"1.20.0", "1.20", true},
        {"1.20", "1.20.0", false}, {"1.21b", "1.20", false},   {"2.0-beta", "1.20", true},
        {"1.20", "1.20", false},   {" 1.21 ", "1.20", true},   {"1.01", "1.1", false},
        {"10.0", "9.99", true},    {"", "1.20", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(uc::is_newer(c.candidate, c.current), c.newer) << c.candidate << " vs " << c.current;
}

TEST(UpdateUrls, FixedSettingsAndOverride) {
    EXPECT_EQ(uc::VERSION_URL, "https://updates.korvandt.de/Software/Tavolin/version.json");
    EXPECT_EQ(uc::DEFAULT_INSTALLER_URL, "https://updates.korvandt.de/Software/Tavolin/Tavolin_Setup.exe");
    // A value set outside the test process would otherwise replace the fixed address.
    tavolin_test::unset_env(uc::UPDATE_URL_ENV);
    EXPECT_EQ(uc::version_url(), uc::VERSION_URL);
    // The override supplies scheme, host and port, and the path is kept. Its trailing slash must
    // not lead to a double one in the result.
    tavolin_test::set_env(uc::UPDATE_URL_ENV, "https://127.0.0.1:4443/");
    EXPECT_EQ(uc::version_url(), "https://127.0.0.1:4443/Software/Tavolin/version.json");
    EXPECT_EQ(uc::default_installer_url(), "https://127.0.0.1:4443/Software/Tavolin/Tavolin_Setup.exe");
    tavolin_test::unset_env(uc::UPDATE_URL_ENV);
}

TEST_F(UpdateServerTest, VersionFileAnswers) {
    struct Case {
        const char* name;
        std::string body;
        std::optional<uc::UpdateInfo> expected;  // nullopt: no update
    };
    // Read while the override is active, so this is the local server's address; it is what an
    // answer with a missing or empty url falls back to.
    const std::string def = uc::default_installer_url();
    const std::vector<Case> cases = {
        {"same version", R"({"version": "1.20"})", std::nullopt},
        {"older", R"({"version": "1.3"})", std::nullopt},
        {"missing", R"({"notes": "x"})", std::nullopt},
        {"blank", R"({"version": "   "})", std::nullopt},
        {"null", R"({"version": null})", std::nullopt},
        {"newer, all fields", R"({"version": " 1.21 ", "notes": "Neu: Suche", "url": "https://example.invalid/s.exe", "x": 1})",
         uc::UpdateInfo{"1.21", "https://example.invalid/s.exe", "Neu: Suche"}},
        {"newer, no url", R"({"version": "1.20.1"})", uc::UpdateInfo{"1.20.1", def, ""}},
        {"newer, empty url", R"({"version": "2.0", "url": ""})", uc::UpdateInfo{"2.0", def, ""}},
        {"umlauts", "{\"version\": \"1.30\", \"notes\": \"Gr\xc3\xb6\xc3\x9f" "ere \xc3\x84nderungen\"}",
         uc::UpdateInfo{"1.30", def, "Gr\xc3\xb6\xc3\x9f" "ere \xc3\x84nderungen"}},
    };
    for (const auto& c : cases) {
        serve_version_file(c.body);
        EXPECT_EQ(uc::check_for_update("1.20"), c.expected) << c.name;
    }
    // One request per case shows that no answer was reused from an earlier check and that none was
    // fetched twice, even where the result was no update.
    const auto reqs = server->requests();
    ASSERT_EQ(reqs.size(), cases.size());
    for (const auto& r : reqs) {
        EXPECT_EQ(r.method, "GET");
        EXPECT_EQ(r.path, "/Software/Tavolin/version.json");
        EXPECT_EQ(r.header("Cache-Control"), "no-cache");
    }
}

// Wine's Schannel reports an answer that ends with the connection as a receive error.
bool close_delimited_unsupported() { return tavolin_test::under_wine(); }

TEST_F(UpdateServerTest, VersionFileWithoutContentLength) {
    if (close_delimited_unsupported()) GTEST_SKIP() << "Wine's Schannel: an answer ending with the connection";
    HttpResponse r;
    r.body = R"({"version": "1.25"})";
    // Without a length the end of the connection marks the end of the body, and the client has to
    // take that as a complete answer.
    r.send_content_length = false;
    server->set(uc::VERSION_FILE_PATH, r);
    const auto info = uc::check_for_update("1.20");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->version, "1.25");
}

TEST_F(UpdateServerTest, BrokenAnswersAreUnavailable) {
    struct Case {
        const char* name;
        int status;
        std::string body;
    };
    // Where a version can be read it is above 1.20, so a lenient client would show up by making an
    // offer. The 500 case carries a valid body to prove that the status decides. 1e400 is correct
    // JSON but beyond a double's limit of about 1.8e308, and it sits in a field that is otherwise
    // ignored. The large notes are 2 << 20 = 2097152 letters long.
    const Case cases[] = {
        {"not json", 200, "<html>Wartung</html>"},
        {"truncated json", 200, R"({"version": "1.)"},
        {"array", 200, R"(["1.21"])"},
        {"text value", 200, R"("1.21")"},
        {"invalid utf-8", 200, "{\"version\": \"1.21\", \"notes\": \"\xff\xfe\"}"},
        {"server error", 500, R"({"version": "9.0"})"},
        // crashed the update check (stack overflow) before
        {"deeply nested", 200, R"({"version": "9.0", "x": )" + std::string(200000, '[')},
        {"number beyond double", 200, R"({"version": "9.0", "x": 1e400})"},
        {"larger than a version file", 200, R"({"version": "9.0", "notes": ")" + std::string(2u << 20, 'x') + "\"}"},
    };
    for (const auto& c : cases) {
        HttpResponse r;
        r.status = c.status;
        r.reason = c.status == 200 ? "OK" : "Internal Server Error";
        r.body = c.body;
        server->set(uc::VERSION_FILE_PATH, r);
        try {
            uc::check_for_update("1.20");
            // ADD_FAILURE, unlike FAIL, does not leave the test, so the remaining cases still run.
            // An exception of another type would escape the loop and end it.
            ADD_FAILURE() << c.name;
        } catch (const uc::UpdateCheckUnavailable& e) {
            // German text only: none of the JSON library's messages
            EXPECT_EQ(std::string(e.what()).find("parse"), std::string::npos) << c.name << ": " << e.what();
        }
    }
}

TEST_F(UpdateServerTest, NotFoundCarriesTheStatus) {
    // No route set: the server answers 404.
    try {
        uc::check_for_update("1.20");
        FAIL() << "no error";
    } catch (const uc::UpdateCheckUnavailable& e) {
        EXPECT_NE(std::string(e.what()).find("404"), std::string::npos) << e.what();
    }
}

TEST_F(UpdateServerTest, UntrustedCertificateIsUnavailable) {
    // Without the test CA the server's certificate is not trusted: verification is always on.
    serve_version_file(R"({"version": "9.0"})");
    // A CA setting that does not name the server's issuer.
    tavolin_test::set_env(uc::UPDATE_CA_FILE_ENV, tavolin::u8string(tavolin_test::test_pki().untrusted.cert));
    // The served file is valid and newer than 1.20, so the certificate is what is left to cause
    // the error.
    EXPECT_THROW(uc::check_for_update("1.20"), uc::UpdateCheckUnavailable);
    tavolin_test::unset_env(uc::UPDATE_CA_FILE_ENV);
    // Wine's Schannel accepts any chain when the system store is to decide; Windows does not.
    if (tavolin_test::under_wine()) GTEST_SKIP() << "the system store's check needs Windows itself";
    EXPECT_THROW(uc::check_for_update("1.20"), uc::UpdateCheckUnavailable);
}

TEST(UpdateCheck, NoServerIsUnavailable) {
    tavolin_test::set_env(uc::UPDATE_URL_ENV, "https://127.0.0.1:1");  // nothing listens there
    EXPECT_THROW(uc::check_for_update("1.20"), uc::UpdateCheckUnavailable);
    // There is no fixture here to restore the environment. EXPECT_THROW does not leave the test
    // when it fails, so this line is still reached.
    tavolin_test::unset_env(uc::UPDATE_URL_ENV);
}

TEST_F(UpdateServerTest, PlainHttpIsRefusedEvenWhenAServerAnswers) {
    // A listening plain-HTTP server with a valid version file and installer: the client never
    // sends it a request, neither directly nor after a redirect from the HTTPS server.
    HttpsServer plain(HttpsServer::Mode::plain);
    HttpResponse version;
    version.body = R"({"version": "9.0"})";
    plain.set(uc::VERSION_FILE_PATH, version);
    HttpResponse exe;
    exe.body = "MZ";
    plain.set("/setup.exe", exe);
    tavolin_test::TempDir tmp;

    // First the direct way: the configured address and the installer's address are plain HTTP
    // themselves.
    tavolin_test::set_env(uc::UPDATE_URL_ENV, plain.base_url());
    EXPECT_THROW(uc::check_for_update("1.20"), uc::UpdateCheckUnavailable);
    EXPECT_THROW(uc::download_installer(plain.base_url() + "/setup.exe", tmp.path() / "a.exe"), tavolin::Error);

    // Now both requests start at the HTTPS server, and only the Location header leads to plain
    // HTTP. The two downloads use different file names so that each can be checked for leftovers.
    tavolin_test::set_env(uc::UPDATE_URL_ENV, server->base_url());
    HttpResponse to_plain;
    to_plain.status = 302;
    to_plain.reason = "Found";
    to_plain.headers = {{"Location", plain.base_url() + "/setup.exe"}};
    server->set("/redirect.exe", to_plain);
    to_plain.headers = {{"Location", plain.base_url() + uc::VERSION_FILE_PATH}};
    server->set(uc::VERSION_FILE_PATH, to_plain);
    EXPECT_THROW(uc::check_for_update("1.20"), uc::UpdateCheckUnavailable);
    EXPECT_THROW(uc::download_installer(server->base_url() + "/redirect.exe", tmp.path() / "b.exe"), tavolin::Error);

    // The errors alone could also have come after a request had gone out; the empty list shows
    // that the client stopped before sending one.
    EXPECT_TRUE(plain.requests().empty());
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / "a.exe"));
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / "b.exe"));
}

TEST_F(UpdateServerTest, DownloadLargerThanTheCapIsRefused) {
    tavolin_test::TempDir tmp;
    // With a Content-Length the size is known before the body arrives; without one the excess
    // shows only while reading. Both ways must give the same message and leave no file.
    for (bool with_length : {true, false}) {
        if (!with_length && close_delimited_unsupported()) continue;
        HttpResponse r;
        r.body = std::string(200000, 'x');
        r.send_content_length = with_length;
        server->set("/gross.exe", r);
        const auto dest = tmp.path() / (with_length ? "mit.exe" : "ohne.exe");
        try {
            // The empty braces stand for no progress callback, and the last argument is the cap:
            // 100000 bytes against a body of 200000.
            uc::download_installer(server->base_url() + "/gross.exe", dest, {}, 100000);
            ADD_FAILURE() << "no error, with Content-Length: " << with_length;
        } catch (const tavolin::ValueError& e) {
            EXPECT_STREQ(e.what(), "Das Installationsprogramm ist größer als erlaubt (höchstens 100000 Bytes).");
        }
        // The next download goes to the same path, and an existing file is refused, so a leftover
        // part would break that step too.
        EXPECT_FALSE(std::filesystem::exists(dest)) << "with Content-Length: " << with_length;
        // Exactly the cap is fine.
        uc::download_installer(server->base_url() + "/gross.exe", dest, {}, 200000);
        EXPECT_EQ(std::filesystem::file_size(dest), 200000u);
    }
    // 1024 * 1024 * 1024 bytes, that is 1 GiB, applies when a caller gives no cap of its own.
    EXPECT_EQ(uc::MAX_INSTALLER_BYTES, 1073741824u);
}

TEST_F(UpdateServerTest, DownloadWritesChunksAndReportsProgress) {
    tavolin_test::TempDir tmp;
    std::string body(200000, '\0');
    // 131 is odd, so each run of 256 bytes holds every byte value once, zero and both line end
    // characters included. Handling the data as text anywhere on the way would change it.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 131) & 0xff);

    for (bool with_length : {true, false}) {
        if (!with_length && close_delimited_unsupported()) continue;
        HttpResponse r;
        r.body = body;
        r.send_content_length = with_length;
        server->set("/Software/Tavolin/Tavolin_Setup.exe", r);
        const auto dest = tmp.path() / (with_length ? "mit.exe" : "ohne.exe");
        std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
        uc::download_installer(uc::default_installer_url(), dest,
                               [&](std::uint64_t read, std::uint64_t total) { calls.emplace_back(read, total); });
        EXPECT_EQ(slurp(dest), body);
        // A total of 0 tells the callback that the size is unknown, so a caller must not divide by
        // it.
        const std::uint64_t total = with_length ? body.size() : 0;
        // Progress comes after each full 65536 bytes, however the network splits the data, and
        // once more for the rest: 3 * 65536 = 196608, and 200000 - 196608 = 3392 bytes remain. The
        // read count is cumulative.
        const std::vector<std::pair<std::uint64_t, std::uint64_t>> expected = {
            {65536, total}, {131072, total}, {196608, total}, {200000, total}};
        EXPECT_EQ(calls, expected) << "with Content-Length: " << with_length;
    }
}

TEST_F(UpdateServerTest, DownloadWithoutCallbackAndEmptyBody) {
    tavolin_test::TempDir tmp;
    HttpResponse r;
    // The response keeps its default empty body, so nothing is ever written, yet the file has to
    // be created.
    server->set("/empty.exe", r);
    const auto dest = tmp.path() / "e.exe";
    uc::download_installer(server->base_url() + "/empty.exe", dest);
    // ASSERT stops here when the file is missing, because file_size would throw on it.
    ASSERT_TRUE(std::filesystem::exists(dest));
    EXPECT_EQ(std::filesystem::file_size(dest), 0u);
}

TEST_F(UpdateServerTest, DownloadFailures) {
    tavolin_test::TempDir tmp;
    // The failing downloads share this path, so each also relies on the one before it having left
    // nothing behind.
    const auto dest = tmp.path() / "Tavolin_Setup.exe";

    // 404: an error naming the status, and no file is created.
    EXPECT_THROW(uc::download_installer(server->base_url() + "/missing.exe", dest), uc::HTTPError);
    EXPECT_FALSE(std::filesystem::exists(dest));

    // An unreadable Content-Length is a failure, not a silent total of 0.
    HttpResponse bad;
    bad.body = "MZ";
    // The server's own header is switched off so that the handwritten one is the only length in
    // the answer.
    bad.send_content_length = false;
    bad.headers = {{"Content-Length", "zwei"}};
    server->set("/bad.exe", bad);
    EXPECT_THROW(uc::download_installer(server->base_url() + "/bad.exe", dest), tavolin::Error);

    // A destination that cannot be written.
    HttpResponse ok;
    ok.body = "MZ";
    server->set("/ok.exe", ok);
    // The folder "kein" does not exist, and the download does not create it for the caller.
    EXPECT_THROW(uc::download_installer(server->base_url() + "/ok.exe", tmp.path() / "kein" / "ordner.exe"),
                 tavolin::FileNotFoundError);

    // Only https addresses are fetched.
    EXPECT_ANY_THROW(uc::download_installer("file:///etc/passwd", dest));
    // This covers the unreadable length as well as the refused address, since both were given the
    // same destination.
    EXPECT_FALSE(std::filesystem::exists(dest));

    // Something planted under the name, a file or a link, is never written through or replaced.
    std::ofstream(tmp.path() / "geplant.exe") << "fremd";
    EXPECT_THROW(uc::download_installer(server->base_url() + "/ok.exe", tmp.path() / "geplant.exe"),
                 tavolin::FileExistsError);
    EXPECT_EQ(slurp(tmp.path() / "geplant.exe"), "fremd");
    // Returning here ends the whole test, so checks that should also run under Wine belong above
    // this line.
    if (tavolin_test::under_wine()) return;  // Wine's CreateSymbolicLinkW is a stub that makes nothing
    // The link's target does not exist. Opening the link for writing in the ordinary way would
    // create "ziel", which is why its absence is checked after the error.
    tavolin_test::make_file_link(tmp.path() / "ziel", tmp.path() / "link.exe");
    EXPECT_THROW(uc::download_installer(server->base_url() + "/ok.exe", tmp.path() / "link.exe"), tavolin::OSError);
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / "ziel"));
}

TEST(InstallerPath, AFreshPrivateFolderForEveryDownload) {
    // The fixed name in the shared temporary folder that another user could have prepared.
    const auto shared = std::filesystem::temp_directory_path() / "Tavolin_Setup.exe";
    // Each call creates a new folder on disk and returns a path inside it, so two calls without a
    // download in between must already differ in their parent.
    const auto a = uc::make_installer_download_path();
    const auto b = uc::make_installer_download_path();
    EXPECT_NE(a, shared);
    EXPECT_NE(a.parent_path(), b.parent_path());
    for (const auto& p : {a, b}) {
        EXPECT_EQ(p.filename(), "Tavolin_Setup.exe");
        // (The temporary folder may end in a separator.)
        EXPECT_EQ(p.parent_path().parent_path(), (std::filesystem::temp_directory_path() / "x").parent_path());
        EXPECT_TRUE(p.parent_path().filename().string().starts_with("tavolin_update_"));
#ifdef _WIN32
        // symlink_status looks at the entry itself, so a link that leads to a folder does not pass
        // as one.
        EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::symlink_status(p.parent_path())));
#else
        struct stat st {};
        // lstat does not follow links either. ASSERT is used because the fields of st mean nothing
        // when the call fails.
        ASSERT_EQ(::lstat(p.parent_path().c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        // The mask removes the file type bits. Mode 0700 with this user as owner means that other
        // ordinary users can neither list the folder nor place a file in it.
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_EQ(st.st_uid, ::geteuid());
#endif
        // Only the folder is prepared, not the file: download_installer refuses a destination that
        // already exists.
        EXPECT_FALSE(std::filesystem::exists(p));
        // The folder stays until someone deletes it, so the test removes each one it asked for.
        std::filesystem::remove_all(p.parent_path());
    }
}
