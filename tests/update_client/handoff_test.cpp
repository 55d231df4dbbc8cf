// The hand-off command lines, and a real detached start of a stand-in installer.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

#include "common/error.hpp"
#include "common/fs.hpp"
#include "tests/support/tempdir.hpp"
#include "update_client/handoff.hpp"

namespace uc = update_client;
namespace fs = std::filesystem;

TEST(Handoff, WindowsCommandLine) {
    EXPECT_EQ(uc::windows_handoff_command_line(
                  tavolin::u8path("C:\\Users\\Jörg Weiß\\AppData\\Local\\Temp\\Tavolin_Setup.exe")),
              L"cmd /c ping -n 3 127.0.0.1 >nul & \"C:\\Users\\J\u00f6rg Wei\u00df\\AppData\\Local\\Temp\\Tavolin_Setup.exe\" "
              L"/VERYSILENT /SUPPRESSMSGBOXES /NORESTART /SP-");
    // Characters cmd would act on inside the quotes are refused, not pasted in.
    EXPECT_THROW(uc::windows_handoff_command_line("C:\\Temp\\a\" & calc & \".exe"), tavolin::ValueError);
    EXPECT_THROW(uc::windows_handoff_command_line("C:\\Temp\\%COMSPEC%\\Tavolin_Setup.exe"), tavolin::ValueError);
}

TEST(Handoff, PosixCommandKeepsThePathOutOfTheScript) {
    const std::vector<std::string> expected = {"/bin/sh", "-c",
                                               "sleep 2; \"$0\" /VERYSILENT /SUPPRESSMSGBOXES /NORESTART /SP-",
                                               "/tmp/a b/$(touch x)/Tavolin_Setup.exe"};
    EXPECT_EQ(uc::posix_handoff_command("/tmp/a b/$(touch x)/Tavolin_Setup.exe"), expected);
}

namespace {

// Under Wine the file can be seen before the child has closed the handle its rename used, and
// an open without delete sharing fails until then: the read is tried again for a while.
std::vector<std::string> read_lines(const fs::path& p) {
    std::vector<std::string> lines;
    for (int i = 0; i < 100; ++i) {
        std::ifstream in(p);
        if (in.is_open()) {
            for (std::string l; std::getline(in, l);) lines.push_back(l);
            return lines;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return lines;
}

bool wait_for(const fs::path& p) {
    for (int i = 0; i < 400 && !fs::exists(p); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return fs::exists(p);
}

}  // namespace

#ifdef _WIN32
TEST(Handoff, StartsTheInstallerDetachedWithItsSwitches) {
    tavolin_test::TempDir tmp;
    // Characters cmd acts on outside quotes, and text that is no code page's.
    const fs::path folder = tmp.path() / fs::path(L"J\u00f6rg & Co (Temp) ^x \u20ac");
    fs::create_directories(folder);
    const fs::path installer = folder / "Tavolin_Setup.exe";
    fs::copy_file(TAVOLIN_HANDOFF_STANDIN, installer);
    const fs::path out = folder / "Tavolin_Setup.exe.txt";

    SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
    HANDLE probe = CreateFileW((tmp.path() / "handoff_probe.txt").c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(probe, INVALID_HANDLE_VALUE);
    SetEnvironmentVariableW(L"TAVOLIN_HANDOFF_PROBE",
                            std::to_wstring(reinterpret_cast<std::uintptr_t>(probe)).c_str());

    uc::start_installer_handoff(installer);
    // It returns at once; the installer runs after the pause.
    EXPECT_FALSE(fs::exists(out));
    ASSERT_TRUE(wait_for(out));
    SetEnvironmentVariableW(L"TAVOLIN_HANDOFF_PROBE", nullptr);
    CloseHandle(probe);

    const std::vector<std::string> expected = {
        "program " + tavolin::u8string(fs::absolute(installer).make_preferred()),
        "arg /VERYSILENT", "arg /SUPPRESSMSGBOXES", "arg /NORESTART", "arg /SP-", "handle not inherited"};
    EXPECT_EQ(read_lines(out), expected);
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 2);
}
#else
TEST(Handoff, StartsTheInstallerDetachedWithItsSwitches) {
    tavolin_test::TempDir tmp;
    // A folder name a shell would expand if the path were pasted into the script.
    const fs::path folder = tmp.path() / "Temp $(touch injected) 'x'";
    fs::create_directories(folder);
    const fs::path installer = folder / "Tavolin_Setup.exe";
    const fs::path out = tmp.path() / "args.txt";
    {
        std::ofstream s(installer);
        s << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << out.string() << ".part'\n"
          << "ls /proc/self/fd | wc -l >> '" << out.string() << ".part'\n"
          << "mv '" << out.string() << ".part' '" << out.string() << "'\n";
    }
    ::chmod(installer.c_str(), 0755);

    const auto started = std::chrono::steady_clock::now();
    uc::start_installer_handoff(installer);
    // It returns at once; the installer runs after the pause.
    EXPECT_FALSE(fs::exists(out));
    ASSERT_TRUE(wait_for(out));
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));

    const std::vector<std::string> lines = read_lines(out);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "/VERYSILENT");
    EXPECT_EQ(lines[1], "/SUPPRESSMSGBOXES");
    EXPECT_EQ(lines[2], "/NORESTART");
    EXPECT_EQ(lines[3], "/SP-");
    // Only standard input, output and error (and ls's own directory handle) are open.
    EXPECT_LE(std::stoi(lines[4]), 4);
    EXPECT_FALSE(fs::exists(fs::current_path() / "injected"));
    EXPECT_FALSE(fs::exists(folder / "injected"));
}
#endif
