#include "tests/support/portable.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace tavolin_test {

bool under_wine() {
#ifdef _WIN32
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
    return false;
#endif
}

}  // namespace tavolin_test
