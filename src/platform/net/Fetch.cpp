#include "platform/net/Fetch.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/net/Curl.h"
#include "platform/net/HttpResume.h"
#include "platform/net/NetText.h"
#include "platform/net/Redirect.h"
#include "platform/net/TransferEngine.h"

namespace vutra::net {

namespace {

constexpr long kConnectTimeoutMs = 5000;
constexpr long kTotalTimeoutMs = 15000;
constexpr long kMaxRedirects = 3;
// The wait before a busy site is asked again: its Retry-After up to this, else a second.
constexpr std::chrono::milliseconds kLongestBusyWait{5000};
constexpr std::chrono::milliseconds kBusyWaitWithout{1000};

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

// One GET and the redirects it leads to, until `deadline`: the final answer's body, or why not.
// `busy` becomes the final answer's 503 or 429, with its Retry-After.
struct Answer {
    std::optional<std::string> body;
    std::string failure;
    bool busy = false;
    std::optional<std::chrono::seconds> retryAfter;
};

std::string libraryText(CURLcode code, const char* errors) {
    std::string text = curl_easy_strerror(code);
    const std::string extra = printableText(errors);
    if (!extra.empty() && extra != text) text += " (" + extra + ")";
    return text;
}

Answer fetchOnce(TransferEngine& engine, CURL* h, const std::string& url, std::string& body,
                 const char* errors, std::chrono::steady_clock::time_point deadline) {
    Answer a;
    std::string address = url;
    for (long hops = 0;; ++hops) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                .count();
        if (left <= 0) {
            a.failure = curl_easy_strerror(CURLE_OPERATION_TIMEDOUT);
            return a;
        }
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
        body.clear();
        curl_easy_setopt(h, CURLOPT_URL, address.c_str());
        if (const CURLcode code = perform(engine, h); code != CURLE_OK) {
            const long tunnel = tunnelStatus(h);
            if (tunnel != 0 && (tunnel < 200 || tunnel > 299)) {
                a.failure = "the proxy refused the tunnel (HTTP " + std::to_string(tunnel) + ")";
            } else if (code == CURLE_WRITE_ERROR || code == CURLE_FILESIZE_EXCEEDED) {
                a.failure = "the answer is larger than " + std::to_string(kFetchMaxBytes) + " bytes";
            } else {
                a.failure = libraryText(code, errors);
            }
            return a;
        }
        std::string next;
        const RedirectStep step = nextRedirect(h, address, next);
        if (step == RedirectStep::None) break;
        if (step == RedirectStep::Refused || hops == kMaxRedirects) {
            a.failure =
                "a redirect to an address that is not allowed (only http or https, never from https "
                "to http, at most " +
                std::to_string(kMaxRedirects) + ")";
            return a;
        }
        address = next;
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // A redirect left unfollowed (no Location) is not the document either.
    if (status >= 200 && status < 300) {
        a.body = body;
        return a;
    }
    a.failure = "the server answered HTTP " + std::to_string(status);
    a.busy = status == 503 || status == 429;
    curl_header* header = nullptr;
    if (a.busy && curl_easy_header(h, "Retry-After", 0, CURLH_HEADER, -1, &header) == CURLHE_OK && header)
        a.retryAfter = parseRetryAfter(header->value);
    return a;
}

}  // namespace

std::optional<std::string> fetchText(const std::string& url, const TransferOptions& options,
                                     std::string* failure) {
    const auto fail = [&](const std::string& why) -> std::optional<std::string> {
        if (failure) *failure = why;
        return std::nullopt;
    };
    const EasyHandle curl = newEasy();
    if (!curl) return fail("the HTTP library could not start");
    CURL* h = curl.get();
    std::string body;
    const std::string caFile = options.caFile;
    char errors[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are followed below, one by one, so that none leads from https to http.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errors);
    verifyPeer(h, caFile);
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kFetchMaxBytes));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);

    TransferEngine engine;
    if (!engine.usable()) return fail("the HTTP library could not start");
    // 15 s for the whole fetch, its second ask included, not for each of its requests.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTotalTimeoutMs);
    Answer answer = fetchOnce(engine, h, url, body, errors, deadline);
    if (answer.busy) {
        // A busy site is asked once more, as soon as it says, within the fetch's own bound.
        const auto wait = std::min(answer.retryAfter && answer.retryAfter->count() > 0
                                       ? std::chrono::milliseconds(*answer.retryAfter)
                                       : kBusyWaitWithout,
                                   kLongestBusyWait);
        if (std::chrono::steady_clock::now() + wait < deadline) {
            std::this_thread::sleep_for(wait);
            errors[0] = '\0';
            answer = fetchOnce(engine, h, url, body, errors, deadline);
        }
    }
    if (!answer.body) return fail(answer.failure);
    return answer.body;
}

}  // namespace vutra::net
