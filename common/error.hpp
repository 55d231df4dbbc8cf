#pragma once
// Error kinds shared by every module. Each error carries the name of its kind, so that
// error_detail() can render "Kind('message')" for activity lines and message boxes.
#include <stdexcept>
#include <string>
#include <string_view>
#include <filesystem>

namespace tavolin {

class Error : public std::runtime_error {
public:
    explicit Error(const std::string& message) : Error("Error", message) {}
    Error(std::string kind, const std::string& message)
        : std::runtime_error(message), kind_(std::move(kind)) {}
    const std::string& kind() const noexcept { return kind_; }

private:
    std::string kind_;
};

// Platform and library failures, named after the conventional kinds.
#define TAVOLIN_ERROR_KIND(Name, Base)                                              \
    class Name : public Base {                                                      \
    public:                                                                         \
        explicit Name(const std::string& message) : Base(#Name, message) {}         \
    protected:                                                                      \
        Name(std::string kind, const std::string& message) : Base(std::move(kind), message) {} \
    };

TAVOLIN_ERROR_KIND(OSError, Error)
TAVOLIN_ERROR_KIND(FileNotFoundError, OSError)
TAVOLIN_ERROR_KIND(FileExistsError, OSError)
TAVOLIN_ERROR_KIND(PermissionError, OSError)
TAVOLIN_ERROR_KIND(IsADirectoryError, OSError)
TAVOLIN_ERROR_KIND(NotADirectoryError, OSError)
TAVOLIN_ERROR_KIND(TimeoutError, OSError)
TAVOLIN_ERROR_KIND(ConnectionError, OSError)
TAVOLIN_ERROR_KIND(ConnectionRefusedError, ConnectionError)
TAVOLIN_ERROR_KIND(ConnectionResetError, ConnectionError)
TAVOLIN_ERROR_KIND(SSLError, OSError)
TAVOLIN_ERROR_KIND(SSLCertVerificationError, SSLError)
TAVOLIN_ERROR_KIND(ValueError, Error)
TAVOLIN_ERROR_KIND(UnicodeDecodeError, ValueError)
TAVOLIN_ERROR_KIND(JSONDecodeError, ValueError)
TAVOLIN_ERROR_KIND(IndexError, Error)
TAVOLIN_ERROR_KIND(KeyError, Error)
TAVOLIN_ERROR_KIND(TypeError, Error)
TAVOLIN_ERROR_KIND(WindowsError, OSError)
TAVOLIN_ERROR_KIND(DatabaseError, Error)
TAVOLIN_ERROR_KIND(OperationalError, DatabaseError)

// An OS error from an errno value, with a German message naming the path when there is one.
// Picks the kind from the code (ENOENT -> FileNotFoundError, EACCES/EPERM -> PermissionError, ...).
[[noreturn]] void throw_os_error(int errnum, const std::string& what_path = {});
[[noreturn]] void throw_filesystem_error(const std::filesystem::filesystem_error& e);
std::string errno_text_de(int errnum);

// "Kind('message')" with the message quoted as Python's repr() quotes text.
std::string error_detail(const std::exception& e);
std::string error_detail(std::exception_ptr e);
std::string error_kind(const std::exception& e);

}  // namespace tavolin
