// URLDownloadToFile: an http or https address into a file, whole or not at all. A transfer cut
// short is tried again from where it stopped while the server still has the same file, and what
// came is kept beside the destination for the next call when the tries run out.

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "platform/fs/AsciiCase.h"
#include "platform/fs/Digits.h"
#include "platform/fs/Exit.h"
#include "platform/net/HttpResume.h"
#include "platform/net/NetText.h"
#include "platform/net/Pacer.h"
#include "platform/net/Retry.h"
#include "platform/net/TempDownload.h"
#include "platform/net/Transient.h"
#include "platform/net/wininet/Exchange.h"

namespace vutra::wininet {

using namespace detail;

namespace {

// The body is taken in pieces of this size, written as they come.
constexpr size_t kPiece = size_t{512} * 1024;
// A URL download goes to a file: 512 KiB, as the FTP and HTTP clients take (fewer, larger reads).
constexpr long kDownloadReceiveBufferBytes = 512L * 1024;
constexpr uint32_t kDownloadConnectTimeoutMs = 15000;

// The size the answer announces: -1 when it announces none, -2 when an announcement is not a
// size or two disagree.
int64_t announcedSize(const Answer& a) {
    int64_t size = -1;
    for (const auto& h : a.headers) {
        if (!equalsIgnoringAsciiCase(h.name, "Content-Length")) continue;
        size_t pos = 0;
        do {  // a list of equal values counts as one
            const size_t comma = h.value.find(',', pos);
            const std::string v =
                trim(h.value.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
            pos = comma == std::string::npos ? std::string::npos : comma + 1;
            const auto n = decimalDigits<int64_t>(v, 18);
            if (!n || (size >= 0 && *n != size)) return -2;
            size = *n;
        } while (pos != std::string::npos);
    }
    return size;
}

// The last value of the named header, or nothing.
std::optional<std::string> headerOf(const Answer& a, const char* name) {
    std::optional<std::string> value;
    for (const auto& h : a.headers) {
        if (equalsIgnoringAsciiCase(h.name, name)) value = h.value;
    }
    return value;
}

int32_t resultFromCode(Code code) {
    switch (code) {
        case ERROR_INTERNET_INVALID_URL:
            return INET_E_INVALID_URL;
        case ERROR_INTERNET_NAME_NOT_RESOLVED:
        case ERROR_INTERNET_CANNOT_CONNECT:
            return INET_E_CANNOT_CONNECT;
        case ERROR_HTTP_REDIRECT_FAILED:
            return INET_E_REDIRECT_FAILED;
        default:
            return INET_E_DOWNLOAD_FAILURE;
    }
}

// The Internet layer's codes for the failures of the line that net::isTransientCode names:
// refused, dropped, reset, or silent too long.
bool isTransientCode(Code code) {
    return code == ERROR_INTERNET_CANNOT_CONNECT || code == ERROR_INTERNET_CONNECTION_ABORTED ||
           code == ERROR_INTERNET_CONNECTION_RESET || code == ERROR_INTERNET_TIMEOUT;
}

// What one request came to (Again and Aborted, a close by signal: the part holds what came).
struct Outcome {
    net::Verdict verdict = net::Verdict::Done;
    int32_t result = S_OK;  // the call's result if this is the last attempt
    std::optional<std::chrono::seconds> retryAfter;
};

// One URL download: the part it fills and what is known of the file the part holds.
class UrlDownload {
  public:
    UrlDownload(std::string url, bool secure) : m_url(std::move(url)), m_secure(secure) {}

    int32_t run(const std::string& file) {
        const std::string digest = net::addressDigest(m_url);
        if (digest.empty()) return INET_E_INVALID_URL;
        // Beside the destination, locked; renamed into place only when complete.
        if (!m_part.open(file, "", digest)) return E_FAIL;
        m_known = m_part.recorded();
        m_known.digest = digest;
        Outcome last;
        net::RetryPlan plan;
        plan.retries = std::max(0, transferOptions().retries);
        // No events here, but a close by signal ends the wait: the window takes it once this call
        // returns.
        plan.abortRequested = closeSignalled;
        plan.startOver = [this] { return static_cast<bool>(m_part.restart()); };
        const net::RetryEnd end = net::runAttempts(
            [&] {
                last = attempt();
                return net::Attempt{last.verdict, last.retryAfter};
            },
            plan);
        switch (end.verdict) {
            case net::Verdict::Done:
                // A downloaded file is an ordinary file, not a private one.
                return m_part.commit() ? S_OK : E_FAIL;
            case net::Verdict::StartOver:
                return E_FAIL;
            case net::Verdict::Again:
            case net::Verdict::Aborted:
                putAside();
                return last.result;
            case net::Verdict::Failed:
                m_part.discard();
                return last.result;
        }
        return E_FAIL;
    }

  private:
    // Kept for the next call only when the server said what the data is of.
    void putAside() {
        if (m_known.size > 0 && !net::ifRangeValidator(m_known.etag, m_known.modified).empty()) {
            m_part.keep();
        } else {
            m_part.discard();
        }
    }

    Outcome attempt() {
        // The rest of what the part holds when the server can still tell it is the same file.
        const std::string validator = net::ifRangeValidator(m_known.etag, m_known.modified);
        uint64_t from = m_part.received();
        if (from > 0 &&
            (validator.empty() || m_known.size <= 0 || from >= static_cast<uint64_t>(m_known.size))) {
            if (!m_part.restart()) return {net::Verdict::Failed, E_FAIL, {}};
            from = 0;
        }
        std::vector<RequestHeader> headers;
        Hop hop;
        hop.url = m_url;
        hop.secure = m_secure;
        hop.connectTimeoutMs = kDownloadConnectTimeoutMs;
        hop.receiveBuffer = kDownloadReceiveBufferBytes;
        // The file is the server's answer; a proxy that refuses the tunnel fails the attempt.
        hop.serverAnswersOnly = true;
        if (from > 0) {
            // Goes with every hop of a redirect; Accept as the library sends it by default.
            headers = {{"Accept", "Accept: */*"},
                       {"Range", "Range: bytes=" + std::to_string(from) + "-"},
                       {"If-Range", "If-Range: " + validator}};
            hop.headers = &headers;
        }
        const uint32_t stallMs = static_cast<uint32_t>(std::max(1, transferOptions().stallSeconds)) * 1000u;
        std::unique_ptr<Exchange> x;
        long tunnel = 0;
        if (const Code code = openAnswer(std::move(hop), stallMs, x, &tunnel)) {
            // A tunnel refused by the proxy's policy stays refused; its word that the server is
            // down (502, 503, 504) is a passing failure like any other of the line.
            const bool transient = isTransientCode(code) && !net::tunnelRefusedByPolicy(tunnel);
            return {transient ? net::Verdict::Again : net::Verdict::Failed, resultFromCode(code), {}};
        }
        return takeAnswer(*x, from, stallMs);
    }

    // The final answer to a request from byte `from`: its body into the part when it is this
    // file's, from where the part ends or whole.
    Outcome takeAnswer(Exchange& x, uint64_t from, uint32_t stallMs) {
        const Answer& answer = x.answer;
        if (answer.status == 416 && from > 0) return {net::Verdict::StartOver, INET_E_DOWNLOAD_FAILURE, {}};
        if (net::isTransientStatus(answer.status)) {
            const auto after = headerOf(answer, "Retry-After");
            return {net::Verdict::Again, INET_E_DOWNLOAD_FAILURE,
                    after ? net::parseRetryAfter(*after) : std::nullopt};
        }
        if (answer.status != 200 && !(answer.status == 206 && from > 0)) {
            return {net::Verdict::Failed,
                    answer.status == 404 ? INET_E_RESOURCE_NOT_FOUND : INET_E_DOWNLOAD_FAILURE,
                    {}};
        }
        const int64_t announced = announcedSize(answer);
        if (announced == -2) return {net::Verdict::Failed, INET_E_DOWNLOAD_FAILURE, {}};
        const std::string etag = net::printableText(headerOf(answer, "ETag").value_or(""));
        const std::string modified = net::printableText(headerOf(answer, "Last-Modified").value_or(""));
        int64_t whole = announced;
        if (answer.status == 200) {
            // The whole file, whatever was asked: what the part held goes.
            if (m_part.received() > 0 && !m_part.restart()) return {net::Verdict::Failed, E_FAIL, {}};
            m_known = net::PartSource{m_known.digest, announced, modified, etag};
        } else {
            const auto range = net::parseContentRange(headerOf(answer, "Content-Range").value_or(""));
            if (!continuesPart(range, from, announced, etag, modified))
                return {net::Verdict::StartOver, INET_E_DOWNLOAD_FAILURE, {}};
            whole = range->total;
        }
        m_part.describeSource(m_known.size, m_known.modified, m_known.etag);
        return receive(x, whole, stallMs);
    }

    // A 206 answer continues the part only when it starts where the part ends, runs to the end of
    // the same file (size, ETag, date), and its length agrees.
    bool continuesPart(const std::optional<net::ContentRange>& range, uint64_t from, int64_t announced,
                       const std::string& etag, const std::string& modified) const {
        return range && static_cast<uint64_t>(range->first) == from && range->last + 1 == range->total &&
               range->total == m_known.size && etag == m_known.etag && modified == m_known.modified &&
               (announced < 0 || announced == range->total - range->first);
    }

    // The answer's body into the part, up to the whole file's `whole` bytes (-1: unknown).
    Outcome receive(Exchange& x, int64_t whole, uint32_t stallMs) {
        std::vector<char> buffer(kPiece);
        net::Clock& clock = net::steadyClock();
        const net::Pacer pacer(transferOptions().maxRate, clock.now(), 0);
        uint64_t taken = 0;
        for (;;) {
            size_t n = 0;
            if (const Code code = readBody(x, buffer.data(), buffer.size(), stallMs, n))
                return {isTransientCode(code) ? net::Verdict::Again : net::Verdict::Failed,
                        resultFromCode(code),
                        {}};
            if (n == 0) break;
            if (!m_part.receive(buffer.data(), n, whole)) return refusedPiece();
            taken += n;
            // The rate cap: the body is taken no faster than it allows, and the exchange holds
            // little, so the sender waits on the full socket (the library's own cap lets bursts
            // through). At a low cap the wait is long, so a close by signal ends it.
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(pacer.wait(clock.now(), taken));
            if (wait.count() > 0) {
                if (!net::waitUnlessAborted(wait, closeSignalled))
                    return {net::Verdict::Aborted, INET_E_DOWNLOAD_FAILURE, {}};
                excuseHold(x);
            }
        }
        if (whole >= 0 && m_part.received() != static_cast<uint64_t>(whole))
            return {net::Verdict::Failed, INET_E_DOWNLOAD_FAILURE, {}};
        return {};
    }

    // A piece the part would not take: a local write that failed, or more data than the server
    // announced.
    Outcome refusedPiece() const {
        const bool local = !m_part.writeError().empty() && !m_part.overran();
        return {net::Verdict::Failed, local ? E_FAIL : INET_E_DOWNLOAD_FAILURE, {}};
    }

    const std::string m_url;
    const bool m_secure;
    net::TempDownload m_part{transferOptions().minFreeSpace};
    net::PartSource m_known;
};

}  // namespace

int32_t URLDownloadToFile(void*, const std::string& url, const std::string& file, uint32_t, void*) {
    if (net::hasLineBreakOrNul(url) || url.empty()) return INET_E_INVALID_URL;
    const auto scheme = url.find("://");
    if (scheme == std::string::npos) return INET_E_INVALID_URL;
    const bool secure = equalsIgnoringAsciiCase(url.substr(0, scheme), "https");
    if (!secure && !equalsIgnoringAsciiCase(url.substr(0, scheme), "http")) return INET_E_UNKNOWN_PROTOCOL;
    if (file.empty() || file.back() == '/' || net::hasLineBreakOrNul(file)) return E_FAIL;
    return UrlDownload(url, secure).run(file);
}

}  // namespace vutra::wininet
