// What both socket implementations share.
#include "engine/net.hpp"

#include <cerrno>

#include "common/error.hpp"

namespace engine::net {

// Three errno values get an exception type of their own; the rest become OSError with the same
// wording. Both connect_tcp versions end here when no address connected and none timed out.
[[noreturn]] void fail_connect_errno(int err, const std::string& where) {
    const std::string msg = "Verbindung zu " + where + " fehlgeschlagen: " + tavolin::errno_text_de(err);
    if (err == ECONNREFUSED) throw tavolin::ConnectionRefusedError(msg);
    if (err == ECONNRESET) throw tavolin::ConnectionResetError(msg);
    if (err == ETIMEDOUT) throw tavolin::TimeoutError(msg);
    throw tavolin::OSError(msg);
}

}  // namespace engine::net
