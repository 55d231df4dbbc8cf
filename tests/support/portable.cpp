#include "tests/support/portable.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace tavolin_test {

void make_file_link(const std::filesystem::path& target, const std::filesystem::path& link) {
#ifdef _WIN32
    if (!CreateSymbolicLinkW(link.c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE))
        throw std::runtime_error("cannot make a link (Windows error " + std::to_string(GetLastError()) + ")");
#else
    std::filesystem::create_symlink(target, link);
#endif
}

bool under_wine() {
#ifdef _WIN32
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
    return false;
#endif
}

}  // namespace tavolin_test
