#pragma once
// What test code needs from the system beyond the standard library, on POSIX and Windows.
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#ifndef _WIN32
#include <unistd.h>
#endif

namespace tavolin_test {

inline void set_env(const char* name, const std::string& value) {
#ifdef _WIN32
    ::_putenv_s(name, value.c_str());
#else
    ::setenv(name, value.c_str(), 1);
#endif
}

inline void unset_env(const char* name) {
#ifdef _WIN32
    ::_putenv_s(name, "");  // an empty value removes the variable
#else
    ::unsetenv(name);
#endif
}

// The seconds since 1970 of a calendar time in UTC.
inline std::time_t utc_time(std::tm* tm) {
#ifdef _WIN32
    return ::_mkgmtime(tm);
#else
    return ::timegm(tm);
#endif
}

// Whether taking a file's read right away stops this process reading it: not for root, and
// not on Windows, where the POSIX rights only set the read-only attribute.
inline bool access_rights_enforced() {
#ifdef _WIN32
    return false;
#else
    return ::geteuid() != 0;
#endif
}

// A symbolic link to a file (that need not exist); throws when it cannot be made. MinGW-w64's
// std::filesystem::create_symlink is not implemented.
void make_file_link(const std::filesystem::path& target, const std::filesystem::path& link);

// A loopback port nothing listens on (bound for a moment and released again).
int closed_port();

// The Windows build runs under Wine here; a few limits of the Linux file system show through.
bool under_wine();

// A new folder with a unique name (prefix + random part) in the system's temporary folder.
inline std::filesystem::path make_unique_dir(const std::string& prefix) {
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device rd;
    const auto base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = prefix;
        for (int i = 0; i < 8; ++i) name += alphabet[rd() % (sizeof alphabet - 1)];
        std::error_code ec;
        if (std::filesystem::create_directory(base / name, ec)) return base / name;
        if (ec) throw std::filesystem::filesystem_error("create_directory", base / name, ec);
    }
    throw std::runtime_error("no unique temporary folder in " + base.string());
}

}  // namespace tavolin_test
