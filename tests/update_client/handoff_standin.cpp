// Stands in for Tavolin_Setup.exe in the hand-off test: writes what it was started with next
// to itself ("<program>.txt"), complete or not at all.
#include <windows.h>

#include <shellapi.h>

#include <cstdlib>
#include <string>

namespace {

std::string utf8(const std::wstring& w) {
    if (w.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
    return s;
}

}  // namespace

int main() {
    wchar_t self[MAX_PATH];
    const DWORD len = GetModuleFileNameW(nullptr, self, MAX_PATH);
    if (len == 0 || len >= MAX_PATH) return 2;
    std::string out = "program " + utf8(self) + "\n";
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    for (int i = 1; argv && i < argc; ++i) out += "arg " + utf8(argv[i]) + "\n";
    if (argv) LocalFree(argv);
    // The test names an inheritable handle of a probe file; the hand-off must not pass it on.
    // The same number may be one of this program's own handles, so the file's name decides.
    wchar_t probe[32] = {0};
    if (GetEnvironmentVariableW(L"TAVOLIN_HANDOFF_PROBE", probe, 32) > 0) {
        const auto h = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::wcstoull(probe, nullptr, 10)));
        wchar_t name[MAX_PATH] = {0};
        const DWORD n = GetFinalPathNameByHandleW(h, name, MAX_PATH, FILE_NAME_NORMALIZED);
        const std::wstring probe_name = L"handoff_probe.txt";
        const bool inherited = n > 0 && n < MAX_PATH && std::wstring(name, n).ends_with(probe_name);
        out += inherited ? "handle inherited\n" : "handle not inherited\n";
    }
    const std::wstring target = std::wstring(self) + L".txt";
    const std::wstring part = target + L".part";
    HANDLE f = CreateFileW(part.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return 3;
    DWORD written = 0;
    const BOOL ok = WriteFile(f, out.data(), static_cast<DWORD>(out.size()), &written, nullptr);
    CloseHandle(f);
    if (!ok || !MoveFileExW(part.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) return 4;
    return 0;
}
