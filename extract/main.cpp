// tavolin-extract: reads attachments as frames on stdin and answers their text on stdout,
// one at a time, until stdin ends. The engine starts it with a memory limit and kills it
// when an attachment takes too long.
#include <cstdio>
#include <new>
#include <string>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "engine/extract_protocol.hpp"
#include "extract/extractors.hpp"
#include "extract/sandbox.hpp"

namespace {

namespace proto = extract_protocol;

// Serves text extraction requests over stdin and stdout in a strict alternation of one request
// frame and one answer frame. Crash handling, binary streams and the network block are set up
// before the first byte is read. Extraction errors are answered as FAILURE and the loop goes on,
// while a malformed frame or a failed write ends the process with its own exit code.
bool read_exact(char* buf, std::size_t n) { return std::fread(buf, 1, n, stdin) == n; }

bool answer(char kind, std::string_view payload) {
    const std::string header = proto::frame_header(kind, static_cast<std::uint32_t>(payload.size()));
    // The flush is needed because the engine waits for this answer while stdout to a pipe is
    // buffered.
    return std::fwrite(header.data(), 1, header.size(), stdout) == header.size() &&
           std::fwrite(payload.data(), 1, payload.size(), stdout) == payload.size() && std::fflush(stdout) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    (void)argv;
    if (argc != 1) {
        std::fputs("tavolin-extract wird vom Programm gestartet und liest Anhänge von der Standardeingabe.\n", stderr);
        return 2;
    }
    extract::end_quietly_on_crash();
#ifdef _WIN32
    // In text mode Windows would convert line endings and treat byte 0x1A as the end of input,
    // which corrupts binary frames.
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    if (!extract::deny_network()) {
        std::fputs("tavolin-extract: Netzsperre konnte nicht eingerichtet werden.\n", stderr);
        return 3;
    }
    extract::quiet_libraries();
    for (;;) {
        char header[proto::HEADER_SIZE];
        if (!read_exact(header, sizeof header)) return 0;  // the engine closed the stream
        const std::uint32_t length = proto::frame_length(header);
        // At least one byte is required because payload[0] is the format. The upper limit is
        // tested before the buffer is allocated.
        if (header[0] != proto::REQUEST || length < 1 || length > proto::MAX_REQUEST) return 4;
        std::string payload(length, '\0');
        if (!read_exact(payload.data(), length)) return 4;
        const auto format = static_cast<proto::Format>(static_cast<unsigned char>(payload[0]));
        std::string_view data(payload);
        data.remove_prefix(1);
        bool sent = false;
        try {
            extract::Text t = extract::extract_text(format, data);
            // The first byte of a TEXT answer holds the flags, so even an empty text gives a
            // payload of one byte.
            std::string out(1, static_cast<char>(t.cut ? proto::FLAG_CUT : 0));
            out += t.text;
            sent = answer(proto::TEXT, out);
        } catch (const std::bad_alloc&) {
            sent = answer(proto::FAILURE, "Speichergrenze erreicht");
        } catch (const std::exception& e) {
            sent = answer(proto::FAILURE, e.what());
        }
        if (!sent) return 5;
    }
}
