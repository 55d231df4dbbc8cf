// The token requests: one HTTPS POST of a form through libcurl, answer capped in size.
#include <curl/curl.h>

#include <cstdlib>
#include <mutex>

#include "common/text.hpp"
#include "oauth/oauth.hpp"

namespace oauth {

namespace {

struct Body {
    std::string data;
    bool too_large = false;
};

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

HttpAnswer post_form(const std::string& url, const std::vector<std::pair<std::string, std::string>>& fields) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    CURL* h = curl_easy_init();
    if (!h) throw OAuthError("HTTP-Client konnte nicht angelegt werden.");
    struct Cleanup {
        CURL* h;
        curl_slist* headers = nullptr;
        ~Cleanup() {
            if (headers) curl_slist_free_all(headers);
            curl_easy_cleanup(h);
        }
    } cleanup{h};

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
    cleanup.headers = curl_slist_append(cleanup.headers, "Accept: application/json");
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 15L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, "Tavolin");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, cleanup.headers);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, form.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(form.size()));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_cb);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    if (const char* ca = std::getenv(CA_FILE_ENV); ca && *ca) curl_easy_setopt(h, CURLOPT_CAINFO, ca);

    const CURLcode rc = curl_easy_perform(h);
    if (body.too_large)
        throw OAuthError("Die Antwort des Anmeldedienstes " + host_of(url) + " ist zu groß.");
    if (rc != CURLE_OK) {
        const std::string why = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
        if (rc == CURLE_OPERATION_TIMEDOUT)
            throw tavolin::TimeoutError("Zeitüberschreitung beim Anmeldedienst " + host_of(url) + ": " + why);
        if (rc == CURLE_PEER_FAILED_VERIFICATION || rc == CURLE_SSL_CACERT_BADFILE)
            throw tavolin::SSLCertVerificationError("Zertifikat des Anmeldedienstes " + host_of(url) +
                                                    " nicht vertrauenswürdig: " + why);
        throw tavolin::ConnectionError("Verbindung zum Anmeldedienst " + host_of(url) + " fehlgeschlagen: " + why);
    }
    HttpAnswer a;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &a.status);
    a.body = std::move(body.data);
    return a;
}

}  // namespace oauth
