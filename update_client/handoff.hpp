#pragma once
// Hand-off to the downloaded installer: a short pause so the program can end and free its
// executable, then the installer with its silent-install switches.
#include <filesystem>
#include <string>
#include <vector>

namespace update_client {

inline constexpr const char* INSTALLER_SWITCHES = "/VERYSILENT /SUPPRESSMSGBOXES /NORESTART /SP-";

// The Windows command line: cmd /c ping -n 3 127.0.0.1 >nul & "<installer>" <switches>
std::wstring windows_handoff_command_line(const std::filesystem::path& installer);

// The POSIX argument vector: /bin/sh -c '<pause; "$0" switches>' <installer>. The path is an
// argument of its own and never part of the script.
std::vector<std::string> posix_handoff_command(const std::filesystem::path& installer);

// Starts the command for this platform detached (own session, no inherited handles or
// descriptors) and returns without waiting. Throws tavolin::OSError when it cannot start.
void start_installer_handoff(const std::filesystem::path& installer);

}  // namespace update_client
