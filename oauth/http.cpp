// The token requests: one HTTPS POST of a form through libcurl, answer capped in size.
// libcurl is loaded when the first request is made, so that the programs start without it
// (only a sign-in or a token refresh needs it); Windows builds link it statically.
#include <curl/curl.h>
#ifndef _WIN32
#include <dlfcn.h>
#endif

#include <cstdlib>
#include <mutex>
#include <optional>

#include "common/text.hpp"
#include "oauth/oauth.hpp"

namespace oauth {

namespace {

// The calls used from libcurl, as pointers, so that the rest of the code is the same whether the
// library is linked or loaded. The order of the members matters: the Windows table is filled by
// position.
struct CurlApi {
    CURLcode (*global_init)(long);
    CURL* (*easy_init)();
    CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
    CURLcode (*easy_perform)(CURL*);
    CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
    void (*easy_cleanup)(CURL*);
    curl_slist* (*slist_append)(curl_slist*, const char*);
    void (*slist_free_all)(curl_slist*);
    const char* (*easy_strerror)(CURLcode);
};

#ifdef _WIN32
const CurlApi& curl_api() {
    // A function-local static is initialised once even when threads race here, so global_init has
    // finished before any caller can create a handle.
    static const CurlApi api = [] {
        CurlApi a{&curl_global_init, &curl_easy_init,    &curl_easy_setopt,    &curl_easy_perform, &curl_easy_getinfo,
                  &curl_easy_cleanup, &curl_slist_append, &curl_slist_free_all, &curl_easy_strerror};
        a.global_init(CURL_GLOBAL_DEFAULT);
        return a;
    }();
    return api;
}
#else
// Looks up one function and stores it in the type of its table slot. ok is only ever set to false,
// so a single test after a row of calls covers all of them.
template <class F>
void bind(void* lib, const char* name, F& f, bool& ok) {
    f = reinterpret_cast<F>(::dlsym(lib, name));
    if (!f) ok = false;
}

const CurlApi& curl_api() {
    // The empty optional is remembered as well: after a failed load, later calls throw the same
    // error without trying again until the program is restarted.
    static const std::optional<CurlApi> api = []() -> std::optional<CurlApi> {
        // RTLD_NOW makes unresolved symbols fail here rather than in the middle of a request. The
        // library stays loaded after success, because the table points into it.
        void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
        if (!lib) return std::nullopt;
        CurlApi a{};
        bool ok = true;
        bind(lib, "curl_global_init", a.global_init, ok);
        bind(lib, "curl_easy_init", a.easy_init, ok);
        bind(lib, "curl_easy_setopt", a.easy_setopt, ok);
        bind(lib, "curl_easy_perform", a.easy_perform, ok);
        bind(lib, "curl_easy_getinfo", a.easy_getinfo, ok);
        bind(lib, "curl_easy_cleanup", a.easy_cleanup, ok);
        bind(lib, "curl_slist_append", a.slist_append, ok);
        bind(lib, "curl_slist_free_all", a.slist_free_all, ok);
        bind(lib, "curl_easy_strerror", a.easy_strerror, ok);
        if (!ok) return std::nullopt;
        a.global_init(CURL_GLOBAL_DEFAULT);
        return a;
    }();
    if (!api) throw OAuthError("Die HTTPS-Bibliothek (libcurl) fehlt; ohne sie ist keine Anmeldung möglich.");
    return *api;
}
#endif

struct Body {
    std::string data;
    bool too_large = false;
};

// Called by libcurl for each piece of the answer, which is not null-terminated. Returning fewer
// bytes than were offered aborts the transfer; too_large records that the cap was the reason. An
// answer of exactly MAX_JSON_BYTES still passes.
size_t write_cb(char* data, size_t size, size_t n, void* user) {
    auto* b = static_cast<Body*>(user);
    if (b->data.size() + size * n > MAX_JSON_BYTES) {
        b->too_large = true;
        return 0;
    }
    b->data.append(data, size * n);
    return size * n;
}

// The host of a URL for messages (never its query, which might carry a code).
std::string host_of(const std::string& url) {
    const auto start = url.find("://");
    const std::size_t b = start == std::string::npos ? 0 : start + 3;
    const auto e = url.find_first_of("/?#", b);
    return url.substr(b, e == std::string::npos ? std::string::npos : e - b);
}

}  // namespace

// Sends the fields and returns whatever status the server gave, so callers must check it: a 400 is
// an answer, not an exception. Exceptions stand for a missing library, a failed transfer or an
// oversized body.
HttpAnswer post_form(const std::string& url, const std::vector<std::pair<std::string, std::string>>& fields) {
    const CurlApi& api = curl_api();  // loads and sets libcurl up once, thread-safe
    CURL* h = api.easy_init();
    if (!h) throw OAuthError("HTTP-Client konnte nicht angelegt werden.");
    // Releases the header list and the handle on every way out, including the throws below.
    // headers starts as null so that the destructor also works before a list exists.
    struct Cleanup {
        const CurlApi& api;
        CURL* h;
        curl_slist* headers = nullptr;
        ~Cleanup() {
            if (headers) api.slist_free_all(headers);
            api.easy_cleanup(h);
        }
    } cleanup{api, h};

    std::string form;
    for (const auto& [k, v] : fields) {
        if (!form.empty()) form += '&';
        form += url_encode(k) + "=" + url_encode(v);
    }
    struct Wipe {  // codes and refresh tokens do not stay behind in freed memory
        std::string& s;
        ~Wipe() { std::fill(s.begin(), s.end(), '\0'); }
    } wipe{form};
    Body body;
    char errbuf[CURL_ERROR_SIZE] = {0};
    cleanup.headers = api.slist_append(cleanup.headers, "Accept: application/json");
    api.easy_setopt(h, CURLOPT_URL, url.c_str());
    api.easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    // Without this libcurl may use signals for time-outs, which is unsuitable in a program with
    // several threads.
    api.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    api.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    // A redirect comes back as its 3xx status, and the form with its codes is not sent on to
    // another address.
    api.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    api.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    api.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // Connecting may take 15 s, and that time counts towards the 60 s allowed for the whole
    // request.
    api.easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 15L);
    api.easy_setopt(h, CURLOPT_TIMEOUT, 60L);
    api.easy_setopt(h, CURLOPT_USERAGENT, "Tavolin");
    api.easy_setopt(h, CURLOPT_HTTPHEADER, cleanup.headers);
    // libcurl keeps this pointer and does not copy the text, so form must stay alive and unchanged
    // until easy_perform returns. Setting it also makes the request a POST.
    api.easy_setopt(h, CURLOPT_POSTFIELDS, form.c_str());
    api.easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(form.size()));
    api.easy_setopt(h, CURLOPT_WRITEFUNCTION, write_cb);
    api.easy_setopt(h, CURLOPT_WRITEDATA, &body);
    // An unset or empty variable keeps libcurl's default certificate store.
    if (const char* ca = std::getenv(CA_FILE_ENV); ca && *ca) api.easy_setopt(h, CURLOPT_CAINFO, ca);

    const CURLcode rc = api.easy_perform(h);
    // Tested before rc, because the aborted write also makes easy_perform fail and would otherwise
    // be reported as a connection error.
    if (body.too_large)
        throw OAuthError("Die Antwort des Anmeldedienstes " + host_of(url) + " ist zu groß.");
    if (rc != CURLE_OK) {
        // The buffer holds the more detailed text but may stay empty, in which case the general
        // text for the code is used.
        const std::string why = errbuf[0] ? std::string(errbuf) : std::string(api.easy_strerror(rc));
        // Time-outs and certificate failures have exception types of their own; any other code,
        // such as a failed name lookup, becomes a ConnectionError.
        if (rc == CURLE_OPERATION_TIMEDOUT)
            throw tavolin::TimeoutError("Zeitüberschreitung beim Anmeldedienst " + host_of(url) + ": " + why);
        if (rc == CURLE_PEER_FAILED_VERIFICATION || rc == CURLE_SSL_CACERT_BADFILE)
            throw tavolin::SSLCertVerificationError("Zertifikat des Anmeldedienstes " + host_of(url) +
                                                    " nicht vertrauenswürdig: " + why);
        throw tavolin::ConnectionError("Verbindung zum Anmeldedienst " + host_of(url) + " fehlgeschlagen: " + why);
    }
    HttpAnswer a;
    // The call is variadic, so the compiler does not check the target: libcurl writes a long
    // through this pointer.
    api.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &a.status);
    a.body = std::move(body.data);
    return a;
}

}  // namespace oauth
