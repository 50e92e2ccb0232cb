#include "platform/net/HttpClient.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "platform/fs/Meter.h"
#include "platform/net/NetText.h"
#include "platform/net/Redirect.h"
#include "platform/net/TempDownload.h"
#include "platform/net/TransferLoop.h"
#include "platform/settings/Settings.h"

namespace vutra::net {

namespace {

constexpr long kMaxRedirects = 10;
constexpr const char* kCookieFileName = "cookies.txt";

// The address's scheme in lower case, and a form of it fit to show (no user or password);
// false when it does not parse.
bool inspectAddress(const std::string& address, std::string& scheme, std::string& shown) {
    const UrlHandle u = newUrl();
    if (!u || curl_url_set(u.get(), CURLUPART_URL, address.c_str(), 0) != CURLUE_OK) return false;
    char* part = nullptr;
    if (curl_url_get(u.get(), CURLUPART_SCHEME, &part, 0) != CURLUE_OK) return false;
    scheme = LibraryText(part).get();
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    curl_url_set(u.get(), CURLUPART_USER, nullptr, 0);
    curl_url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0);
    if (curl_url_get(u.get(), CURLUPART_URL, &part, 0) == CURLUE_OK)
        shown = printableText(LibraryText(part).get());
    return true;
}

// What names the address in a part's record: its scheme, host, port, user, path and query, as
// given (before any redirect).
std::string addressDigest(const std::string& address) {
    const UrlHandle u = newUrl();
    if (!u || curl_url_set(u.get(), CURLUPART_URL, address.c_str(), 0) != CURLUE_OK) return {};
    const auto part = [&](CURLUPart which, unsigned flags = 0) {
        char* text = nullptr;
        if (curl_url_get(u.get(), which, &text, flags) != CURLUE_OK) return std::string();
        return std::string(LibraryText(text).get());
    };
    const std::string query = part(CURLUPART_QUERY);
    const std::string port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    return sourceDigest(part(CURLUPART_SCHEME), part(CURLUPART_HOST), std::atoi(port.c_str()),
                        part(CURLUPART_USER), part(CURLUPART_PATH) + (query.empty() ? "" : "?" + query));
}

}  // namespace

struct HttpClient::Impl {
    HttpEvents* events = nullptr;
    std::string connection;
    std::vector<int32_t> numeric;
    std::string cookieFile;  // empty: no cookie folder given
    bool cookiesLoaded = false;
    std::string expectedSha256;

    // What the handle points to comes before it, and the handle after the loop: it goes first.
    std::string caFile;
    StringList headers;
    char errorBuffer[CURL_ERROR_SIZE] = {};
    TransferLoop loop;
    EasyHandle easy;
    bool busy = false;

    long status = 0;
    std::string reason;
    // The Content-Length of the answer being received: -1 when none was given; an unparsable or
    // second, different one marks the answer invalid.
    long long contentLength = -1;
    bool lengthInvalid = false;
    TempDownload* sink = nullptr;
    int lastPercent = -1;
    uint64_t bytesSeen = 0;  // headers and body of the running download
    std::string lastError;

    static size_t onHeader(char* data, size_t size, size_t count, void* user) {
        auto* self = static_cast<Impl*>(user);
        const size_t n = size * count;
        self->bytesSeen += n;
        std::string_view line(data, n);
        // Each answer (an interim one included) starts with its status line; keep the last.
        if (line.size() > 9 && line.substr(0, 5) == "HTTP/") {
            const size_t sp = line.find(' ');
            if (sp != std::string_view::npos && sp + 4 <= line.size()) {
                self->status = std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
                self->reason = sp + 5 <= line.size() ? printableText(line.substr(sp + 5), 200) : "";
            }
            self->contentLength = -1;
            self->lengthInvalid = false;
        } else if (!self->noteLength(line)) {
            return 0;  // a file whose length claim is false is not received at all
        }
        return n;
    }

    // Content-Length, which the library checks neither for sense nor for a second, different
    // value. False for an invalid claim in an answer that would carry the file.
    bool noteLength(std::string_view line) {
        static constexpr std::string_view kName = "content-length:";
        if (line.size() < kName.size()) return true;
        for (size_t i = 0; i < kName.size(); ++i) {
            if (std::tolower(static_cast<unsigned char>(line[i])) != kName[i]) return true;
        }
        std::string_view v = line.substr(kName.size());
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
        while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n'))
            v.remove_suffix(1);
        long long value = -1;
        if (!v.empty() && v.size() <= 18 && v.find_first_not_of("0123456789") == std::string_view::npos)
            value = std::stoll(std::string(v));
        if (value < 0 || (contentLength >= 0 && contentLength != value)) {
            lengthInvalid = true;
        } else {
            contentLength = value;
        }
        return !(lengthInvalid && status == 200);
    }

    static size_t onData(char* data, size_t size, size_t count, void* user) {
        auto* self = static_cast<Impl*>(user);
        if (self->loop.turnIsOver()) return CURL_WRITEFUNC_PAUSE;
        const size_t n = size * count;
        self->bytesSeen += n;
        // Only an answer of 200 carries the file: a redirect's or an error's page passes unstored.
        if (self->status != 200) return n;
        if (!self->sink || !self->sink->receive(data, n, self->contentLength)) return 0;
        return n;
    }

    bool ensureHandle() {
        if (!easy) easy = newEasy();
        return easy != nullptr;
    }

    void applyOptions() {
        const Settings& s = settings();
        caFile = s.caFile;
        CURL* const handle = easy.get();
        setTransferDefaults(handle, caFile, errorBuffer, onHeader, onData, this);
        curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
        // Redirects are followed by Download, one by one, so that none leads from https to http.
        curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(handle, CURLOPT_USERAGENT, "vutra");
        headers.reset();
        if (!connection.empty()) appendLine(headers, "Connection: " + connection);
        curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
        if (!cookieFile.empty() && !cookiesLoaded) {
            // Turns the cookie engine on and reads the stored cookies at the next transfer.
            curl_easy_setopt(handle, CURLOPT_COOKIEFILE, cookieFile.c_str());
            cookiesLoaded = true;
        }
    }

    // Written whole after every download, readable by the user only.
    void saveCookies() {
        if (cookieFile.empty() || !easy) return;
        curl_slist* list = nullptr;
        if (curl_easy_getinfo(easy.get(), CURLINFO_COOKIELIST, &list) != CURLE_OK) return;
        const StringList cookies(list);
        std::string text = "# Netscape HTTP Cookie File\n";
        for (const curl_slist* item = cookies.get(); item; item = item->next)
            text += std::string(item->data) + "\n";
        // A cookie that cannot be kept costs the next request its session, nothing more.
        (void)fs::writeWholeFile(cookieFile, text, fs::FileMode::Private);
    }

    void emitProgress() {
        if (!sink || !events) return;
        const int pct = meterAndPercent(easy.get());
        // Only an answer of 200 is the file whose progress the events follow.
        if (pct >= 0 && status == 200 && pct != lastPercent) {
            lastPercent = pct;
            events->PercentDone(pct);
        }
    }

    std::string libraryError(CURLcode code) const {
        std::string text = curl_easy_strerror(code);
        const std::string extra = printableText(errorBuffer);
        if (!extra.empty() && extra != text) text += " (" + extra + ")";
        return text;
    }

    // How a chain of requests ended: the last transfer's outcome and whether a redirect was refused.
    struct Chain {
        TransferLoop::Outcome out;
        RedirectStep step = RedirectStep::None;
        int stallSeconds = 0;
    };

    Status download(const std::string& address, const std::string& localPath, const std::string& expected,
                    std::string& shown) {
        if (Status usable = check(address, shown); !usable) return usable;
        TempDownload file;
        if (Status opened = file.open(localPath, expected, addressDigest(address)); !opened) return opened;
        const fs::MeterScope meter;
        const Chain chain = follow(address, file);
        saveCookies();
        if (Status received = judge(chain, file); !received) {
            file.discard();
            return received;
        }
        if (lastPercent != 100 && events) events->PercentDone(100);
        return file.commit();
    }

    // Why the address cannot be downloaded now; `shown` becomes the address as texts may show it.
    Status check(const std::string& address, std::string& shown) {
        std::string scheme;
        if (busy) return Failure{"another download is running"};
        if (hasLineBreakOrNul(address) || !inspectAddress(address, scheme, shown)) {
            return Failure{"not a valid address"};
        }
        if (scheme != "http" && scheme != "https")
            return Failure{"only http and https addresses are allowed"};
        if (hasLineBreakOrNul(connection)) return Failure{"the connection setting holds a line break or NUL"};
        if (hasLineBreakOrNul(cookieFile)) return Failure{"the cookie folder holds a line break or NUL"};
        if (!ensureHandle()) return Failure{"the HTTP library could not start"};
        return {};
    }

    // Requests the address and each redirect it leads to, the answer's body going to `file`.
    Chain follow(const std::string& address, TempDownload& file) {
        busy = true;
        applyOptions();
        sink = &file;
        lastPercent = -1;
        TransferLoop::Watch watch;
        watch.onStep = [this] { emitProgress(); };
        watch.abortRequested = [this] {
            int32_t abort = 0;
            if (events) events->AbortCheck(abort);
            return abort != 0;
        };
        watch.stallSeconds = std::max(1, settings().stallSeconds);
        watch.bytesSeen = &bytesSeen;
        Chain chain;
        chain.stallSeconds = watch.stallSeconds;
        std::string current = address;
        for (long hops = 0;; ++hops) {
            curl_easy_setopt(easy.get(), CURLOPT_URL, current.c_str());
            status = 0;
            reason.clear();
            contentLength = -1;
            lengthInvalid = false;
            errorBuffer[0] = '\0';
            bytesSeen = 0;
            chain.out = loop.run(easy.get(), watch);
            std::string next;
            if (chain.out.code != CURLE_OK ||
                (chain.step = nextRedirect(easy.get(), current, next)) != RedirectStep::Follow) {
                break;
            }
            if (hops == kMaxRedirects) {
                chain.step = RedirectStep::Refused;
                break;
            }
            current = next;
        }
        sink = nullptr;
        busy = false;
        return chain;
    }

    // Whether what arrived is the whole file.
    Status judge(const Chain& chain, const TempDownload& file) const {
        const TransferLoop::Outcome& out = chain.out;
        if (out.aborted) return Failure{"aborted"};
        if (out.stalled)
            return Failure{"the server sent nothing for " + std::to_string(chain.stallSeconds) + " s"};
        if (lengthInvalid && status == 200)
            return Failure{"the server announced an invalid or conflicting length"};
        if (out.code != CURLE_OK) {
            // A local write that failed (a full disk) says so, rather than the library's generic text.
            const std::string writeError = file.writeError();
            return Failure{writeError.empty() ? libraryError(out.code) : writeError};
        }
        if (chain.step == RedirectStep::Refused) {
            return Failure{
                "a redirect to an address that is not allowed (only http or https, never from https to "
                "http, at most " +
                std::to_string(kMaxRedirects) + ")"};
        }
        long code = 0;
        curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &code);
        // Only 200 carries the file: 204 and every other answer, a redirect without a target
        // included, fail.
        if (code != 200)
            return Failure{"HTTP " + std::to_string(code) + (reason.empty() ? "" : " " + reason)};
        if (contentLength >= 0 && file.received() != static_cast<uint64_t>(contentLength)) {
            return Failure{"the server announced " + std::to_string(contentLength) + " bytes but sent " +
                           std::to_string(file.received())};
        }
        return {};
    }
};

HttpClient::HttpClient() : m(std::make_unique<Impl>()) {}
HttpClient::~HttpClient() = default;

void HttpClient::setEvents(HttpEvents* events) {
    m->events = events;
}

void HttpClient::SetConnection(const std::string& value) {
    m->connection = value;
}

void HttpClient::SetNumeric(int32_t value) {
    m->numeric.push_back(value);
}

const std::vector<int32_t>& HttpClient::numericSettings() const {
    return m->numeric;
}

void HttpClient::SetCookieFolder(const std::string& folder) {
    std::string f = folder;
    while (f.size() > 1 && f.back() == '/') f.pop_back();
    m->cookieFile = f.empty() ? std::string() : f + "/" + kCookieFileName;
    m->cookiesLoaded = false;
}

int32_t HttpClient::RefuseTransfer(const std::string& address, const std::string&,
                                   const std::string& reason) {
    m->expectedSha256.clear();
    m->lastError = "Download failed for " + printableText(address) + ": " + printableText(reason);
    return 0;
}

int32_t HttpClient::Download(const std::string& address, const std::string& localPath) {
    const std::string expected = std::exchange(m->expectedSha256, {});
    std::string shown;
    const Status done = m->download(address, localPath, expected, shown);
    if (done) return 1;
    m->lastError =
        "Download failed" + (shown.empty() ? std::string() : " for " + shown) + ": " + done.error();
    return 0;
}

void HttpClient::SetExpectedSha256(const std::string& hex) {
    m->expectedSha256 = hex;
}

std::string HttpClient::GetLastErrorText() const {
    return m->lastError;
}

}  // namespace vutra::net
