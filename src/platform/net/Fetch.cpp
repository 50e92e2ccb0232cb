#include "platform/net/Fetch.h"

#include <chrono>

#include "platform/net/Curl.h"
#include "platform/net/Redirect.h"
#include "platform/net/TransferEngine.h"

namespace vutra::net {

namespace {

constexpr long kConnectTimeoutMs = 5000;
constexpr long kTotalTimeoutMs = 15000;
constexpr long kMaxRedirects = 3;

size_t collect(char* data, size_t size, size_t count, void* user) {
    auto* body = static_cast<std::string*>(user);
    const size_t n = size * count;
    if (body->size() + n > kFetchMaxBytes) return 0;  // ends the transfer with a write error
    body->append(data, n);
    return n;
}

// One request to its end on the caller's thread: no events and no abort check, only the library's
// own time-outs (the engine keeps one connection cache for the whole chain).
CURLcode perform(TransferEngine& engine, CURL* h) {
    if (engine.add(h, {}) != CURLM_OK) return CURLE_FAILED_INIT;
    const auto ended = engine.run();
    engine.remove(h);
    return ended ? ended->outcome.code : CURLE_FAILED_INIT;
}

}  // namespace

std::optional<std::string> fetchText(const std::string& url, const TransferOptions& options) {
    const EasyHandle curl = newEasy();
    if (!curl) return std::nullopt;
    CURL* h = curl.get();
    std::string body;
    const std::string caFile = options.caFile;

    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are followed below, one by one, so that none leads from https to http.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    verifyPeer(h, caFile);
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kFetchMaxBytes));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);

    TransferEngine engine;
    if (!engine.usable()) return std::nullopt;
    std::string address = url;
    // 15 s for the whole chain, not for each of its requests.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTotalTimeoutMs);
    for (long hops = 0;; ++hops) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                .count();
        if (left <= 0) return std::nullopt;
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
        body.clear();
        curl_easy_setopt(h, CURLOPT_URL, address.c_str());
        if (perform(engine, h) != CURLE_OK) return std::nullopt;
        std::string next;
        const RedirectStep step = nextRedirect(h, address, next);
        if (step == RedirectStep::None) break;
        if (step == RedirectStep::Refused || hops == kMaxRedirects) return std::nullopt;
        address = next;
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // A redirect left unfollowed (no Location) is not the document either.
    if (status < 200 || status >= 300) return std::nullopt;
    return body;
}

}  // namespace vutra::net
