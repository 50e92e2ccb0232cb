#include "platform/net/HttpClient.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "platform/fs/AsciiCase.h"
#include "platform/fs/Digits.h"
#include "platform/fs/Meter.h"
#include "platform/net/AheadList.h"
#include "platform/net/Busy.h"
#include "platform/net/Download.h"
#include "platform/net/HttpResume.h"
#include "platform/net/NetText.h"
#include "platform/net/Redirect.h"
#include "platform/net/Retry.h"
#include "platform/net/Sink.h"
#include "platform/net/TempDownload.h"
#include "platform/net/TransferLoop.h"
#include "platform/net/Transient.h"
#include "platform/net/Watchdog.h"

namespace vutra::net {

namespace {

constexpr long kMaxRedirects = 10;

// Why a chain of redirects was stopped; the same for a download and a fetch into memory.
std::string refusedRedirectText() {
    return "a redirect to an address that is not allowed (only http or https, never from https to http, at "
           "most " +
           std::to_string(kMaxRedirects) + ")";
}

constexpr const char* kCookieFileName = "cookies.txt";

// The address's scheme in lower case, and a form of it fit to show (no user or password);
// false when it does not parse.
bool inspectAddress(const std::string& address, std::string& scheme, std::string& shown) {
    const UrlHandle u = newUrl();
    if (!u || curl_url_set(u.get(), CURLUPART_URL, address.c_str(), 0) != CURLUE_OK) return false;
    char* part = nullptr;
    if (curl_url_get(u.get(), CURLUPART_SCHEME, &part, 0) != CURLUE_OK) return false;
    scheme = asciiLowered(LibraryText(part).get());
    curl_url_set(u.get(), CURLUPART_USER, nullptr, 0);
    curl_url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0);
    if (curl_url_get(u.get(), CURLUPART_URL, &part, 0) == CURLUE_OK)
        shown = printableText(LibraryText(part).get());
    return true;
}

// Where a tunnel to the address leads: "host:port".
std::string tunnelTarget(const std::string& address) {
    const UrlHandle u = newUrl();
    char* host = nullptr;
    char* port = nullptr;
    if (!u || curl_url_set(u.get(), CURLUPART_URL, address.c_str(), 0) != CURLUE_OK ||
        curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) {
        return {};
    }
    const LibraryText hostText(host);
    if (curl_url_get(u.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) != CURLUE_OK)
        return printableText(hostText.get());
    return printableText(std::string(hostText.get()) + ":" + LibraryText(port).get());
}

// An answer's status line (each answer, an interim one included, starts with one): true, with
// `status` and `reason` set when the line has them (the leading digits of the code: libcurl passes
// a status line only with three).
bool readStatusLine(std::string_view line, long& status, std::string& reason) {
    if (line.size() <= 9 || line.substr(0, 5) != "HTTP/") return false;
    const size_t sp = line.find(' ');
    if (sp != std::string_view::npos && sp + 4 <= line.size()) {
        long code = 0;
        std::from_chars(line.data() + sp + 1, line.data() + sp + 4, code);
        status = code;
        reason = sp + 5 <= line.size() ? printableText(line.substr(sp + 5), 200) : "";
    }
    return true;
}

// A Content-Length into `length` (-1: none yet). The library checks it neither for sense nor for a
// second, different value: false for such a one, `length` left as it was.
bool takeLength(std::string_view value, long long& length) {
    const long long v = decimalDigits<long long>(value, 18).value_or(-1);
    if (v < 0 || (length >= 0 && length != v)) return false;
    length = v;
    return true;
}

// Whether the data of an unfinished download may be continued by a later request: the server said
// how large the file is and named the data (ETag or Last-Modified), or the whole will be checked by
// its listed size and digest (`listed` >= 0).
bool resumable(int64_t size, int64_t listed, const std::string& etag, const std::string& modified) {
    return size > 0 && (listed >= 0 || !ifRangeValidator(etag, modified).empty());
}

// Whether a transfer that failed before a byte of the answer came was turned away: its connection
// refused, or closed on it as soon as made, as a server does that takes no more connections at once.
bool turnedAway(CURL* easy, const TransferEngine::Outcome& out, uint64_t answerBytes) {
    if (out.stalled || out.headersLate || out.aborted || answerBytes > 0) return false;
    if (out.code == CURLE_COULDNT_CONNECT) return true;
    if (out.code != CURLE_RECV_ERROR && out.code != CURLE_SEND_ERROR && out.code != CURLE_GOT_NOTHING)
        return false;
    long connects = 0;
    curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects);
    return connects > 0;
}

}  // namespace

struct HttpClient::Impl {
    explicit Impl(TransferOptions o) : options(std::move(o)) {
        configureEngine();
        busyBudget.setTotal(std::chrono::seconds(options.busySeconds));
        loop.setOthersEnded([this](const TransferEngine::Ended& ended) { aheadEnded(ended); });
    }
    ~Impl() { aheads.drop(); }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    TransferOptions options;  // as the job started
    BusyBudget busyBudget;    // the waits on busy answers (503, 429) of every download
    HttpEvents* events = nullptr;
    std::string connection;
    std::vector<int32_t> numeric;
    std::string cookieFile;  // empty: no cookie folder given
    // What this client last wrote to it: the same jar is not written (and synced) again.
    std::optional<std::string> savedCookies;
    bool cookiesLoaded = false;
    std::string expectedSha256;
    std::optional<uint64_t> expectedSize;

    // What the handle points to comes before it, and the handle after the loop: it goes first.
    std::string caFile;
    ShareHandle cookieStore;  // with several transfers, the cookies they all send and keep
    StringList headers;
    TransferLoop loop;
    // Download's own request, as the download current in the list of those begun ahead would be:
    // the body of an answer that carries the file goes to `sink` or `memory`; a redirect's or an
    // error's page passes unstored.
    struct Turn final : net::Download {
        Turn(TransferEngine& engine, Impl& owner) : net::Download(engine), m_owner(owner) {}

      private:
        bool readHeader(std::string_view line) override { return m_owner.readHeaderLine(line); }
        bool carriesFile() const override {
            return m_owner.carriesFile() && (m_owner.sink || m_owner.memory);
        }
        bool describe() override {
            if (!m_owner.sink) return true;
            if (m_owner.taking == Taking::Undecided) m_owner.takeAnswer();
            return m_owner.taking == Taking::File;
        }
        int64_t announced() const override { return m_owner.sink ? m_owner.whole : -1; }
        Impl& m_owner;
    } turn{loop.engine(), *this};
    bool busy = false;

    // Of the answer being received (an interim one or a redirect included):
    long status = 0;
    std::string reason;
    bool headersEnded = false;  // the final answer's header block is complete
    // The Content-Length: -1 when none was given; an unparsable or second, different one marks
    // the answer invalid.
    long long contentLength = -1;
    bool lengthInvalid = false;
    std::string etag, lastModified;
    std::optional<ContentRange> contentRange;
    std::optional<std::chrono::seconds> retryAfter;

    // Of the running attempt:
    uint64_t rangeFrom = 0;  // the Range asked for starts here; 0: the whole file was asked for
    PartSource known;        // what the part holds data of, as far as anyone has said
    // The download's listed size when its digest is given too, else -1: the whole is checked, so
    // a part may be continued without a validator.
    int64_t listed = -1;
    enum class Taking {
        Undecided,  // no body of the final answer yet
        File,       // the body goes to the part
        StartOver,  // a range answer that does not continue the part: ask for the whole file
        Failed,     // the part could not be emptied for a whole answer
    } taking = Taking::Undecided;
    int64_t whole = -1;  // the whole file's size as the answer taken gives it
    TempDownload* sink = nullptr;
    MemorySink* memory = nullptr;  // a download into memory in place of `sink`
    Progress progress;             // of the running entry
    std::string lastError;

    // A download begun ahead of its turn, beside Download's own on the client's engine: a GET of
    // the whole file that follows no redirect. It ends in its part, whole or not, and waits there
    // for Download; only a 200 that brought every announced byte counts, anything else is fetched
    // in its turn as usual.
    struct Ahead final : net::Download {
        using net::Download::Download;
        StringList headers;
        int64_t listed = -1;  // as Download's
        long status = 0;
        std::string reason;
        bool headersEnded = false;
        long long contentLength = -1;
        bool lengthInvalid = false;
        std::string etag, lastModified;

        // What the part's record gives as the file's size, as Download's would.
        int64_t sourceSize() const { return contentLength >= 0 ? contentLength : listed; }

      private:
        bool readHeader(std::string_view line) override {
            if (readStatusLine(line, status, reason)) {
                contentLength = -1;
                lengthInvalid = false;
                etag.clear();
                lastModified.clear();
            } else if (line == "\r\n" || line == "\n") {
                headersEnded = status >= 200;
            } else if (const auto v = headerValue(line, "ETag")) {
                etag = printableText(*v);
            } else if (const auto date = headerValue(line, "Last-Modified")) {
                lastModified = printableText(*date);
            } else if (const auto length = headerValue(line, "Content-Length")) {
                if (!takeLength(*length, contentLength)) lengthInvalid = true;
                if (lengthInvalid && status == 200) return false;
            }
            return true;
        }
        bool carriesFile() const override { return status == 200; }
        bool describe() override {
            part->describeSource(sourceSize(), lastModified, etag);
            return true;
        }
        int64_t announced() const override { return contentLength; }
    };
    AheadList<Ahead> aheads{[this](Ahead& a) { stopAhead(a); }};
    std::vector<UpcomingFile> upcoming;  // what the caller will ask for after the next file
    int underWayLimit = 1;               // connections, fewer once the server refused one
    bool mainRunning = false;            // Download's own transfer is under way

    bool parallel() const { return options.connections > 1; }

    void configureEngine() {
        underWayLimit = std::max(1, options.connections);
        // Over HTTP/2 the transfers share one connection (the multi handle multiplexes by
        // default); else each has its own, up to this many.
        loop.shareAmong(options.connections, options.maxRate);
    }

    // A header line of the answer being received. False stops the transfer.
    bool readHeaderLine(std::string_view line) {
        // Keep the last answer's.
        if (readStatusLine(line, status, reason)) {
            contentLength = -1;
            lengthInvalid = false;
            etag.clear();
            lastModified.clear();
            contentRange.reset();
            retryAfter.reset();
        } else if (line == "\r\n" || line == "\n") {
            // An interim answer's block is followed by another answer's.
            headersEnded = status >= 200;
        } else if (!noteHeader(line)) {
            return false;  // a file whose length claim is false is not received at all
        }
        return true;
    }

    // Whether the answer being received may carry the file.
    bool carriesFile() const { return status == 200 || (status == 206 && rangeFrom > 0); }

    // Notes what the answer says of the file. False for an invalid length claim in an answer that
    // would carry the file.
    bool noteHeader(std::string_view line) {
        if (const auto v = headerValue(line, "ETag")) {
            etag = printableText(*v);
        } else if (const auto date = headerValue(line, "Last-Modified")) {
            lastModified = printableText(*date);
        } else if (const auto range = headerValue(line, "Content-Range")) {
            contentRange = parseContentRange(*range);
        } else if (const auto after = headerValue(line, "Retry-After")) {
            retryAfter = parseRetryAfter(*after);
        } else if (const auto length = headerValue(line, "Content-Length")) {
            return noteLength(*length);
        }
        return true;
    }

    // Content-Length, which the library checks neither for sense nor for a second, different
    // value.
    bool noteLength(std::string_view v) {
        if (!takeLength(v, contentLength)) lengthInvalid = true;
        if (memory && carriesFile() && !lengthInvalid && !memory->acceptsAnnounced(contentLength))
            return false;
        return !(lengthInvalid && carriesFile());
    }

    // Decides, before the first byte of the final answer's body is stored, whether that body
    // continues the part, replaces it, or is not this file's data at all.
    void takeAnswer() {
        if (status == 200) {
            // The whole file, whatever was asked: what the part held goes.
            if (sink->received() > 0 && !sink->restart()) {
                taking = Taking::Failed;
                return;
            }
            whole = contentLength;
            known = PartSource{known.digest, contentLength >= 0 ? contentLength : listed, lastModified, etag};
        } else {
            const bool continues =
                contentRange && static_cast<uint64_t>(contentRange->first) == rangeFrom &&
                contentRange->last + 1 == contentRange->total && contentRange->total == known.size &&
                etag == known.etag && lastModified == known.modified &&
                (contentLength < 0 || contentLength == contentRange->total - contentRange->first);
            if (!continues) {
                taking = Taking::StartOver;
                return;
            }
            whole = contentRange->total;
        }
        sink->describeSource(known.size, known.modified, known.etag);
        taking = Taking::File;
    }

    bool ensureHandle() {
        if (!turn.easy) turn.easy = newEasy();
        return turn.easy != nullptr;
    }

    // `validator` (an ETag or a date) names the data the part holds from byte `rangeFrom` on.
    void applyOptions(const std::string& validator) {
        std::vector<std::string> extra;
        // Asked by hand: the library's own resume turns a changed file into an error and drops the
        // body that would replace the part.
        if (rangeFrom > 0) {
            extra.push_back("Range: bytes=" + std::to_string(rangeFrom) + "-");
            if (!validator.empty()) extra.push_back("If-Range: " + validator);
        }
        setUpRequest(turn.easy.get(), turn.errorBuffer, net::Download::onHeader, net::Download::onData,
                     static_cast<net::Download*>(&turn), headers, extra);
        loadCookies();
    }

    // What every request of the client is, Download's and those begun ahead of their turn alike:
    // http or https, redirects not followed, the same User-Agent and Connection header (then
    // `extra`, in `lines`, which must outlive the transfer) and the same cookies.
    void setUpRequest(CURL* handle, char* errors, Receiver header, Receiver body, void* receiver,
                      StringList& lines, const std::vector<std::string>& extra) {
        caFile = options.caFile;
        setTransferDefaults(handle, caFile, errors, header, body, receiver);
        curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
        // Redirects are followed by Download, one by one, so that none leads from https to http.
        curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(handle, CURLOPT_USERAGENT, "vutra");
        // HTTP/2 where the server offers it over TLS (the library's default, said here): several
        // transfers then share one connection (see aimAt).
        curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
        lines.reset();
        if (!connection.empty()) appendLine(lines, "Connection: " + connection);
        for (const std::string& line : extra) appendLine(lines, line);
        curl_easy_setopt(handle, CURLOPT_HTTPHEADER, lines.get());
        if (cookieStore) curl_easy_setopt(handle, CURLOPT_SHARE, cookieStore.get());
    }

    // Points the request set up on `handle` at `address`. With several transfers to an https
    // address, one waits to learn whether a connection being made can carry it too (HTTP/2, which
    // the TLS handshake tells) rather than open its own meanwhile. Plain http is HTTP/1.1 here, and
    // the library learns that only from an answer, waking the waiting transfers no sooner than
    // another ends: they would go one after the other.
    void aimAt(CURL* handle, const std::string& address) const {
        curl_easy_setopt(handle, CURLOPT_URL, address.c_str());
        const bool mayMultiplex = parallel() && startsWithIgnoringAsciiCase(address, "https:");
        curl_easy_setopt(handle, CURLOPT_PIPEWAIT, mayMultiplex ? 1L : 0L);
    }

    // The stored cookies, read once. With several transfers they go at once into the store all of
    // them share, so that the downloads begun ahead, which may start before Download's own
    // request, send them too.
    void loadCookies() {
        if (cookieFile.empty() || cookiesLoaded) return;
        // Turns the cookie engine on and reads the stored cookies at the next transfer.
        curl_easy_setopt(turn.easy.get(), CURLOPT_COOKIEFILE, cookieFile.c_str());
        if (CURLSH* store = sharedCookies()) {
            curl_easy_setopt(turn.easy.get(), CURLOPT_SHARE, store);
            curl_easy_setopt(turn.easy.get(), CURLOPT_COOKIELIST, "RELOAD");
        }
        cookiesLoaded = true;
    }

    // The cookie store of several transfers (none with one at a time, or without a cookie folder).
    CURLSH* sharedCookies() {
        if (!parallel() || cookieFile.empty()) return nullptr;
        if (!cookieStore) {
            cookieStore = newShare();
            if (cookieStore &&
                curl_share_setopt(cookieStore.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE) != CURLSHE_OK)
                cookieStore.reset();
        }
        return cookieStore.get();
    }

    // Written whole after every download, readable by the user only.
    void saveCookies() {
        if (cookieFile.empty() || !turn.easy) return;
        curl_slist* list = nullptr;
        if (curl_easy_getinfo(turn.easy.get(), CURLINFO_COOKIELIST, &list) != CURLE_OK) return;
        const StringList cookies(list);
        std::string text = "# Netscape HTTP Cookie File\n";
        for (const curl_slist* item = cookies.get(); item; item = item->next)
            text += std::string(item->data) + "\n";
        if (savedCookies == text) return;
        // A cookie that cannot be kept costs the next request its session, nothing more.
        if (fs::writeWholeFile(cookieFile, text, fs::FileMode::Private)) savedCookies = std::move(text);
    }

    // The percentage of the whole file, the part resumed included.
    void emitProgress() {
        if (!sink || taking != Taking::File) return;
        raiseProgress(sink->received(), whole);
    }

    // `received` of `size` bytes (-1: not announced), in the meter and as the event. A download
    // fetched again after the one begun ahead did not end whole raises nothing below what that
    // one showed.
    void raiseProgress(uint64_t received, int64_t size) {
        if (const auto pct = progress.step(received, size, events != nullptr)) events->PercentDone(*pct);
    }

    bool abortRequested() {
        int32_t abort = 0;
        if (events) events->AbortCheck(abort);
        return abort != 0;
    }

    std::string libraryError(CURLcode code) const {
        std::string text = curl_easy_strerror(code);
        const std::string extra = printableText(turn.errorBuffer);
        if (!extra.empty() && extra != text) text += " (" + extra + ")";
        return text;
    }

    // How a chain of requests ended: the last transfer's outcome and whether a redirect was refused.
    struct Chain {
        TransferLoop::Outcome out;
        RedirectStep step = RedirectStep::None;
        int stallSeconds = 0;
        std::string last;  // the address of the last request
    };

    // What an attempt came to (Again: the part holds what came), and what a failure says.
    struct Judgement {
        Verdict verdict = Verdict::Done;
        std::string text;
        std::optional<std::chrono::seconds> retryAfter;
        bool turnedAway = false;  // see turnedAway()
        bool busy = false;        // the server said it is busy (503, 429)
    };

    // The wait between tries asks the abort check, as the transfers do; the downloads begun
    // ahead go on meanwhile.
    RetryPlan retryPlan() {
        RetryPlan plan;
        plan.retries = std::max(0, options.retries);
        plan.abortRequested = [this] { return abortRequested(); };
        plan.busy = &busyBudget;
        plan.showWait = [this](const std::string& note) {
            if (events) events->Waiting(note);
        };
        loop.driveDuringWaits(plan, options.connections, [this] { return aheadRunning(); });
        return plan;
    }

    // The address's body into `out`, at most `limit` bytes; each attempt from the start.
    Status downloadToMemory(const std::string& address, uint64_t limit, std::string& out,
                            std::string& shown) {
        out.clear();
        if (Status usable = check(address, shown); !usable) return usable;
        const BusyScope running(busy);
        Judgement last;
        const RetryEnd end = runAttempts(
            [&] {
                out.clear();
                rangeFrom = 0;
                MemorySink into(out, limit);
                memory = &into;
                const Chain chain = follow(address, {}, nullptr);
                memory = nullptr;
                saveCookies();
                last = judgeMemory(chain, out, into);
                return Attempt{last.verdict, last.retryAfter, last.busy};
            },
            retryPlan());
        if (end.verdict == Verdict::Done) return {};
        out.clear();
        if (end.verdict == Verdict::Aborted) return Failure{kAbortedText};
        return Failure{last.text + retriesNote(end.retried)};
    }

    // Whether a download into memory brought the whole body, and if not, whether to try again.
    Judgement judgeMemory(const Chain& chain, const std::string& out, const MemorySink& into) {
        if (into.full())
            return {
                Verdict::Failed, "larger than the limit of " + std::to_string(into.limit()) + " bytes", {}};
        if (auto cut = cutShort(chain)) return *cut;
        if (lengthInvalid && carriesFile())
            return {Verdict::Failed, "the server announced an invalid or conflicting length", {}};
        if (chain.out.code != CURLE_OK) {
            if (const long tunnel = tunnelStatus(turn.easy.get()); tunnelRefusedByPolicy(tunnel))
                return {Verdict::Failed, refusedTunnelText(tunnelTarget(chain.last)), {}};
            return {isTransientCode(chain.out.code) ? Verdict::Again : Verdict::Failed,
                    libraryError(chain.out.code),
                    {}};
        }
        if (chain.step == RedirectStep::Refused) {
            return {Verdict::Failed, refusedRedirectText(), {}};
        }
        if (const long code = responseCode(); code != 200) return refusal(code);
        if (contentLength >= 0 && out.size() != static_cast<uint64_t>(contentLength)) {
            return {Verdict::Failed,
                    "the server announced " + std::to_string(contentLength) + " bytes but sent " +
                        std::to_string(out.size()),
                    {}};
        }
        return {};
    }

    Status download(const std::string& address, const std::string& localPath, const std::string& expected,
                    std::optional<uint64_t> listedSize, std::string& shown) {
        if (Status usable = check(address, shown); !usable) return usable;
        const BusyScope running(busy);
        progress.restart();
        if (parallel()) {
            // Before any transfer starts, so that every one of them sends them.
            loadCookies();
            aheads.forgetStale(localPath, upcoming);
            if (Ahead* ahead = aheads.current(address, localPath, expected, listedSize)) {
                ahead->part->setMakeRoom(makeRoom());
                bool aborted = false;
                std::optional<Status> ended;
                {
                    const fs::MeterScope meter;
                    ended = finishAhead(*ahead, aborted);
                }
                aheads.forget(ahead);
                if (aborted) aheads.drop();
                if (ended) return *ended;
                // Fetched again below as if it had never begun; what it showed is not taken back.
                progress.carryOver();
            }
        }
        if (!expected.empty() && holdsDigest(localPath, expected)) {
            // Already there: no transfer, one event of the whole.
            if (events) events->PercentDone(100);
            return {};
        }
        TempDownload file(options.minFreeSpace);
        const std::string digest = addressDigest(address);
        if (Status opened = file.open(localPath, expected, digest); !opened) return opened;
        if (listedSize) file.expectSize(*listedSize);
        if (parallel()) file.setMakeRoom(makeRoom());
        listed = listedSize && !expected.empty() ? static_cast<int64_t>(*listedSize) : -1;
        known = file.recorded();
        known.digest = digest;
        if (known.size <= 0) known.size = listed;
        const fs::MeterScope meter;
        Judgement last;
        // A part that could not be emptied ends the download with its own text, as it is.
        Status emptied;
        RetryPlan plan = retryPlan();
        // Not a failure of the line: the next request asks for the whole file at once.
        plan.startOver = [&] { return static_cast<bool>(emptied = file.restart()); };
        mainRunning = true;
        beginAheads();
        const RetryEnd end = runAttempts(
            [&] {
                last = attemptBeside(address, file, emptied);
                return Attempt{last.verdict, last.retryAfter, last.busy};
            },
            plan);
        mainRunning = false;
        if (end.verdict == Verdict::Aborted) aheads.drop();
        if (!emptied) return emptied;
        return settle(end, last, file);
    }

    // attemptFile, made again while it is turned away and downloads begun ahead hold connections:
    // the server takes no more at once, which is no failure of the line. It waits for one of them
    // to end, and from then on no more run beside than those.
    Judgement attemptBeside(const std::string& address, TempDownload& file, Status& emptied) {
        for (;;) {
            Judgement tried = attemptFile(address, file, emptied);
            const int beside = aheadsRunning();
            if (!tried.turnedAway || beside == 0) return tried;
            underWayLimit = std::max(1, beside);
            if (!loop.driveUnlessAborted([&] { return aheadsRunning() < beside; },
                                         [this] { return abortRequested(); }))
                return {Verdict::Aborted, kAbortedText, {}};
            if (aheadsRunning() >= beside) return tried;  // none could end: judged as it is
        }
    }

    // Download's own part takes the space it needs from those begun ahead of later entries.
    TempDownload::MakeRoom makeRoom() {
        return [this](uint64_t bytes) { return aheads.giveWay(bytes, upcoming); };
    }

    int aheadsRunning() const { return aheads.running(); }
    bool aheadRunning() const { return aheadsRunning() > 0; }

    // Takes a download begun ahead out of the engine, its part kept where it may be continued.
    void stopAhead(Ahead& a) {
        a.stop();
        putAsideAhead(a, true);
    }

    // Transfers under way: Download's own and those begun ahead.
    int underWay() const { return aheadsRunning() + (mainRunning ? 1 : 0); }

    // Begins the upcoming files not yet begun, in order, while connections and the window allow.
    void beginAheads() {
        aheads.prune();
        // Without the one cookie store, a download begun ahead would not send what Download sends.
        if (!parallel() || (!cookieFile.empty() && (!cookieStore || !cookiesLoaded))) return;
        const size_t window = aheadWindow(options.connections);
        for (const UpcomingFile& f : upcoming) {
            if (underWay() >= underWayLimit || aheads.size() >= window) return;
            if (aheads.begun(f.localPath)) continue;
            if (!aheads.passOver(f.localPath)) continue;
            beginAhead(f);
        }
    }

    void beginAhead(const UpcomingFile& f) {
        std::string shown;
        if (!checkAddress(f.remotePath, shown) || !checkSettings() || leftForItsTurn(f)) return;
        auto a = std::make_unique<Ahead>(loop.engine());
        if (!a->begin(f, options.minFreeSpace, addressDigest(f.remotePath))) return;
        a->listed = f.size && !f.sha256.empty() ? static_cast<int64_t>(*f.size) : -1;
        setUpRequest(a->easy.get(), a->errorBuffer, net::Download::onHeader, net::Download::onData,
                     static_cast<net::Download*>(a.get()), a->headers, {});
        // The cookie engine on without a file: the cookies are the store's, read by Download's handle.
        if (cookieStore) curl_easy_setopt(a->easy.get(), CURLOPT_COOKIEFILE, "");
        aimAt(a->easy.get(), f.remotePath);
        Ahead* const raw = a.get();
        TransferEngine::Watch watch = a->watch(std::max(1, options.stallSeconds));
        watch.awaitingHeaders = [raw] { return !raw->headersEnded; };
        if (loop.engine().add(a->easy.get(), std::move(watch)) != CURLM_OK) return;
        aheads.add(std::move(a));
    }

    // A download begun ahead ended: whole, it waits for its turn; else its part is kept where it
    // may be continued, and its turn fetches it as usual. One turned away beside those that run
    // lowers the number of transfers under way to those.
    void aheadEnded(const TransferEngine::Ended& ended) {
        loop.engine().remove(ended.easy);
        const auto it = aheads.ended(ended.easy);
        if (it == aheads.items().end()) return;
        Ahead& a = **it;
        const TransferEngine::Outcome& out = ended.outcome;
        if (a.status == 200 && !a.lengthInvalid && a.endedWhole(out.code, a.contentLength)) {
            a.whole = true;
        } else {
            if (!a.gaveWay && turnedAway(a.easy.get(), out, a.bytes)) underWayLimit = std::max(1, underWay());
            putAsideAhead(a, out.stalled || out.headersLate || isTransientCode(out.code));
            // The one Download waits for stays for it to see.
            if (!a.current) aheads.letGo(it);
        }
        beginAheads();
    }

    // The part of a download begun ahead that did not end whole: kept for a later request to
    // continue under the usual checks when it failed for a passing reason, else dropped.
    static void putAsideAhead(Ahead& a, bool mayPass) {
        a.settleStopped(mayPass && a.described && a.part->writeError().empty() && !a.lengthInvalid &&
                        resumable(a.sourceSize(), a.listed, a.etag, a.lastModified));
    }

    // Download's turn for a download begun ahead: waited for (its progress raised as it comes,
    // AbortCheck at its rhythm), then checked and renamed into place. Nothing when it did not
    // bring the whole file: the turn fetches it. `aborted` when AbortCheck stopped the wait.
    std::optional<Status> finishAhead(Ahead& a, bool& aborted) {
        if (a.running) {
            beginAheads();
            const bool goOn = loop.driveUnlessAborted(
                [&] {
                    // One that ended short has let its part go: what it showed stands.
                    if (a.status == 200 && (a.running || a.whole))
                        raiseProgress(a.part->received(), a.contentLength);
                    return !a.running;
                },
                [this] { return abortRequested(); });
            if (!goOn) {
                stopAhead(a);
                aborted = true;
                return Failure{kAbortedText};
            }
        }
        saveCookies();
        if (!a.whole) return std::nullopt;
        if (progress.shown != 100 && events) events->PercentDone(100);
        return a.part->commit();
    }

    // One request of a download into the part, from where the part ends when the server can
    // still tell it is the same file. `emptied` fails when the part had to go and could not.
    Judgement attemptFile(const std::string& address, TempDownload& file, Status& emptied) {
        const std::string validator = ifRangeValidator(known.etag, known.modified);
        rangeFrom = file.received();
        if (rangeFrom > 0 && ((validator.empty() && listed < 0) || known.size <= 0 ||
                              rangeFrom >= static_cast<uint64_t>(known.size))) {
            if (emptied = file.restart(); !emptied) return {Verdict::Failed, {}, {}};
            rangeFrom = 0;
        }
        const Chain chain = follow(address, validator, &file);
        saveCookies();
        return judge(chain, file);
    }

    // The part after the last attempt: placed, put aside for the next call, or dropped.
    Status settle(const RetryEnd& end, const Judgement& last, TempDownload& file) {
        switch (end.verdict) {
            case Verdict::Done:
                if (progress.shown != 100 && events) events->PercentDone(100);
                return file.commit();
            case Verdict::Aborted:
                putAside(file);
                return Failure{kAbortedText};
            case Verdict::Again:
                putAside(file);
                break;
            case Verdict::StartOver:
            case Verdict::Failed:
                file.discard();
                break;
        }
        return Failure{last.text + retriesNote(end.retried)};
    }

    // An unfinished part stays for the next call only when the server said what it is of, or the
    // whole will be checked by its listed size and digest.
    void putAside(TempDownload& file) const {
        if (resumable(known.size, listed, known.etag, known.modified)) {
            file.keep();
        } else {
            file.discard();
        }
    }

    // Why the address cannot be downloaded now; `shown` becomes the address as texts may show it.
    Status check(const std::string& address, std::string& shown) {
        if (busy) return Failure{"another download is running"};
        if (Status usable = checkAddress(address, shown); !usable) return usable;
        if (Status usable = checkSettings(); !usable) return usable;
        if (!ensureHandle()) return Failure{"the HTTP library could not start"};
        return {};
    }

    static Status checkAddress(const std::string& address, std::string& shown) {
        std::string scheme;
        if (hasLineBreakOrNul(address) || !inspectAddress(address, scheme, shown)) {
            return Failure{"not a valid address"};
        }
        if (scheme != "http" && scheme != "https")
            return Failure{"only http and https addresses are allowed"};
        return {};
    }

    Status checkSettings() const {
        if (hasLineBreakOrNul(connection)) return Failure{"the connection setting holds a line break or NUL"};
        if (hasLineBreakOrNul(cookieFile)) return Failure{"the cookie folder holds a line break or NUL"};
        return {};
    }

    // Requests the address and each redirect it leads to (from byte rangeFrom on, if the data
    // is still what `validator` names), the final answer's body going to `file`.
    Chain follow(const std::string& address, const std::string& validator, TempDownload* file) {
        applyOptions(validator);
        sink = file;
        turn.sink = memory ? static_cast<Sink*>(memory) : file;
        TransferLoop::Watch watch;
        watch.onStep = [this] { emitProgress(); };
        watch.abortRequested = [this] { return abortRequested(); };
        watch.stallSeconds = std::max(1, options.stallSeconds);
        watch.bytesSeen = &turn.bytes;
        // One transfer at a time: capping each caps the job. Several: the engine caps their sum.
        watch.maxRate = parallel() ? 0 : options.maxRate;
        watch.awaitingHeaders = [this] { return !headersEnded; };
        Chain chain;
        chain.stallSeconds = watch.stallSeconds;
        std::string current = address;
        for (long hops = 0;; ++hops) {
            aimAt(turn.easy.get(), current);
            status = 0;
            reason.clear();
            headersEnded = false;
            contentLength = -1;
            lengthInvalid = false;
            taking = Taking::Undecided;
            whole = -1;
            turn.errorBuffer[0] = '\0';
            turn.bytes = 0;
            turn.described = false;
            chain.out = loop.run(turn.easy.get(), watch);
            std::string next;
            if (chain.out.code != CURLE_OK ||
                (chain.step = nextRedirect(turn.easy.get(), current, next)) != RedirectStep::Follow) {
                break;
            }
            if (hops == kMaxRedirects) {
                chain.step = RedirectStep::Refused;
                break;
            }
            current = next;
        }
        chain.last = current;
        sink = nullptr;
        turn.sink = nullptr;
        return chain;
    }

    // An attempt that ended before its answer could be judged: aborted, silent, or with headers
    // that never ended.
    std::optional<Judgement> cutShort(const Chain& chain) const {
        if (chain.out.aborted) return Judgement{Verdict::Aborted, kAbortedText, {}};
        if (chain.out.stalled) {
            return Judgement{Verdict::Again,
                             "the server sent nothing for " + std::to_string(chain.stallSeconds) + " s",
                             {}};
        }
        if (chain.out.headersLate) {
            return Judgement{
                Verdict::Again, "the server's answer headers did not end within " + headerLimitText(), {}};
        }
        return std::nullopt;
    }

    long responseCode() const {
        long code = 0;
        curl_easy_getinfo(turn.easy.get(), CURLINFO_RESPONSE_CODE, &code);
        return code;
    }

    // An answer that does not carry the file: worth another try when it says "not now".
    Judgement refusal(long code) const {
        Judgement refused{isTransientStatus(code) ? Verdict::Again : Verdict::Failed,
                          "HTTP " + std::to_string(code) + (reason.empty() ? "" : " " + reason), retryAfter};
        refused.busy = code == 503 || code == 429;
        return refused;
    }

    // Whether what arrived is the whole file, and if not, whether to try again.
    Judgement judge(const Chain& chain, TempDownload& file) {
        if (auto cut = cutShort(chain)) return *cut;
        if (taking == Taking::StartOver) return {Verdict::StartOver, {}, {}};
        if (taking == Taking::Failed) {
            const std::string writeError = file.writeError();
            return {
                Verdict::Failed, writeError.empty() ? "the data kept could not be dropped" : writeError, {}};
        }
        if (lengthInvalid && carriesFile())
            return {Verdict::Failed, "the server announced an invalid or conflicting length", {}};
        if (chain.out.code != CURLE_OK) return lineFailure(chain, file);
        if (chain.step == RedirectStep::Refused) {
            return {Verdict::Failed, refusedRedirectText(), {}};
        }
        const long code = responseCode();
        // Only 200, or 206 to a range asked for, carries the file: 204 and every other answer, a
        // redirect without a target included, fail.
        if (code == 416 && rangeFrom > 0) return {Verdict::StartOver, {}, {}};
        if (code != 200 && !(code == 206 && rangeFrom > 0)) return refusal(code);
        return judgeBody(file);
    }

    // A download's transfer that the library ended with a failure.
    Judgement lineFailure(const Chain& chain, const TempDownload& file) const {
        // A local write that failed (a full disk) says so, rather than the library's generic text.
        const std::string writeError = file.writeError();
        if (!writeError.empty()) return {Verdict::Failed, writeError, {}};
        // The proxy's policy does not change between tries; its word "the server is down"
        // (502, 503, 504) is a passing failure like any other of the line.
        if (const long tunnel = tunnelStatus(turn.easy.get()); tunnelRefusedByPolicy(tunnel)) {
            return {Verdict::Failed,
                    refusedTunnelText(tunnelTarget(chain.last)) + " (HTTP " + std::to_string(tunnel) +
                        (status != tunnel || reason.empty() ? "" : " " + reason) + ")",
                    {}};
        }
        return {isTransientCode(chain.out.code) ? Verdict::Again : Verdict::Failed,
                libraryError(chain.out.code),
                {},
                turnedAway(turn.easy.get(), chain.out, turn.bytes)};
    }

    // The body of an answer that carries the file: all of it, and taken (an empty one is taken
    // only now).
    Judgement judgeBody(TempDownload& file) {
        if (taking == Taking::Undecided) {
            sink = &file;  // an empty body: decided now
            takeAnswer();
            sink = nullptr;
            if (taking == Taking::StartOver) return {Verdict::StartOver, {}, {}};
            if (taking == Taking::Failed) return {Verdict::Failed, "the data kept could not be dropped", {}};
        }
        if (whole >= 0 && file.received() != static_cast<uint64_t>(whole)) {
            return {Verdict::Failed,
                    "the server announced " + std::to_string(whole) + " bytes but sent " +
                        std::to_string(file.received()),
                    {}};
        }
        return {};
    }
};

HttpClient::HttpClient(TransferOptions options) : m(std::make_unique<Impl>(std::move(options))) {}
HttpClient::~HttpClient() = default;

void HttpClient::setOptions(const TransferOptions& options) {
    m->options = options;
    m->configureEngine();
    m->busyBudget.setTotal(std::chrono::seconds(options.busySeconds));
}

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
    m->savedCookies.reset();
}

int32_t HttpClient::RefuseTransfer(const std::string& address, const std::string&,
                                   const std::string& reason) {
    m->expectedSha256.clear();
    m->expectedSize.reset();
    m->lastError = "Download failed for " + printableText(address) + ": " + printableText(reason);
    return 0;
}

int32_t HttpClient::Download(const std::string& address, const std::string& localPath) {
    const std::string expected = std::exchange(m->expectedSha256, {});
    const std::optional<uint64_t> size = std::exchange(m->expectedSize, std::nullopt);
    std::string shown;
    const Status done = m->download(address, localPath, expected, size, shown);
    if (done) return 1;
    m->lastError =
        "Download failed" + (shown.empty() ? std::string() : " for " + shown) + ": " + done.error();
    return 0;
}

int32_t HttpClient::Download(const FileRequest& request, std::vector<UpcomingFile> upcoming) {
    m->upcoming = std::move(upcoming);
    SetExpectedSha256(request.sha256);
    m->expectedSize = request.size;
    return Download(request.remotePath, request.localPath);
}

int32_t HttpClient::DownloadToMemory(const std::string& address, uint64_t maxBytes, std::string& out) {
    std::string shown;
    const Status done = m->downloadToMemory(address, maxBytes, out, shown);
    if (done) return 1;
    m->lastError =
        "DownloadToMemory failed" + (shown.empty() ? std::string() : " for " + shown) + ": " + done.error();
    return 0;
}

void HttpClient::SetExpectedSize(uint64_t bytes) {
    m->expectedSize = bytes;
}

void HttpClient::SetUpcoming(std::vector<UpcomingFile> files) {
    m->upcoming = std::move(files);
}

void HttpClient::SetExpectedSha256(const std::string& hex) {
    m->expectedSha256 = hex;
}

std::string HttpClient::GetLastErrorText() const {
    return m->lastError;
}

}  // namespace vutra::net
