/*
 * Gives tests three things that differ between Windows and other systems: file links, detection of
 * Wine, and a local port where nobody listens. Failures to make a link or find a port are thrown.
 * No state is shared except the one-time Winsock start.
 */
#include "tests/support/portable.hpp"

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace tavolin_test {

void make_file_link(const std::filesystem::path& target, const std::filesystem::path& link) {
#ifdef _WIN32
    // Windows takes the link first and the target second, the reverse of create_symlink().
    if (!CreateSymbolicLinkW(link.c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE))
        throw std::runtime_error("cannot make a link (Windows error " + std::to_string(GetLastError()) + ")");
#else
    std::filesystem::create_symlink(target, link);
#endif
}

bool under_wine() {
#ifdef _WIN32
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    // Wine's ntdll exports this function and the real one does not.
    return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
    return false;
#endif
}

int closed_port() {
#ifdef _WIN32
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!started) throw std::runtime_error("WSAStartup failed");
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) throw std::runtime_error("socket failed");
    int len = sizeof(sockaddr_in);
#else
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) throw std::runtime_error("socket failed");
    socklen_t len = sizeof(sockaddr_in);
#endif
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port, which getsockname() reads back. The socket never
    // listens, and it is closed before ok is tested, so the throw does not leak it.
    const bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0;
#ifdef _WIN32
    ::closesocket(s);
#else
    ::close(s);
#endif
    if (!ok) throw std::runtime_error("no free port");
    return ntohs(a.sin_port);
}

}  // namespace tavolin_test
