/*
 * Turns operating system failures into the program's own exception kinds and renders exceptions as
 * text. Error codes are first brought to errno values, which then choose both the German message
 * and the kind to throw. Filesystem exceptions that were never converted are given the same
 * message format when they are rendered, so both routes read alike.
 */
#include "common/error.hpp"

#include <cerrno>
#include <cstring>

#include "common/fs.hpp"
#include "common/platform.hpp"
#include "common/text.hpp"

namespace tavolin {

namespace {
// The errno value behind a library error code (Windows error codes come in the system category).
int errno_of(const std::error_code& ec) {
    // Codes of the generic category are errno values already and pass through unchanged.
    return ec.category() == std::system_category() ? platform::errno_of_system_error(ec.value()) : ec.value();
}
}  // namespace

std::string errno_text_de(int errnum) {
    switch (errnum) {
        case ENOENT: return "Datei oder Ordner nicht gefunden";
        case EACCES: return "Zugriff verweigert";
        case EPERM: return "Vorgang nicht zulässig";
        case EEXIST: return "Datei existiert bereits";
        case ENOSPC: return "Kein Speicherplatz mehr auf dem Datenträger";
        case EROFS: return "Datenträger ist schreibgeschützt";
        case EISDIR: return "Ist ein Ordner";
        case ENOTDIR: return "Ist kein Ordner";
        case ENOTEMPTY: return "Ordner ist nicht leer";
        case EIO: return "Ein-/Ausgabefehler";
        case ENAMETOOLONG: return "Dateiname zu lang";
        case EMFILE: return "Zu viele offene Dateien";
#ifdef EDQUOT
        // Not every platform defines this code, so the case is compiled only where it exists.
        case EDQUOT: return "Speicherkontingent überschritten";
#endif
        case ETIMEDOUT: return "Zeitüberschreitung";
        case ECONNREFUSED: return "Verbindung abgelehnt";
        case ECONNRESET: return "Verbindung vom Gegenüber zurückgesetzt";
        case EPIPE: return "Verbindung unterbrochen";
        case ENETUNREACH: return "Netzwerk nicht erreichbar";
        case EHOSTUNREACH: return "Rechner nicht erreichbar";
        case EINVAL: return "Ungültiges Argument";
        // Codes without a translation here fall back to the C library's text, which need not be
        // German.
        default: return std::strerror(errnum);
    }
}

[[noreturn]] void throw_os_error(int errnum, const std::string& what_path) {
    // For ENOENT and the path a.txt the message is "[Errno 2] Datei oder Ordner nicht gefunden:
    // 'a.txt'". Without a path it ends after the German text.
    std::string msg = "[Errno " + std::to_string(errnum) + "] " + errno_text_de(errnum);
    if (!what_path.empty()) msg += ": " + quoted_form(what_path);
    switch (errnum) {
        case ENOENT: throw FileNotFoundError(msg);
        case EEXIST: throw FileExistsError(msg);
        case EACCES:
        case EPERM: throw PermissionError(msg);
        case EISDIR: throw IsADirectoryError(msg);
        case ENOTDIR: throw NotADirectoryError(msg);
        case ETIMEDOUT: throw TimeoutError(msg);
        case ECONNREFUSED: throw ConnectionRefusedError(msg);
        case ECONNRESET: throw ConnectionResetError(msg);
        // Codes such as ENOSPC or EROFS have no kind of their own; the number in the message still
        // tells them apart.
        default: throw OSError(msg);
    }
}

[[noreturn]] void throw_filesystem_error(const std::filesystem::filesystem_error& e) {
    const int code = errno_of(e.code());
    // Only the first path is named, even for operations such as a rename that involve two.
    std::string p = e.path1().empty() ? std::string() : u8string(e.path1());
    // Only these two categories can be read as errno values; a code from another one would select
    // an unrelated message, so its what() text is kept.
    if (e.code().category() == std::generic_category() || e.code().category() == std::system_category())
        throw_os_error(code, p);
    throw OSError(e.what());
}

std::string error_kind(const std::exception& e) {
    // Error must be asked first for its stored name: the casts below know only standard library
    // types, and an Error would end as plain "Error".
    if (auto* te = dynamic_cast<const Error*>(&e)) return te->kind();
    if (auto* fe = dynamic_cast<const std::filesystem::filesystem_error*>(&e)) {
        switch (errno_of(fe->code())) {
            case ENOENT: return "FileNotFoundError";
            case EEXIST: return "FileExistsError";
            case EACCES:
            case EPERM: return "PermissionError";
            default: return "OSError";
        }
    }
    if (dynamic_cast<const std::bad_alloc*>(&e)) return "MemoryError";
    if (dynamic_cast<const std::out_of_range*>(&e)) return "IndexError";
    if (dynamic_cast<const std::invalid_argument*>(&e)) return "ValueError";
    return "Error";
}

std::string error_detail(const std::exception& e) {
    std::string msg = e.what();
    if (auto* fe = dynamic_cast<const std::filesystem::filesystem_error*>(&e)) {
        // what() of a filesystem_error is worded by the library, so the message is rebuilt in the
        // form that throw_os_error uses.
        const int code = errno_of(fe->code());
        msg = "[Errno " + std::to_string(code) + "] " + errno_text_de(code);
        if (!fe->path1().empty()) msg += ": " + quoted_form(u8string(fe->path1()));
    }
    return error_kind(e) + "(" + quoted_form(msg) + ")";
}

std::string error_detail(std::exception_ptr ep) {
    try {
        // Rethrowing a null pointer is undefined, so it is tested first. Null and exceptions not
        // derived from std::exception both end at the fixed text below.
        if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
        return error_detail(e);
    } catch (...) {
    }
    return "Error('unbekannter Fehler')";
}

}  // namespace tavolin
