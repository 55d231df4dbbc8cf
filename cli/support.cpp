// Helpers every command shares, in tavolin-cli and in its update-check program.
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#else
#include <termios.h>
#include <unistd.h>
#endif

#include <iostream>

#include "cli/cli.hpp"
#include "common/error.hpp"
#include "common/text.hpp"

namespace cli {

namespace {

// Switches the echo of a terminal on standard input off for its lifetime; false when
// standard input is no terminal.
class QuietInput {
public:
    QuietInput() {
#ifdef _WIN32
        in_ = GetStdHandle(STD_INPUT_HANDLE);
        // GetConsoleMode fails for a pipe or a file. terminal_ then stays false and no mode is
        // changed.
        terminal_ = in_ != INVALID_HANDLE_VALUE && GetConsoleMode(in_, &old_);
        if (terminal_) SetConsoleMode(in_, old_ & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
#else
        // Without the saved settings the destructor could not restore them, so a failed tcgetattr
        // counts as no terminal.
        terminal_ = ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &old_) == 0;
        if (terminal_) {
            termios quiet = old_;
            // Only the echo bit is cleared, so line editing still works. TCSAFLUSH also discards
            // input typed but not yet read.
            quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
            ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
        }
#endif
    }
    ~QuietInput() {
        // Without a terminal old_ was never filled and must not be applied.
        if (!terminal_) return;
#ifdef _WIN32
        SetConsoleMode(in_, old_);
#else
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &old_);
#endif
    }
    // A copy would restore the mode a second time, at the end of its own lifetime.
    QuietInput(const QuietInput&) = delete;
    QuietInput& operator=(const QuietInput&) = delete;
    bool terminal() const { return terminal_; }

private:
    bool terminal_ = false;
#ifdef _WIN32
    HANDLE in_ = INVALID_HANDLE_VALUE;
    DWORD old_ = 0;
#else
    termios old_{};
#endif
};

}  // namespace

// Has to run before the first input or output, which is why main calls it first. In text mode
// Windows would turn each "\n" written into "\r\n".
void prepare_standard_streams() {
#ifdef _WIN32
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    DWORD mode = 0;
    // One console stream is enough: with standard output redirected to a file, errors still appear
    // on the console.
    const bool console = GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) ||
                         GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode);
    // Static, because the function given to atexit captures nothing and runs after this one has
    // returned.
    static UINT console_cp = 0;
    if (console && GetConsoleOutputCP() != CP_UTF8) {
        // The console's code page outlives the program: the user's own one comes back at exit.
        console_cp = GetConsoleOutputCP();
        if (SetConsoleOutputCP(CP_UTF8)) std::atexit([] { SetConsoleOutputCP(console_cp); });
    }
#endif
}

#ifdef _WIN32
// Bytes read from a console are in its code page (850 in a German one), so "ä" would not
// arrive as UTF-8; the console's UTF-16 is exact.
static bool read_console_line(std::string& line) {
    const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    std::wstring w;
    wchar_t buf[256];
    DWORD n = 0;
    bool got = false;
    // Each call delivers at most 256 units, so a long line arrives in pieces: 600 characters plus
    // CR LF come as 256, 256 and 90. The size test stops input that never ends its line.
    while (w.size() < 65536 && ReadConsoleW(in, buf, 256, &n, nullptr) && n > 0) {
        // Set by any successful read, so a bare Enter counts as an empty line and not as the end
        // of input.
        got = true;
        w.append(buf, n);
        if (w.back() == L'\n') break;
    }
    while (!w.empty() && (w.back() == L'\n' || w.back() == L'\r')) w.pop_back();
    line.clear();
    if (!w.empty()) {
        // The first call only measures, the second converts. The length is passed explicitly, so
        // no terminating null is counted; an empty string is skipped because the function rejects
        // length 0.
        const int len = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
        line.resize(static_cast<std::size_t>(len));
        WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), line.data(), len, nullptr, nullptr);
    }
    return got;
}
#endif

std::optional<std::string> read_secret(const std::string& prompt) {
    std::string line;
    bool got = false;
    {
        // The block ends the object's lifetime, so the echo is back on before the result is
        // examined.
        QuietInput quiet;
        // The prompt goes to standard error to keep standard output for results, and is left out
        // when input is piped.
        if (quiet.terminal()) std::cerr << prompt << std::flush;
#ifdef _WIN32
        got = quiet.terminal() ? read_console_line(line) : static_cast<bool>(std::getline(std::cin, line));
#else
        got = static_cast<bool>(std::getline(std::cin, line));
#endif
        // The user's Enter was not echoed, so the line break is supplied here.
        if (quiet.terminal()) std::cerr << std::endl;
    }
    // No value means the input ended before a line; an empty line is returned as an empty string,
    // and callers tell the two apart.
    if (!got && line.empty()) return std::nullopt;
    // Piped input may end its lines with CR LF, and getline removes only the "\n".
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

std::string terminal_text(std::string_view text) {
    static const char* hex = "0123456789ABCDEF";
    const std::u32string cps = tavolin::to_u32(text);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < cps.size(); ++i) {
        const char32_t c = cps[i];
        // A carriage return is kept only as part of CR LF; alone it would move the cursor back and
        // let later text cover the line.
        const bool crlf = c == U'\r' && i + 1 < cps.size() && cps[i + 1] == U'\n';
        if ((c < 0x20 && c != U'\t' && c != U'\n' && !crlf) || c == 0x7F) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0xF];
        } else if ((c >= 0x80 && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
                   (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069)) {
            out += "\\u";
            // Four digits are enough, as the largest value matched is 0x2069. For 0x202E the
            // shifts 12, 8, 4 and 0 give 2, 0, 2 and E.
            for (int shift = 12; shift >= 0; shift -= 4) out += hex[(c >> shift) & 0xF];
        } else {
            tavolin::append_utf8(out, c);
        }
    }
    return out;
}

// Returns 1, as both fail overloads do, so a command can report and leave in one return statement.
int usage(const std::string& synopsis) {
    std::cerr << "Aufruf: tavolin-cli " << synopsis << std::endl;
    return 1;
}

int fail(const std::exception& e) {
    std::cerr << "FEHLER: " << tavolin::error_detail(e) << std::endl;
    return 1;
}

int fail(const std::string& message) {
    std::cerr << "FEHLER: " << message << std::endl;
    return 1;
}

// Removes every occurrence, so a repeated flag does not upset the caller's argument count.
bool take_flag(std::vector<std::string>& args, const std::string& flag) {
    bool found = false;
    for (auto it = args.begin(); it != args.end();) {
        if (*it == flag) {
            found = true;
            it = args.erase(it);
        } else {
            ++it;
        }
    }
    return found;
}

// Meant to run after take_flag has removed the known flags. "-" and "-x" pass as ordinary
// arguments; a file whose name starts with "--" has to be given as "./--name".
bool has_stray_option(const std::vector<std::string>& args) {
    for (const auto& a : args)
        if (a.size() > 1 && a.rfind("--", 0) == 0) return true;
    return false;
}

std::optional<std::string> take_option(std::vector<std::string>& args, const std::string& name) {
    for (auto it = args.begin(); it != args.end(); ++it) {
        if (*it == name) {
            if (it + 1 == args.end()) throw tavolin::ValueError("Option " + name + " braucht einen Wert.");
            // Copied first, because erase invalidates the iterator. The value is taken as it
            // stands, even if it begins with "--".
            std::string value = *(it + 1);
            args.erase(it, it + 2);
            return value;
        }
    }
    return std::nullopt;
}

void print_json(const nlohmann::ordered_json& j) {
    std::cout << j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
}

}  // namespace cli
