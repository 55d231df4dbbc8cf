// The child the process tests start, the same program on every system (no shell): it writes,
// reads, waits and starts a child of its own as its first argument says.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace {

void write_out(std::FILE* f, const std::string& s) {
    std::fwrite(s.data(), 1, s.size(), f);
    std::fflush(f);
}

// A second copy of this program that sleeps, holding this one's standard output open.
bool start_sleeping_copy(const char* self) {
#ifdef _WIN32
    (void)self;
    wchar_t path[MAX_PATH];
    if (!GetModuleFileNameW(nullptr, path, MAX_PATH)) return false;
    std::wstring cmd = L"\"" + std::wstring(path) + L"\" sleep";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(path, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) return false;
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return true;
#else
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execl(self, self, "sleep", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid > 0;
#endif
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
    // Bytes as they are: no CR added before LF, none taken away.
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
#endif
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "spew") {  // 2 MiB on each output, interleaved, then exit code 7
        const std::string o(65536, 'o'), e(65536, 'e');
        for (int i = 0; i < 32; ++i) {
            write_out(stdout, o);
            write_out(stderr, e);
        }
        return 7;
    }
    if (mode == "cat") {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) std::fwrite(buf, 1, n, stdout);
        return 0;
    }
    if (mode == "args") {
        for (int i = 2; i < argc; ++i) write_out(stdout, std::string("[") + argv[i] + "]");
        return 0;
    }
    if (mode == "sleep" || mode == "quiet-sleep") {
        if (mode == "quiet-sleep") {
            std::fclose(stdout);
            std::fclose(stderr);
        }
        std::this_thread::sleep_for(std::chrono::seconds(30));
        return 0;
    }
    if (mode == "leave-child") return start_sleeping_copy(argv[0]) ? 0 : 1;
    return 2;
}
