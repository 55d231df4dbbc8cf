// The file helpers of common/fs.hpp on Windows: wide paths, CreateFileW, FlushFileBuffers.
#include <windows.h>

#include <random>

#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/platform.hpp"

namespace tavolin {

namespace {

[[noreturn]] void throw_last_error(const fs::path& p) { throw_os_error(platform::last_errno(), u8string(p)); }

class Handle {
public:
    explicit Handle(HANDLE h) : h_(h) {}
    ~Handle() {
        if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return h_; }
    void close_or_throw(const fs::path& p) {
        HANDLE h = h_;
        h_ = INVALID_HANDLE_VALUE;
        if (!CloseHandle(h)) throw_last_error(p);
    }

private:
    HANDLE h_;
};

Handle open_or_throw(const fs::path& p, DWORD access, DWORD disposition) {
    // Others may read and even rename or delete while we hold it, as on POSIX.
    // A new file is never made through a link planted at its name (a dangling one would
    // otherwise be followed and its target created), as O_EXCL refuses a link on POSIX.
    const DWORD flags = FILE_ATTRIBUTE_NORMAL | (disposition == CREATE_NEW ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
    HANDLE h = CreateFileW(p.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           disposition, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD err = GetLastError();
        // Opening a folder as a file fails with "access denied"; say what it is.
        const DWORD attrs = GetFileAttributesW(p.c_str());
        if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) throw_os_error(EISDIR, u8string(p));
        throw_os_error(platform::errno_of_system_error(static_cast<int>(err)), u8string(p));
    }
    return Handle(h);
}

void write_all(const Handle& h, std::string_view data, const fs::path& p) {
    std::size_t done = 0;
    while (done < data.size()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1u << 30));
        DWORD n = 0;
        if (!WriteFile(h.get(), data.data() + done, chunk, &n, nullptr)) throw_last_error(p);
        done += n;
    }
}

void flush_or_throw(const Handle& h, const fs::path& p) {
    if (!FlushFileBuffers(h.get())) throw_last_error(p);
}

}  // namespace

std::optional<std::string> read_file_at_most(const fs::path& p, std::size_t max_bytes) {
    Handle h = open_or_throw(p, GENERIC_READ, OPEN_EXISTING);
    LARGE_INTEGER size{};
    if (GetFileSizeEx(h.get(), &size) && size.QuadPart > 0 && static_cast<std::uint64_t>(size.QuadPart) > max_bytes)
        return std::nullopt;
    std::string out;
    if (size.QuadPart > 0) out.reserve(static_cast<std::size_t>(size.QuadPart));
    char buf[1 << 16];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) throw_last_error(p);
        if (n == 0) break;
        if (n > max_bytes - out.size()) return std::nullopt;  // grew while read
        out.append(buf, n);
    }
    return out;
}

void append_file(const fs::path& p, std::string_view data) {
    Handle h = open_or_throw(p, FILE_APPEND_DATA, OPEN_ALWAYS);
    write_all(h, data, p);
    h.close_or_throw(p);
}

void append_line(const fs::path& p, std::string_view line, bool durable) {
    Handle h = open_or_throw(p, GENERIC_READ | FILE_APPEND_DATA, OPEN_ALWAYS);
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(h.get(), &size)) throw_last_error(p);
    std::string data;
    if (size.QuadPart > 0) {
        OVERLAPPED at{};
        const std::uint64_t last = static_cast<std::uint64_t>(size.QuadPart) - 1;
        at.Offset = static_cast<DWORD>(last);
        at.OffsetHigh = static_cast<DWORD>(last >> 32);
        char c = 0;
        DWORD n = 0;
        if (!ReadFile(h.get(), &c, 1, &n, &at)) throw_last_error(p);
        if (n == 1 && c != '\n' && c != '\r') data = "\r\n";
    }
    data.append(line);
    write_all(h, data, p);
    if (durable) flush_or_throw(h, p);
    h.close_or_throw(p);
}

void write_new_file(const fs::path& p, std::string_view data) {
    Handle h = open_or_throw(p, GENERIC_WRITE, CREATE_NEW);
    write_all(h, data, p);
    h.close_or_throw(p);
}

void sync_file(const fs::path& p) {
    // FlushFileBuffers needs a handle with write access.
    Handle h = open_or_throw(p, GENERIC_WRITE, OPEN_EXISTING);
    flush_or_throw(h, p);
    h.close_or_throw(p);
}

void sync_directory(const fs::path&) {
    // Nothing to do: Windows refuses to flush a folder handle, and NTFS writes a new or renamed
    // entry to its journal itself; a file's own FlushFileBuffers also commits the metadata
    // that names it. Durability of new files rests on that flush.
}

void write_file_replace(const fs::path& p, std::string_view data, bool) {
    // The folder's inherited access rules apply to the new file; owner_only has no meaning here.
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    fs::path tmp = p;
    tmp += ".tmp" + std::to_string(rng() % 1000000000ULL);
    Handle h = open_or_throw(tmp, GENERIC_WRITE, CREATE_NEW);
    try {
        write_all(h, data, tmp);
        flush_or_throw(h, tmp);
        h.close_or_throw(tmp);
        // The C runtime's rename() refuses to replace an existing file.
        if (!MoveFileExW(tmp.c_str(), p.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            throw_last_error(p);
    } catch (...) {
        DeleteFileW(tmp.c_str());
        throw;
    }
}

void write_new_file_durable(const fs::path& p, std::string_view data) {
    Handle h = open_or_throw(p, GENERIC_WRITE, CREATE_NEW);
    write_all(h, data, p);
    flush_or_throw(h, p);
    h.close_or_throw(p);
}

}  // namespace tavolin
