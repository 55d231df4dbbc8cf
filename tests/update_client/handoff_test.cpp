// The hand-off command lines, and a real detached start of a stand-in installer.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <sys/stat.h>

#include "common/error.hpp"
#include "tests/support/tempdir.hpp"
#include "update_client/handoff.hpp"

namespace uc = update_client;
namespace fs = std::filesystem;

TEST(Handoff, WindowsCommandLine) {
    EXPECT_EQ(uc::windows_handoff_command_line("C:\\Users\\Jörg Weiß\\AppData\\Local\\Temp\\Tavolin_Setup.exe"),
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
    for (int i = 0; i < 200 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(fs::exists(out));
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));

    std::ifstream in(out);
    std::stringstream ss;
    ss << in.rdbuf();
    std::vector<std::string> lines;
    for (std::string l; std::getline(ss, l);) lines.push_back(l);
    ASSERT_EQ(lines.size(), 5u) << ss.str();
    EXPECT_EQ(lines[0], "/VERYSILENT");
    EXPECT_EQ(lines[1], "/SUPPRESSMSGBOXES");
    EXPECT_EQ(lines[2], "/NORESTART");
    EXPECT_EQ(lines[3], "/SP-");
    // Only standard input, output and error (and ls's own directory handle) are open.
    EXPECT_LE(std::stoi(lines[4]), 4);
    EXPECT_FALSE(fs::exists(fs::current_path() / "injected"));
    EXPECT_FALSE(fs::exists(folder / "injected"));
}
