// The file helpers of common/fs.hpp on POSIX (fs_win.cpp on Windows; fs_paths.cpp on both).
#include "common/fs.hpp"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <random>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include "common/error.hpp"

namespace tavolin {

namespace {

// Returns a descriptor the caller must close. O_CLOEXEC keeps it out of programs started later,
// and mode matters only when O_CREAT makes a new file.
int open_or_throw(const fs::path& p, int flags, mode_t mode = 0600) {
    int fd;
    do {
        fd = ::open(p.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throw_os_error(errno, u8string(p));
    return fd;
}

// Closes fd itself before throwing, as fsync_or_throw does, so callers must not close it again
// after a failure. errno is saved first because close() may change it.
void write_all(int fd, std::string_view data, const fs::path& p) {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            throw_os_error(err, u8string(p));
        }
        // write() may take fewer bytes than asked: after 4 of 10, the next round starts at offset
        // 4 with 6 left.
        done += static_cast<std::size_t>(n);
    }
}

void fsync_or_throw(int fd, const fs::path& p) {
    // EINVAL means that this kind of file can't be synced, which counts as success.
    if (::fsync(fd) != 0 && errno != EINVAL) {
        int err = errno;
        ::close(fd);
        throw_os_error(err, u8string(p));
    }
}

void close_or_throw(int fd, const fs::path& p) {
    // After EINTR the descriptor may already be released; closing again could hit one that another
    // thread has just opened.
    if (::close(fd) != 0 && errno != EINTR) throw_os_error(errno, u8string(p));
}

}  // namespace

std::optional<std::string> read_file_at_most(const fs::path& p, std::size_t max_bytes) {
    int fd = open_or_throw(p, O_RDONLY);
    struct stat st {};
    // A folder can be opened read-only, so it is caught here instead of at the first read.
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        throw_os_error(EISDIR, u8string(p));
    }
    if (st.st_size > 0 && static_cast<std::uintmax_t>(st.st_size) > max_bytes) {
        ::close(fd);
        return std::nullopt;
    }
    std::string out;
    if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            throw_os_error(err, u8string(p));
        }
        if (n == 0) break;
        // out never exceeds max_bytes, so the subtraction can't wrap. With a limit of 100 and 90
        // bytes held, a block of 20 is refused. This also covers files whose reported size is 0.
        if (static_cast<std::size_t>(n) > max_bytes - out.size()) {  // grew while read
            ::close(fd);
            return std::nullopt;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

void append_file(const fs::path& p, std::string_view data) {
    int fd = open_or_throw(p, O_WRONLY | O_CREAT | O_APPEND);
    write_all(fd, data, p);
    close_or_throw(fd, p);
}

void append_line(const fs::path& p, std::string_view line, bool durable) {
    struct stat before {};
    // Must be asked before the open, since O_CREAT would make the file exist.
    const bool existed = ::stat(p.c_str(), &before) == 0;
    // Read access is needed for the pread of the last byte; O_APPEND still sends every write to
    // the end.
    int fd = open_or_throw(p, O_RDWR | O_CREAT | O_APPEND);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        throw_os_error(err, u8string(p));
    }
    std::string data;
    if (st.st_size > 0) {
        char last = 0;
        ssize_t n;
        do {
            n = ::pread(fd, &last, 1, st.st_size - 1);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            int err = errno;
            ::close(fd);
            throw_os_error(err, u8string(p));
        }
        if (n == 1 && last != '\n' && last != '\r') data = "\r\n";
    }
    // The line is written as given, so it must bring its own line end. Joining the repair and the
    // line in one buffer lets them normally go out in one write.
    data.append(line);
    write_all(fd, data, p);
    if (durable) fsync_or_throw(fd, p);
    close_or_throw(fd, p);
    if (durable && !existed) sync_directory(p.parent_path());
}

void write_new_file(const fs::path& p, std::string_view data) {
    int fd = open_or_throw(p, O_WRONLY | O_CREAT | O_EXCL);
    write_all(fd, data, p);
    close_or_throw(fd, p);
}

void sync_file(const fs::path& p) {
    int fd = open_or_throw(p, O_RDONLY);
    fsync_or_throw(fd, p);
    close_or_throw(fd, p);
}

void sync_directory(const fs::path& dir) {
    // The parent path of a bare file name is empty and stands for the current folder.
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw_os_error(errno, u8string(dir));
    if (::fsync(fd) != 0 && errno != EINVAL) {
        int err = errno;
        ::close(fd);
        throw_os_error(err, u8string(dir));
    }
    ::close(fd);
}

void write_file_replace(const fs::path& p, std::string_view data, bool owner_only) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    fs::path tmp = p;
    tmp += ".tmp" + std::to_string(rng() % 1000000000ULL);
    // O_EXCL makes a name clash fail instead of overwriting. The open stays outside the try block
    // so that a clash doesn't delete the other file.
    int fd = open_or_throw(tmp, O_WRONLY | O_CREAT | O_EXCL, 0600);
    try {
        write_all(fd, data, tmp);
        // The data must reach the disk before the rename, or a crash could leave the final name on
        // an incomplete file.
        fsync_or_throw(fd, tmp);
        close_or_throw(fd, tmp);
        // Keep the mode of the file being replaced; new files and secrets stay 0600.
        struct stat st {};
        if (!owner_only && ::stat(p.c_str(), &st) == 0) ::chmod(tmp.c_str(), st.st_mode & 07777);
        if (::rename(tmp.c_str(), p.c_str()) != 0) throw_os_error(errno, u8string(p));
    } catch (...) {
        ::unlink(tmp.c_str());
        throw;
    }
    // Makes the rename itself durable. If this throws, the new content is already in place.
    sync_directory(p.parent_path());
}

void write_new_file_durable(const fs::path& p, std::string_view data) {
    int fd = open_or_throw(p, O_WRONLY | O_CREAT | O_EXCL);
    write_all(fd, data, p);
    fsync_or_throw(fd, p);
    close_or_throw(fd, p);
    // Comes last, so the folder entry is flushed only once the data it names is on disk.
    sync_directory(p.parent_path());
}

}  // namespace tavolin
