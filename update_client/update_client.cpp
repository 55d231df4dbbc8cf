/*
 * Fetches the version file, decides whether it offers something newer and downloads the installer.
 * Both transfers go through perform(), which runs one blocking GET, hands the body to the callback
 * in Transfer and turns curl results into typed exceptions. check_for_update collects a bounded
 * body, passes it to _offer_from_body and reports transfer failures as UpdateCheckUnavailable;
 * download_installer streams into a newly created file and removes it again on failure. Nothing
 * here looks at the installer's signature, so the caller must verify the file before starting it.
 */
#include "update_client/update_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>

#include <nlohmann/json.hpp>

#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/platform.hpp"
#include "common/text.hpp"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace update_client {

// Built from the compiled-in base alone. version_url() and default_installer_url() also take the
// environment override into account.
const std::string VERSION_URL = std::string(UPDATE_BASE_URL) + VERSION_FILE_PATH;
const std::string DEFAULT_INSTALLER_URL =
    std::string(UPDATE_BASE_URL) + "/Software/Tavolin/" + INSTALLER_FILE_NAME;

namespace {

// An unset variable and an empty one look the same to callers: both mean no override.
std::string env_text(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// The global setup is guarded by a once_flag, so threads making their first request at the same
// time do not run it twice.
void ensure_curl_global() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Owns one easy handle. Copying is deleted because two owners would clean up the same handle
// twice.
struct CurlHandle {
    CURL* h = nullptr;
    CurlHandle() {
        ensure_curl_global();
        h = curl_easy_init();
        if (!h) throw tavolin::OSError("HTTP-Client konnte nicht angelegt werden.");
    }
    ~CurlHandle() {
        if (h) curl_easy_cleanup(h);
    }
    CurlHandle(const CurlHandle&) = delete;
    CurlHandle& operator=(const CurlHandle&) = delete;
};

// libcurl keeps a pointer to the header list instead of copying it, so the list must live until
// the transfer has ended; this guard frees it when perform() is left, also by an exception.
struct SlistGuard {
    curl_slist* list = nullptr;
    ~SlistGuard() {
        if (list) curl_slist_free_all(list);
    }
};

// State shared with the libcurl callbacks. Exceptions never cross libcurl: a callback stores
// the failure and aborts the transfer, perform() rethrows it.
struct Transfer {
    std::function<void(std::string_view)> on_body;
    std::string content_length;  // of the last response seen (redirects reset it)
    bool have_content_length = false;
    std::exception_ptr failure;
};

// libcurl calls this once per header line and for every response in a redirect chain. A status
// line starts a new response and discards the length of the one before, so a redirect's own length
// is not taken for the installer's.
size_t header_cb(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    // The data is not zero-terminated; the length has to come from size * n.
    const std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
        t->content_length.clear();
        t->have_content_length = false;
        return size * n;
    }
    const auto colon = line.find(':');
    if (colon != std::string_view::npos &&
        tavolin::to_lower_ascii(line.substr(0, colon)) == "content-length") {
        t->content_length = tavolin::trim(line.substr(colon + 1));
        t->have_content_length = true;
    }
    // A return value other than the full size would abort the transfer, so lines of no interest
    // are reported as consumed too.
    return size * n;
}

size_t write_cb(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    try {
        if (t->on_body) t->on_body(std::string_view(data, size * n));
        return size * n;
    } catch (...) {
        t->failure = std::current_exception();
        return 0;  // aborts with CURLE_WRITE_ERROR
    }
}

// Times are in seconds. A low_speed_time of 0 switches the stall check off, so callers set both.
struct Options {
    long connect_timeout = 0;
    long low_speed_time = 0;
    const char* protocols = "https";
    std::vector<std::string> headers;
};

// One GET. Throws the kind that fits the failure, with a German message.
void perform(const std::string& url, const Options& opt, Transfer& t) {
    CurlHandle c;
    SlistGuard hdrs;
    char errbuf[CURL_ERROR_SIZE] = {0};
    for (const auto& h : opt.headers) hdrs.list = curl_slist_append(hdrs.list, h.c_str());

    curl_easy_setopt(c.h, CURLOPT_URL, url.c_str());
    // errbuf must stay alive as long as the handle may write to it; it is a local of the same
    // function for that reason.
    curl_easy_setopt(c.h, CURLOPT_ERRORBUFFER, errbuf);
    // Keeps libcurl from using signals for its timeouts, which would disturb a program with
    // several threads.
    curl_easy_setopt(c.h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c.h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c.h, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(c.h, CURLOPT_PROTOCOLS_STR, opt.protocols);
    // Redirect targets get the same restriction as the first address. With "https", a redirect to
    // plain HTTP ends as CURLE_UNSUPPORTED_PROTOCOL.
    curl_easy_setopt(c.h, CURLOPT_REDIR_PROTOCOLS_STR, opt.protocols);
    curl_easy_setopt(c.h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c.h, CURLOPT_SSL_VERIFYHOST, 2L);
    // A status of 400 or above becomes an error, so a server's error page is not taken for a
    // version file or an installer.
    curl_easy_setopt(c.h, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(c.h, CURLOPT_CONNECTTIMEOUT, opt.connect_timeout);
    // "Each read": fewer than one byte per second over the whole period ends the transfer.
    curl_easy_setopt(c.h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c.h, CURLOPT_LOW_SPEED_TIME, opt.low_speed_time);
    curl_easy_setopt(c.h, CURLOPT_USERAGENT, "Tavolin-Updater");
    if (hdrs.list) curl_easy_setopt(c.h, CURLOPT_HTTPHEADER, hdrs.list);
    const std::string ca = env_text(UPDATE_CA_FILE_ENV);
    // Replaces libcurl's default CA file for this transfer; peer and host name checks stay
    // switched on.
    if (!ca.empty()) curl_easy_setopt(c.h, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(c.h, CURLOPT_HEADERFUNCTION, header_cb);
    curl_easy_setopt(c.h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c.h, CURLOPT_WRITEFUNCTION, write_cb);
    curl_easy_setopt(c.h, CURLOPT_WRITEDATA, &t);

    const CURLcode rc = curl_easy_perform(c.h);
    // Comes before the look at rc: after a callback has failed, rc says no more than that writing
    // was aborted, while the stored exception holds the real reason.
    if (t.failure) std::rethrow_exception(t.failure);
    if (rc == CURLE_OK) return;

    // errbuf stays empty when libcurl has nothing specific to add; the general text for the code
    // is used then.
    const std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    switch (rc) {
        case CURLE_HTTP_RETURNED_ERROR: {
            long status = 0;
            curl_easy_getinfo(c.h, CURLINFO_RESPONSE_CODE, &status);
            throw HTTPError("HTTP-Fehler " + std::to_string(status) + " beim Abruf von " + url);
        }
        case CURLE_OPERATION_TIMEDOUT:
            throw tavolin::TimeoutError("Zeitüberschreitung beim Abruf von " + url + ": " + detail);
        case CURLE_PEER_FAILED_VERIFICATION:
            throw tavolin::SSLCertVerificationError("Zertifikat von " + url +
                                                    " konnte nicht geprüft werden: " + detail);
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ENGINE_NOTFOUND:
            throw tavolin::SSLError("TLS-Fehler beim Abruf von " + url + ": " + detail);
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
            throw tavolin::ConnectionError("Keine Verbindung zu " + url + ": " + detail);
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
            throw tavolin::ValueError("Ungültige Adresse " + url + ": " + detail);
        default:
            throw tavolin::ConnectionError("Abruf von " + url + " fehlgeschlagen: " + detail);
    }
}

// Accepts fields of an unexpected type: null becomes empty, and other values become their JSON
// text, so the number 1.5 reads as "1.5".
std::string json_text(const nlohmann::json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return {};
    return v.dump();
}

// The destination, always a new file: whatever already lies under that name (a planted file
// or link) is an error, so the file written is the file verified and started.
std::FILE* open_destination(const fs::path& p) {
#ifdef _WIN32
    // Without FILE_FLAG_OPEN_REPARSE_POINT, CREATE_NEW follows a planted link that points
    // nowhere and creates the file at its target (O_NOFOLLOW on POSIX).
    HANDLE h = CreateFileW(p.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        tavolin::throw_os_error(tavolin::platform::errno_of_system_error(static_cast<int>(GetLastError())),
                                tavolin::u8string(p));
    // Ownership moves on with each step: on success the descriptor owns the handle, then the FILE
    // owns the descriptor. The error branch therefore closes just the outermost owner that exists.
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
    std::FILE* f = fd < 0 ? nullptr : _fdopen(fd, "wb");
    if (!f) {
        if (fd < 0) CloseHandle(h);
        else _close(fd);
        tavolin::throw_os_error(EIO, tavolin::u8string(p));
    }
    return f;
#else
    // O_EXCL makes an existing name an error, and mode 0600 keeps other users from reading or
    // changing the file.
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) tavolin::throw_os_error(errno, tavolin::u8string(p));
    std::FILE* f = ::fdopen(fd, "wb");
    if (!f) {
        // Saved first, because close may overwrite errno.
        const int e = errno;
        ::close(fd);
        tavolin::throw_os_error(e, tavolin::u8string(p));
    }
    return f;
#endif
}

}  // namespace

// Trailing slashes are cut because the installer path appended to this begins with one. The
// environment is read again on each call.
std::string base_url() {
    std::string b = env_text(UPDATE_URL_ENV);
    if (b.empty()) b = UPDATE_BASE_URL;
    while (!b.empty() && b.back() == '/') b.pop_back();
    return b;
}

std::string version_url() { return base_url() + VERSION_FILE_PATH; }

std::string default_installer_url() {
    return base_url() + "/Software/Tavolin/" + INSTALLER_FILE_NAME;
}

// Splits at the dots; a piece that parse_int does not accept counts as 0. "1.10.2" gives 1, 10, 2,
// and an empty piece still takes up a place, so the result has at least one element.
std::vector<long long> _parse_version(std::string_view v) {
    const std::string s = tavolin::trim(v);
    std::vector<long long> out;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = s.find('.', start);
        const std::string_view piece =
            std::string_view(s).substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        out.push_back(tavolin::parse_int(piece).value_or(0));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return out;
}

bool is_newer(std::string_view candidate, std::string_view current) {
    // Numbers are compared, not text: 1.10 is newer than 1.9 because 10 > 9. 1.2.0 counts as newer
    // than 1.2, and equal versions are not newer.
    const auto a = _parse_version(candidate);
    const auto b = _parse_version(current);
    // Element by element; on a common prefix the longer sequence is the newer.
    return std::lexicographical_compare(b.begin(), b.end(), a.begin(), a.end());
}

// Separates two outcomes: a file that cannot be understood throws UpdateCheckUnavailable, while a
// readable one without a newer version returns nullopt.
std::optional<UpdateInfo> _offer_from_body(std::string_view body, std::string_view current_version) {
    if (!tavolin::is_valid_utf8(body))
        throw UpdateCheckUnavailable("Versionsdatei ist kein gültiger UTF-8-Text.");
    nlohmann::json data;
    try {
        data = tavolin::json::parse(body, "Versionsdatei", MAX_VERSION_FILE_BYTES);
    } catch (const tavolin::JSONDecodeError& e) {
        throw UpdateCheckUnavailable(e.what());
    }
    if (!data.is_object()) throw UpdateCheckUnavailable("Versionsdatei ist kein JSON-Objekt.");

    // A missing, null or blank version is treated as no offer, not as an error.
    const std::string version = data.contains("version") ? tavolin::trim(json_text(data["version"])) : "";
    if (version.empty()) return std::nullopt;
    if (!is_newer(version, current_version)) return std::nullopt;

    UpdateInfo info;
    info.version = version;
    info.url = data.contains("url") ? json_text(data["url"]) : "";
    // Applies to a missing, null or empty url. An address given in the file is taken over as it
    // stands; the protocol limit takes effect when perform() fetches it.
    if (info.url.empty()) info.url = default_installer_url();
    info.notes = data.contains("notes") ? json_text(data["notes"]) : "";
    return info;
}

std::optional<UpdateInfo> check_for_update(std::string_view current_version) {
    std::string body;
    try {
        Transfer t;
        t.on_body = [&body](std::string_view d) {
            // Written as a subtraction so it cannot wrap: body.size() does not exceed the limit,
            // because each piece is tested before it is appended.
            if (d.size() > MAX_VERSION_FILE_BYTES - body.size())
                throw UpdateCheckUnavailable("Versionsdatei ist zu groß (höchstens 1 MiB).");
            body.append(d);
        };
        Options opt;
        opt.connect_timeout = TIMEOUT_SECONDS;
        opt.low_speed_time = TIMEOUT_SECONDS;
        opt.protocols = "https";
        opt.headers = {"Cache-Control: no-cache"};
        perform(version_url(), opt, t);
    } catch (const UpdateCheckUnavailable&) {
        // Passes the size error on unchanged; without this handler the next one would wrap it in a
        // second exception of the same kind.
        throw;
    } catch (const std::exception& e) {
        throw UpdateCheckUnavailable(e.what());
    }
    return _offer_from_body(body, current_version);
}

// Writes the body to dest_path in chunks and returns once the file is flushed and closed.
// Exceptions from progress_cb during the transfer abort it through write_cb, and the partial file
// is removed.
void download_installer(const std::string& url, const fs::path& dest_path, const ProgressCallback& progress_cb,
                        std::uint64_t max_bytes) {
    std::FILE* file = nullptr;
    // Set after open_destination succeeded. If that call fails because the name already exists,
    // the file there is not ours and must not be deleted.
    bool created = false;
    bool complete = false;
    // A failed download leaves nothing behind that could be mistaken for an installer.
    struct Closer {
        // References, so the destructor sees the values at the moment of leaving, not those at its
        // construction.
        std::FILE*& f;
        const bool& created;
        const bool& complete;
        const fs::path& path;
        ~Closer() {
            // Closing comes before removal, since Windows does not delete a file that is still
            // held open without sharing.
            if (f) std::fclose(f);
            std::error_code ec;
            if (created && !complete) fs::remove(path, ec);
        }
    } closer{file, created, complete, dest_path};
    const auto too_large = [&] {
        return tavolin::ValueError("Das Installationsprogramm ist größer als erlaubt (höchstens " +
                                   std::to_string(max_bytes) + " Bytes).");
    };

    Transfer t;
    std::uint64_t total = 0;
    std::uint64_t read = 0;
    // Holds bytes received but not yet written, because libcurl delivers pieces of arbitrary size.
    std::string pending;

    auto open_once = [&] {
        // Called for each piece and once more after the transfer; from the second time on it does
        // nothing.
        if (file) return;
        // The final response's headers are complete once the body starts (or the transfer ends).
        if (t.have_content_length && !t.content_length.empty()) {
            const auto n = tavolin::parse_int(t.content_length);
            // The digit test refuses forms a number parser may accept, such as a leading sign. An
            // invalid or excessive length is rejected before the file is created.
            if (!n || *n < 0 || t.content_length.find_first_not_of("0123456789") != std::string::npos)
                throw tavolin::ValueError("Ungültige Content-Length vom Server: " + t.content_length);
            total = static_cast<std::uint64_t>(*n);
            if (total > max_bytes) throw too_large();
        }
        file = open_destination(dest_path);
        created = true;
    };
    auto write_chunk = [&](std::string_view chunk) {
        // A short write may leave errno at 0, in which case EIO is reported instead.
        if (std::fwrite(chunk.data(), 1, chunk.size(), file) != chunk.size())
            tavolin::throw_os_error(errno ? errno : EIO, tavolin::u8string(dest_path));
        read += chunk.size();
        // total is 0 when the server sent no length, so the callback must not divide by it
        // unchecked.
        if (progress_cb) progress_cb(read, total);
    };

    t.on_body = [&](std::string_view d) {
        open_once();
        // Counts what really arrives, so the limit also holds without a Content-Length or with a
        // wrong one. With a limit of 100, 64 bytes written and 30 pending, 6 more fit and a piece
        // of 10 is refused. The min keeps the subtraction from wrapping.
        if (d.size() > max_bytes - std::min<std::uint64_t>(max_bytes, read + pending.size())) throw too_large();
        pending.append(d);
        std::size_t off = 0;
        // With a chunk size of 4, 3 pending bytes and 7 new ones make two writes of 4 and leave 2
        // for the next call. The erase comes after the loop, as the views point into pending.
        while (pending.size() - off >= DOWNLOAD_CHUNK_SIZE) {
            write_chunk(std::string_view(pending).substr(off, DOWNLOAD_CHUNK_SIZE));
            off += DOWNLOAD_CHUNK_SIZE;
        }
        pending.erase(0, off);
    };

    Options opt;
    opt.connect_timeout = DOWNLOAD_TIMEOUT_SECONDS;
    opt.low_speed_time = DOWNLOAD_TIMEOUT_SECONDS;
    opt.protocols = "https";  // what is started must not come over a connection anyone can change
    perform(url, opt, t);

    // An empty body does not trigger on_body, so the length check and the file creation happen
    // here.
    open_once();
    if (!pending.empty()) write_chunk(pending);
    std::FILE* f = file;
    // Cleared before closing by hand, so that Closer does not close the same FILE a second time
    // when an error is thrown.
    file = nullptr;
    // Buffered data may reach the disk only now, so a full disk can first show up here or at
    // fclose; both results are checked.
    if (std::fflush(f) != 0) {
        const int e = errno;
        std::fclose(f);
        tavolin::throw_os_error(e ? e : EIO, tavolin::u8string(dest_path));
    }
    if (std::fclose(f) != 0) tavolin::throw_os_error(errno ? errno : EIO, tavolin::u8string(dest_path));
    // The last step: any exception before this point makes Closer delete the file.
    complete = true;
}

// Each download gets a folder of its own with the fixed installer name in it. The caller removes
// the parent folder, not just the file.
fs::path make_installer_download_path() {
    return tavolin::make_private_temp_dir("tavolin_update_") / INSTALLER_FILE_NAME;
}

}  // namespace update_client
