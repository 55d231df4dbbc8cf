#include "update_client/handoff.hpp"

#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace update_client {

namespace {

std::wstring wide_path(const std::filesystem::path& p) {
#ifdef _WIN32
    return p.wstring();
#else
    const std::u32string u = tavolin::to_u32(tavolin::u8string(p));
    return std::wstring(u.begin(), u.end());
#endif
}

}  // namespace

std::wstring windows_handoff_command_line(const std::filesystem::path& installer) {
    const std::wstring path = wide_path(installer);
    // A quote would end the quoted path early and "%NAME%" is expanded by cmd even inside
    // quotes; neither can be written safely into a cmd line, so such a path is refused.
    if (path.find(L'"') != std::wstring::npos || path.find(L'%') != std::wstring::npos)
        throw tavolin::ValueError("Der Pfad des Installationsprogramms enthält unzulässige Zeichen: " +
                                  tavolin::u8string(installer));
    std::wstring switches;
    for (const char* p = INSTALLER_SWITCHES; *p; ++p) switches.push_back(static_cast<wchar_t>(*p));
    // ping -n 3 waits about two seconds, so this program has ended before the installer runs.
    return L"cmd /c ping -n 3 127.0.0.1 >nul & \"" + path + L"\" " + switches;
}

std::vector<std::string> posix_handoff_command(const std::filesystem::path& installer) {
    return {"/bin/sh", "-c", std::string("sleep 2; \"$0\" ") + INSTALLER_SWITCHES, tavolin::u8string(installer)};
}

void start_installer_handoff(const std::filesystem::path& installer) {
#ifdef _WIN32
    std::wstring cmdline = windows_handoff_command_line(installer);
    // The interpreter by its full path, so no cmd.exe in the current folder is picked up.
    wchar_t sysdir[MAX_PATH];
    const UINT n = GetSystemDirectoryW(sysdir, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) throw tavolin::WindowsError("Systemordner nicht gefunden.");
    const std::wstring cmd_exe = std::wstring(sysdir, n) + L"\\cmd.exe";
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(cmd_exe.c_str(), cmdline.data(), nullptr, nullptr, FALSE,
                        CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &si, &pi))
        throw tavolin::WindowsError("Installationsprogramm konnte nicht gestartet werden (Fehler " +
                                    std::to_string(GetLastError()) + ").");
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
#else
    const std::vector<std::string> args = posix_handoff_command(installer);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    // Double fork: the installer's shell ends up in its own session, re-parented, with no
    // descriptor of ours. A close-on-exec pipe reports a failed exec.
    int err_pipe[2];
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) tavolin::throw_os_error(errno);
    const pid_t child = ::fork();
    if (child < 0) {
        const int e = errno;
        ::close(err_pipe[0]);
        ::close(err_pipe[1]);
        tavolin::throw_os_error(e);
    }
    if (child == 0) {
        ::setsid();
        const pid_t grandchild = ::fork();
        if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
        const int devnull = ::open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            ::dup2(devnull, 0);
            ::dup2(devnull, 1);
            ::dup2(devnull, 2);
        }
        ::dup2(err_pipe[1], 3);
        ::fcntl(3, F_SETFD, FD_CLOEXEC);
        ::closefrom(4);
        ::execv(argv[0], argv.data());
        const int e = errno;
        [[maybe_unused]] ssize_t w = ::write(3, &e, sizeof e);
        ::_exit(127);
    }
    ::close(err_pipe[1]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    int exec_errno = 0;
    ssize_t r;
    while ((r = ::read(err_pipe[0], &exec_errno, sizeof exec_errno)) < 0 && errno == EINTR) {
    }
    ::close(err_pipe[0]);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw tavolin::OSError("Installationsprogramm konnte nicht gestartet werden.");
    if (r == static_cast<ssize_t>(sizeof exec_errno))
        throw tavolin::OSError("Installationsprogramm konnte nicht gestartet werden: " +
                               tavolin::errno_text_de(exec_errno));
#endif
}

}  // namespace update_client
