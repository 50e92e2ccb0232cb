#include "platform/net/FtpClient.h"

#include <curl/curl.h>

#include <algorithm>
#include <ctime>
#include <optional>
#include <utility>
#include <vector>

#include "platform/fs/AsciiCase.h"
#include "platform/fs/Digits.h"
#include "platform/fs/Meter.h"
#include "platform/net/AheadList.h"
#include "platform/net/Busy.h"
#include "platform/net/Download.h"
#include "platform/net/FtpReply.h"
#include "platform/net/NetText.h"
#include "platform/net/Retry.h"
#include "platform/net/Sink.h"
#include "platform/net/TempDownload.h"
#include "platform/net/TransferLoop.h"
#include "platform/net/Transient.h"
#include "platform/net/Watchdog.h"

namespace vutra::net {

namespace {

constexpr int kDefaultFtpPort = 21;

// The library results that mean the server refused something, where its reply says why.
bool serverRefused(CURLcode code) {
    switch (code) {
        case CURLE_LOGIN_DENIED:
        case CURLE_REMOTE_ACCESS_DENIED:
        case CURLE_REMOTE_FILE_NOT_FOUND:
        case CURLE_FTP_COULDNT_RETR_FILE:
        case CURLE_FTP_WEIRD_PASS_REPLY:
        case CURLE_FTP_WEIRD_PASV_REPLY:
        case CURLE_FTP_WEIRD_227_FORMAT:
        case CURLE_FTP_COULDNT_SET_TYPE:
        case CURLE_FTP_COULDNT_USE_REST:
        case CURLE_FTP_PORT_FAILED:
        case CURLE_USE_SSL_FAILED:
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_QUOTE_ERROR:
            return true;
        default:
            return false;
    }
}

// A part from an earlier run whose record has no date is continued only when the server's file is
// dated at least this long before the part began: a file replaced after that carries a later date,
// whatever the difference between the server's clock and ours.
constexpr int64_t kReplacedMargin = int64_t{10} * 60;

// After REST, a refusal of the RETR that is no network fault (421 closing, 425 and 426 for the
// data connection): the server will not start there, as proftpd's "451 Restart not permitted".
bool restartRefused(CURLcode code, long replyCode) {
    if (code == CURLE_FTP_COULDNT_USE_REST || code == CURLE_BAD_DOWNLOAD_RESUME) return true;
    if (code != CURLE_FTP_COULDNT_RETR_FILE && code != CURLE_REMOTE_FILE_NOT_FOUND) return false;
    return replyCode >= 400 && replyCode <= 599 && replyCode != 421 && replyCode != 425 && replyCode != 426;
}

// A modification time from MDTM as the server writes it (YYYYMMDDHHMMSS, UTC); empty when the
// server gave none.
std::string mdtmText(curl_off_t seconds) {
    if (seconds < 0) return {};
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm utc{};
    char text[32] = {};
    if (!gmtime_r(&t, &utc) || std::strftime(text, sizeof text, "%Y%m%d%H%M%S", &utc) == 0) return {};
    return text;
}

// What texts say in place of the host, port and user from the credentials document.
constexpr const char* kServerName = "the update server";
// A share holding one control connection's connection cache and TLS session cache: null when the
// library could not make it.
ShareHandle newLineShare() {
    ShareHandle share = newShare();
    if (share && (curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK ||
                  curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK))
        share.reset();
    return share;
}

long useSslLevel(FtpTls ftpTls) {
    switch (ftpTls) {
        case FtpTls::Off:
            return CURLUSESSL_NONE;
        case FtpTls::Require:
            return CURLUSESSL_ALL;
        case FtpTls::Try:
            break;
    }
    return CURLUSESSL_TRY;
}

}  // namespace

struct FtpClient::Impl {
    explicit Impl(TransferOptions o) : options(std::move(o)) {
        configureEngine();
        busyBudget.setTotal(std::chrono::seconds(options.busySeconds));
        loop.setOthersEnded([this](const TransferEngine::Ended& ended) { aheadEnded(ended); });
    }
    ~Impl() { aheads.drop(); }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    TransferOptions options;  // as the job started
    FtpEvents* events = nullptr;
    BusyBudget busyBudget;  // the waits on a busy server, at the login

    std::string host;  // empty while SetHost has not been given a valid host
    int port = kDefaultFtpPort;
    std::string hostError;
    std::string user;
    std::string password;

    bool connected = false;
    // The server refused to continue a transfer where a part ended: it sends whole files only.
    bool wholeFilesOnly = false;
    bool busy = false;                // an operation is running; events may re-enter
    bool closeRequested = false;      // Disconnect or MarkClosed from inside an event
    std::vector<std::string> folder;  // the current remote folder, relative to the login folder
    bool folderAbsolute = false;
    std::string expectedSha256;
    std::optional<uint64_t> expectedSize;

    // With several connections, each control connection is a line of its own: its connection cache
    // and TLS session cache are a share that only the transfers set on that line use. So each
    // transfer finds its line's logged-in connection and no other, and each data connection resumes
    // its own control connection's TLS session, which servers such as proftpd's mod_tls require
    // (the library's own cache hands a data connection whichever session came last). The shares
    // outlive every handle that uses them.
    struct Line {
        ShareHandle share;
        bool loggedIn = false;  // a transfer on it got past the login
        bool refused = false;   // its connect or login failed: it is not used again
    };
    std::vector<Line> lines;
    size_t turnLine = 0;        // GetFile's turn's own, never given to a download begun ahead
    bool extraRefused = false;  // an extra connection failed to connect or log in: none is opened

    // What the handle points to comes before it, and the handle after the loop: it goes first.
    std::string caFile;
    TransferLoop loop;
    // The operation running on the turn's connection, as the download current in the list of those
    // begun ahead would be: its body goes to `sink` or `memory`, or passes (a login, a question).
    struct Turn final : Download {
        Turn(TransferEngine& engine, Impl& owner) : Download(engine), m_owner(owner) {}

      private:
        bool readHeader(std::string_view line) override { return m_owner.readReplyLine(line); }
        // Without a download, what comes is the header lines the library also writes as data
        // when asked only for a file's size and time.
        bool carriesFile() const override { return m_owner.sink || m_owner.memory; }
        bool describe() override {
            if (m_owner.sink) m_owner.sink->describeSource(m_owner.announcedSize, m_owner.sourceModified, {});
            return true;
        }
        int64_t announced() const override { return m_owner.announcedSize; }
        Impl& m_owner;
    } turn{loop.engine(), *this};

    // The server's last complete reply of the running operation.
    long replyCode = 0;
    std::string replyText;
    bool replyWithheld = false;  // the reply held a secret: only its code is kept
    bool replySaysFull = false;  // its text says the server has too many connections or users
    std::string partialReply;

    TempDownload* sink = nullptr;
    MemorySink* memory = nullptr;  // a fetch into memory in place of `sink`
    Progress progress;             // of the running entry
    // What the server announced of the running download (SIZE reply, transfer reply): the whole
    // file's size, also when the transfer resumes; the download counts only when what arrived
    // agrees.
    long long announcedSize = -1;
    bool announcementInvalid = false;
    uint64_t restOffset = 0;     // where the running download asked the server to start
    std::string sourceModified;  // the file's MDTM, when asked, for the part's record

    // A download begun ahead of its turn, on a connection of its own; it ends in its part, whole
    // or not, and waits there for GetFile.
    struct Ahead final : Download {
        using Download::Download;
        std::string address;
        size_t line = 0;
        bool pastLogin = false;  // a reply came that only a logged-in connection gets
        long replyCode = 0;
        long long announcedSize = -1;
        bool invalid = false;  // announced sizes that disagree: the data is not trusted

        // Its data may be continued later: nothing showed it is not the file's.
        bool mayResume() const { return part->writeError().empty() && !invalid && !part->overran(); }

      private:
        bool readHeader(std::string_view text) override {
            std::string reply(text);
            while (!reply.empty() && (reply.back() == '\n' || reply.back() == '\r')) reply.pop_back();
            const auto code = decimalDigits<long>(std::string_view(reply).substr(0, 3));
            if (!code || reply.size() < 3 || (reply.size() > 3 && reply[3] != ' ')) return true;
            replyCode = *code;
            // The greeting (220) and the answer to AUTH (234) come before the login; every other
            // success after it, also on a connection reused from an earlier transfer.
            if (*code >= 200 && *code < 300 && *code != 220 && *code != 234) pastLogin = true;
            const auto size = announcedByteCount(*code, reply.size() > 4 ? reply.substr(4) : std::string());
            if (!size) return true;
            if (*size < 0 || (announcedSize >= 0 && announcedSize != *size)) {
                invalid = true;
                return false;
            }
            announcedSize = *size;
            return !part || part->acceptsAnnounced(announcedSize);
        }
        bool carriesFile() const override { return true; }
        bool describe() override {
            part->describeSource(announcedSize, {}, {});
            return true;
        }
        int64_t announced() const override { return announcedSize; }
    };
    AheadList<Ahead> aheads{[this](Ahead& a) { stopAhead(a); }};
    std::vector<UpcomingFile> upcoming;  // what the caller will ask for after the next file

    bool parallel() const { return options.connections > 1; }
    // Transfers sharing a low rate cap each get their share of it: none of them is a trickle
    // for that. Each is still judged on its own bytes, so one that trickles beside others that
    // move is seen.
    uint64_t floorShare() const {
        if (!parallel() || options.maxRate == 0) return 0;
        return std::max<uint64_t>(1, options.maxRate / static_cast<uint64_t>(options.connections));
    }

    void configureEngine() { loop.shareAmong(options.connections, options.maxRate); }

    // The last failure, as GetLastErrorText and SaveLastErrorReport give it.
    struct LastFailure {
        std::string operation, remotePath, localPath, replyText, libraryError, text;
        long replyCode = 0;
    } failure;

    // A line of a reply on the control connection. False when it stops the running download.
    bool readReplyLine(std::string_view text) {
        std::string line(text);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        const auto code = decimalDigits<long>(std::string_view(line).substr(0, 3));
        const bool coded = line.size() >= 3 && code;
        if (coded && (line.size() == 3 || line[3] == ' ')) return takeReply(*code, line);
        notePartialReply((coded && line[3] == '-') ? line.substr(4) : line);
        return true;
    }

    // The last line of a reply, which completes it. False when the size it announces stops the
    // running download.
    bool takeReply(long code, const std::string& line) {
        replyCode = code;
        std::string text = partialReply;
        if (line.size() > 4) {
            if (!text.empty()) text += ' ';
            text += line.substr(4);
        }
        replySaysFull = saysServerFull(text);
        // Secrets go before the text is made printable, which could split them.
        replyWithheld = !scrub(text);
        replyText = replyWithheld ? std::string() : printableText(text);
        partialReply.clear();
        return !(sink || memory) || noteAnnouncement(line.size() > 4 ? line.substr(4) : std::string());
    }

    // A line of a reply that goes on; the text kept is bounded.
    void notePartialReply(const std::string& part) {
        if (partialReply.size() >= 1024) return;
        if (!partialReply.empty()) partialReply += ' ';
        partialReply += part;
    }

    // A size in a reply of the running download: the SIZE reply (213) is the number alone; a
    // transfer reply (125, 150) may end in "(N bytes)", which after REST some servers give as the
    // whole file's size and others as what is left. False when it is invalid or contradicts an
    // earlier one, which stops the transfer.
    bool noteAnnouncement(const std::string& text) {
        const std::optional<long long> announced = announcedByteCount(replyCode, text);
        if (!announced) return true;  // no size given
        const long long size = *announced;
        const bool remainder = replyCode != 213 && restOffset > 0 && announcedSize >= 0 &&
                               size == announcedSize - static_cast<long long>(restOffset);
        if (remainder) return true;
        if (size < 0 || (announcedSize >= 0 && announcedSize != size)) {
            announcementInvalid = true;
            return false;
        }
        announcedSize = size;
        if (sink && !sink->acceptsAnnounced(size)) return false;
        return !memory || memory->acceptsAnnounced(size);
    }

    // A server's reply may echo the host, port, user or password it was given: none of them leaves
    // here. False when the reply holds one too short to be cut out without saying what it was:
    // then none of the reply is shown. The port is no secret when it is FTP's own.
    bool scrub(std::string& text) const {
        auto shown = withoutSecrets(text,
                                    {{password, "the password"},
                                     {options.credentialsPassphrase, "the pass phrase"},
                                     {user, "the user"},
                                     {host, kServerName}},
                                    port != kDefaultFtpPort ? std::to_string(port) : std::string());
        if (!shown) return false;
        text = std::move(*shown);
        return true;
    }

    bool ensureHandle() {
        if (!turn.easy) turn.easy = newEasy();
        return turn.easy != nullptr;
    }

    // Sets the handle up for the job's options and the credentials of this moment.
    void applyOptions(long responseTimeout) {
        caFile = options.caFile;
        applyOptionsTo(turn.easy.get(), responseTimeout, turn.errorBuffer, Download::onHeader,
                       Download::onData, static_cast<Download*>(&turn));
        curl_easy_setopt(turn.easy.get(), CURLOPT_SHARE, turnShare());
    }

    // The share of the turn's line; none with one connection (the engine's cache serves it).
    CURLSH* turnShare() {
        if (!parallel()) return nullptr;
        if (lines.empty()) {
            lines.resize(static_cast<size_t>(options.connections));
            for (Line& l : lines) {
                l.share = newLineShare();
                l.refused = !l.share;
            }
        }
        return lines[turnLine].share.get();
    }

    // Every line closes with its connection (an FTP session ends with QUIT): only once no handle
    // uses one.
    void closeLines() {
        lines.clear();
        turnLine = 0;
        extraRefused = false;
    }

    void applyOptionsTo(CURL* handle, long responseTimeout, char* errors, Receiver header, Receiver body,
                        void* receiver) {
        setTransferDefaults(handle, caFile, errors, header, body, receiver);
        curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "ftp");
        curl_easy_setopt(handle, CURLOPT_USERNAME, user.c_str());
        curl_easy_setopt(handle, CURLOPT_PASSWORD, password.c_str());
        curl_easy_setopt(handle, CURLOPT_USE_SSL, useSslLevel(options.ftpTls));
        // Through a proxy (ftp_proxy, all_proxy) only as a tunnel for both connections: a plain
        // HTTP proxy would otherwise be sent the whole ftp:// request, login included.
        curl_easy_setopt(handle, CURLOPT_HTTPPROXYTUNNEL, 1L);
        curl_easy_setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);  // the proxy's answer is no FTP reply
        curl_easy_setopt(handle, CURLOPT_SERVER_RESPONSE_TIMEOUT, responseTimeout);
        curl_easy_setopt(handle, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_MULTICWD));
        curl_easy_setopt(handle, CURLOPT_TRANSFERTEXT, 0L);
        // Only a download's probe asks for the time, and only a resumed download sends REST.
        curl_easy_setopt(handle, CURLOPT_FILETIME, 0L);
        curl_easy_setopt(handle, CURLOPT_RESUME_FROM_LARGE, curl_off_t{0});
    }

    std::string url(const std::vector<std::string>& dirs, bool absolute, const std::string& file) const {
        std::string u = "ftp://" + host + ":" + std::to_string(port) + "/";
        if (absolute) u += "%2F/";  // the library's way of starting at the root
        for (const std::string& d : dirs) u += encodePathSegment(d) + "/";
        return u + encodePathSegment(file);
    }

    void fail(const std::string& operation, const std::string& subject, const std::string& remote,
              const std::string& local, const std::string& detail, CURLcode code) {
        failure = {};
        failure.operation = operation;
        failure.remotePath = printableText(remote);
        failure.localPath = printableText(local);
        if (code != CURLE_OK) {
            // The library's generic description only: its detailed text names the host and port.
            failure.libraryError = curl_easy_strerror(code);
            failure.replyCode = replyCode;
            failure.replyText = replyText;
        }
        std::string head = operation + " failed";
        if (!subject.empty()) head += " for " + printableText(subject);
        if (!detail.empty()) {
            failure.text = head + ": " + detail;
        } else if ((serverRefused(code) || (code != CURLE_OK && replyCode == 421)) && !replyWithheld &&
                   replyCode >= 400) {
            // The library reports a 421 as a time-out: the reply is what happened.
            failure.text = head + ": the server replied " + std::to_string(replyCode) + " " + replyText;
        } else {
            failure.text = head + ": " + failure.libraryError;
        }
    }

    // The percentage of the whole file, a resumed part included.
    void emitProgress() {
        if (!sink) return;
        if (const auto pct = progress.step(sink->received(), announcedSize, events != nullptr))
            events->GetProgress(*pct);
    }

    // AbortCheck's answer, or a close asked for from inside an event.
    bool abortWanted() {
        int32_t abort = 0;
        if (events) events->AbortCheck(abort);
        return abort != 0 || closeRequested;
    }

    // Runs the transfer set up on the handle; the events run from here. `stallSeconds` > 0:
    // the operation fails when the server sends nothing for that long.
    TransferLoop::Outcome perform(int stallSeconds) {
        replyCode = 0;
        replyText.clear();
        replyWithheld = false;
        replySaysFull = false;
        partialReply.clear();
        turn.errorBuffer[0] = '\0';
        turn.bytes = 0;
        turn.sink = memory ? static_cast<Sink*>(memory) : sink;
        turn.described = false;
        TransferLoop::Watch watch;
        watch.onStep = [this] { emitProgress(); };
        watch.abortRequested = [this] { return abortWanted(); };
        watch.stallSeconds = stallSeconds;
        watch.bytesSeen = &turn.bytes;
        // One transfer at a time: capping each caps the job. Several: the engine caps their sum.
        watch.maxRate = parallel() ? 0 : options.maxRate;
        watch.floorCap = floorShare();
        const TransferLoop::Outcome out = loop.run(turn.easy.get(), watch);
        if (out.code == CURLE_OK && turnLine < lines.size()) lines[turnLine].loggedIn = true;
        return out;
    }

    std::string outcomeDetail(const TransferLoop::Outcome& out, int stallSeconds) const {
        if (out.aborted) return kAbortedText;
        if (out.stalled) return "the server sent nothing for " + std::to_string(stallSeconds) + " s";
        if (announcementInvalid)
            return std::string(kServerName) + " announced an invalid or conflicting size";
        if (tunnelRefused()) return refusedTunnelText(kServerName);
        return {};
    }

    // A proxy answered the tunnel request with anything but success.
    bool tunnelRefused() const {
        const long status = tunnelStatus(turn.easy.get());
        return status != 0 && (status < 200 || status > 299);
    }

    // A refused tunnel is a connection failure, whatever the library calls it.
    CURLcode outcomeCode(const TransferLoop::Outcome& out) const {
        if (out.code != CURLE_OK && !out.aborted && !out.stalled && tunnelRefused())
            return CURLE_COULDNT_CONNECT;
        return out.code;
    }

    // Why an operation on the session cannot run now.
    Status ready() const {
        if (busy) return Failure{"another operation is running"};
        if (!connected) return Failure{"not connected"};
        return {};
    }

    // An operation without a body at `address`: the login, a change of folder.
    TransferLoop::Outcome visit(const std::string& address, long responseTimeout, int stallSeconds) {
        const BusyScope running(busy);
        return visitRunning(address, responseTimeout, stallSeconds);
    }
    TransferLoop::Outcome visitRunning(const std::string& address, long responseTimeout, int stallSeconds) {
        applyOptions(responseTimeout);
        curl_easy_setopt(turn.easy.get(), CURLOPT_URL, address.c_str());
        curl_easy_setopt(turn.easy.get(), CURLOPT_NOBODY, 1L);
        return perform(stallSeconds);
    }

    // Where a remote file is: its folders, its name, and whether the path starts at the root.
    struct Target {
        std::vector<std::string> dirs;
        std::string file;
        bool absolute = false;
    };
    Result<Target> fileTarget(const std::string& remotePath) const {
        std::vector<std::string> parts = splitPath(remotePath);
        if (hasLineBreakOrNul(remotePath) || parts.empty() || remotePath.back() == '/') {
            return Failure{"not a remote file name"};
        }
        Target t;
        const bool fromRoot = remotePath.front() == '/';
        t.dirs = fromRoot ? std::vector<std::string>{} : folder;
        t.file = parts.back();
        parts.pop_back();
        for (std::string& part : parts) t.dirs.push_back(std::move(part));
        t.absolute = fromRoot || folderAbsolute;
        return t;
    }

    // What names the remote file in a part's record: the remote path as resolved here, from the
    // root or from the login folder.
    std::string sourceOf(const Target& target) const {
        std::string path = target.absolute ? "/" : "";
        for (const std::string& d : target.dirs) path += d + "/";
        return sourceDigest("ftp", host, port, user, path + target.file);
    }

    bool aheadRunning() const { return aheads.running() > 0; }

    // Takes a download begun ahead out of the engine, its part kept where it may be continued.
    void stopAhead(Ahead& a) {
        a.stop();
        a.settleStopped(a.mayResume());
    }

    // The turn's download takes the space it needs from those begun ahead of later entries.
    TempDownload::MakeRoom makeRoom() {
        return [this](uint64_t bytes) { return aheads.giveWay(bytes, upcoming); };
    }

    // A line for a download begun ahead: an idle logged-in one first, else one not yet opened while
    // no extra connection has failed; never the turn's (the download asked for now never waits for
    // a connection, or a login the server may refuse, behind those begun ahead), never a refused one.
    std::optional<size_t> freeLine() {
        std::optional<size_t> unopened;
        for (size_t i = 0; i < lines.size(); ++i) {
            const Line& l = lines[i];
            if (i == turnLine || l.refused) continue;
            const bool taken = std::any_of(aheads.items().begin(), aheads.items().end(),
                                           [i](const auto& a) { return a->running && a->line == i; });
            if (taken) continue;
            if (l.loggedIn) return i;
            if (!unopened && !extraRefused) unopened = i;
        }
        return unopened;
    }

    // Begins the upcoming files not yet begun, in order, while lines and the window allow.
    void beginAheads() {
        aheads.prune();
        if (!parallel() || !connected || closeRequested || lines.empty()) return;
        const size_t window = aheadWindow(options.connections);
        for (const UpcomingFile& f : upcoming) {
            if (aheads.size() >= window) return;
            const std::optional<size_t> line = freeLine();
            if (!line) return;
            if (aheads.begun(f.localPath)) continue;
            if (!aheads.passOver(f.localPath)) continue;
            beginAhead(f, *line);
        }
    }

    // The turn takes the line of the download begun ahead that it waits for, once that is past the
    // login, and gives its own to the downloads after it: so the turn always holds a logged-in
    // connection, and every line stays busy.
    void adoptLine(const Ahead& a) {
        if (a.line == turnLine || !a.pastLogin) return;
        turnLine = a.line;
        beginAheads();
    }

    void beginAhead(const UpcomingFile& f, size_t line) {
        const auto target = fileTarget(f.remotePath);
        if (!target || leftForItsTurn(f)) return;
        auto a = std::make_unique<Ahead>(loop.engine());
        if (!a->begin(f, options.minFreeSpace, sourceOf(*target))) return;
        const int stall = std::max(1, options.stallSeconds);
        a->address = url(target->dirs, target->absolute, target->file);
        applyOptionsTo(a->easy.get(), stall, a->errorBuffer, Download::onHeader, Download::onData,
                       static_cast<Download*>(a.get()));
        a->line = line;
        curl_easy_setopt(a->easy.get(), CURLOPT_SHARE, lines[line].share.get());
        curl_easy_setopt(a->easy.get(), CURLOPT_URL, a->address.c_str());
        curl_easy_setopt(a->easy.get(), CURLOPT_NOBODY, 0L);
        TransferEngine::Watch watch = a->watch(stall);
        watch.floorCap = floorShare();
        if (loop.engine().add(a->easy.get(), std::move(watch)) != CURLM_OK) return;
        aheads.add(std::move(a));
    }

    // A download begun ahead ended: whole, it waits for its turn; else its part is kept where it
    // may be continued, and its turn fetches it as usual, on the turn's own line.
    void aheadEnded(const TransferEngine::Ended& ended) {
        loop.engine().remove(ended.easy);
        const auto it = aheads.ended(ended.easy);
        if (it == aheads.items().end()) return;
        Ahead& a = **it;
        const TransferEngine::Outcome& out = ended.outcome;
        if (!a.invalid && a.endedWhole(out.code, a.announcedSize)) {
            a.whole = true;
        }
        lineEnded(a, out.code != CURLE_OK && !a.gaveWay);
        if (!a.whole) {
            const bool mayPass = out.stalled || isTransientCode(out.code) || isTransientReply(a.replyCode);
            a.settleStopped(mayPass && a.mayResume());
            // The one GetFile waits for stays for it to see.
            if (!a.current) aheads.letGo(it);
        }
        beginAheads();
    }

    // What a download begun ahead showed of its line. Past the login, the line is logged in. An
    // extra connection whose connect or login failed in any way (refused, too many connections,
    // cut, silent) is never asked again: its line is not used again, and after it no further extra
    // connection is opened in this job; the job goes on with the connections it has.
    void lineEnded(const Ahead& a, bool failed) {
        Line& line = lines[a.line];
        if (a.pastLogin) {
            line.loggedIn = true;
        } else if (failed) {
            line.loggedIn = false;
            line.refused = true;
            extraRefused = true;
        }
    }

    // Turns the engine for the transfers beside until `until` holds; AbortCheck is asked about
    // every kAbortRhythm. False when it said stop.
    bool driveAheads(const std::function<bool()>& until) {
        return loop.driveUnlessAborted(until, [this] { return abortWanted(); });
    }

    enum class AheadEnd { Placed, Failed, Aborted, NotWhole };

    // GetFile's turn for a download begun ahead: waited for (its progress raised as it comes),
    // then checked and renamed into place.
    AheadEnd finishAhead(Ahead& a, const std::string& remotePath) {
        const BusyScope running(busy);
        if (a.running) {
            adoptLine(a);
            beginAheads();
            const bool goOn = driveAheads([&] {
                adoptLine(a);
                // One that ended short has let its part go: what it showed stands.
                if (a.announcedSize > 0 && (a.running || a.whole)) {
                    if (const auto pct =
                            progress.step(a.part->received(), a.announcedSize, events != nullptr))
                        events->GetProgress(*pct);
                }
                return !a.running;
            });
            if (!goOn || closeRequested) {
                stopAhead(a);
                fail("GetFile", remotePath, remotePath, a.file.localPath, kAbortedText,
                     CURLE_ABORTED_BY_CALLBACK);
                return AheadEnd::Aborted;
            }
        }
        if (!a.whole) return AheadEnd::NotWhole;
        if (progress.shown != 100 && events) events->GetProgress(100);
        if (Status committed = a.part->commit(); !committed) {
            a.part->discard();
            fail("GetFile", remotePath, remotePath, a.file.localPath, committed.error(), CURLE_OK);
            return AheadEnd::Failed;
        }
        return AheadEnd::Placed;
    }

    int32_t getFile(const std::string& remotePath, const std::string& localPath, const std::string& expected,
                    std::optional<uint64_t> listedSize) {
        const auto refuse = [&](const std::string& detail) {
            fail("GetFile", remotePath, remotePath, localPath, detail, CURLE_OK);
            return 0;
        };
        if (Status usable = ready(); !usable) return refuse(usable.error());
        const auto target = fileTarget(remotePath);
        if (!target) return refuse(target.error());
        progress.restart();
        if (parallel()) {
            aheads.forgetStale(localPath, upcoming);
            if (Ahead* ahead = aheads.current(remotePath, localPath, expected, listedSize)) {
                ahead->part->setMakeRoom(makeRoom());
                const fs::MeterScope meter;
                const AheadEnd end = finishAhead(*ahead, remotePath);
                aheads.forget(ahead);
                switch (end) {
                    case AheadEnd::Placed:
                        return 1;
                    case AheadEnd::Failed:
                        return 0;
                    case AheadEnd::Aborted:
                        finishClose();
                        return 0;
                    case AheadEnd::NotWhole:
                        break;  // made again below, as if it had never begun
                }
                // The entry's progress does not go back below what the download begun ahead showed.
                progress.carryOver();
            }
        }
        // A file already there with the expected digest is this download, done.
        if (!expected.empty() && holdsDigest(localPath, expected)) {
            if (events) events->GetProgress(100);
            return 1;
        }
        TempDownload file(options.minFreeSpace);
        if (Status opened = file.open(localPath, expected, sourceOf(*target)); !opened)
            return refuse(opened.error());
        if (listedSize) file.expectSize(*listedSize);
        if (parallel()) file.setMakeRoom(makeRoom());

        const fs::MeterScope meter;
        const bool whole = [&] {
            const BusyScope running(busy);
            beginAheads();
            return download(*target, remotePath, localPath, file, !expected.empty());
        }();
        if (!whole) {
            finishClose();
            return 0;
        }
        if (progress.shown != 100 && events) events->GetProgress(100);
        if (Status committed = file.commit(); !committed) {
            file.discard();
            return refuse(committed.error());
        }
        return 1;
    }

    // What one attempt of a download or a fetch came to, and what its failure says.
    struct Tried {
        Verdict verdict = Verdict::Done;
        TransferLoop::Outcome out;
        std::string detail;      // a fault of what arrived, said as it is (no retries note)
        std::string writeError;  // a local write that failed (a full disk)
    };

    // The wait between tries asks the abort check, as the transfers do; the downloads begun
    // ahead go on meanwhile.
    RetryPlan retryPlan() {
        RetryPlan plan;
        plan.retries = options.retries;
        plan.abortRequested = [this] { return abortWanted(); };
        plan.showWait = [this](const std::string& note) {
            if (events) events->Waiting(note);
        };
        loop.driveDuringWaits(plan, options.connections, [this] { return aheadRunning(); });
        return plan;
    }

    // The failure an operation ends with after its last attempt.
    void failAfter(const std::string& op, const std::string& remotePath, const std::string& localPath,
                   const RetryEnd& end, const Tried& last, int stall) {
        if (end.verdict == Verdict::Aborted) {
            fail(op, remotePath, remotePath, localPath, kAbortedText, CURLE_ABORTED_BY_CALLBACK);
            return;
        }
        if (!last.detail.empty()) {
            fail(op, remotePath, remotePath, localPath, last.detail, CURLE_OK);
            return;
        }
        if (last.writeError.empty()) {
            // A local write that failed (a full disk) says so, rather than the library's generic text.
            fail(op, remotePath, remotePath, localPath, outcomeDetail(last.out, stall),
                 outcomeCode(last.out));
        } else {
            fail(op, remotePath, remotePath, localPath, last.writeError, CURLE_OK);
        }
        failure.text += retriesNote(end.retried);
    }

    // The remote file into `out` (at most `limit` bytes), each attempt from the start; the
    // retries and the abort check as for a download, no progress.
    int32_t fetchToMemory(const std::string& remotePath, uint64_t limit, std::string& out) {
        const std::string op = "FetchToMemory";
        out.clear();
        if (Status usable = ready(); !usable) {
            fail(op, remotePath, remotePath, "", usable.error(), CURLE_OK);
            return 0;
        }
        const auto target = fileTarget(remotePath);
        if (!target) {
            fail(op, remotePath, remotePath, "", target.error(), CURLE_OK);
            return 0;
        }
        const int stall = std::max(1, options.stallSeconds);
        const std::string address = url(target->dirs, target->absolute, target->file);
        Tried last;
        const RetryEnd end = [&] {
            const BusyScope running(busy);
            return runAttempts(
                [&] {
                    last = fetchAttempt(address, limit, out, stall);
                    return Attempt{last.verdict, {}};
                },
                retryPlan());
        }();
        if (end.verdict == Verdict::Done) return 1;
        out.clear();
        failAfter(op, remotePath, "", end, last, stall);
        finishClose();
        return 0;
    }

    // One attempt of a fetch into memory, from the start.
    Tried fetchAttempt(const std::string& address, uint64_t limit, std::string& out, int stall) {
        out.clear();
        applyOptions(stall);
        curl_easy_setopt(turn.easy.get(), CURLOPT_URL, address.c_str());
        curl_easy_setopt(turn.easy.get(), CURLOPT_NOBODY, 0L);
        MemorySink into(out, limit);
        memory = &into;
        announcedSize = -1;
        announcementInvalid = false;
        const TransferLoop::Outcome result = perform(stall);
        memory = nullptr;
        if (result.aborted || closeRequested) return {Verdict::Aborted, result, {}, {}};
        if (into.full())
            return {
                Verdict::Failed, result, "larger than the limit of " + std::to_string(limit) + " bytes", {}};
        if (result.code == CURLE_OK) {
            if (announcedSize < 0 || out.size() == static_cast<uint64_t>(announcedSize))
                return {Verdict::Done, result, {}, {}};
            return {Verdict::Failed,
                    result,
                    std::string(kServerName) + " announced " + std::to_string(announcedSize) +
                        " bytes but sent " + std::to_string(out.size()),
                    {}};
        }
        const bool claimUnmet = result.code == CURLE_PARTIAL_FILE && out.empty();
        return {!claimUnmet && transient(result) ? Verdict::Again : Verdict::Failed, result, {}, {}};
    }

    // What a download's attempts share: the address, what is known of the source, and whether a
    // part without the file's date may be continued.
    struct Resumable {
        std::string address;
        PartSource source;
        bool undatedTrusted = false;
        int64_t partBegan = -1;
        int stall = 0;
    };

    // Brings the whole file into `file`, trying again after transient failures and resuming
    // where the server still has the same file; the events run from here. False with the
    // failure of the last attempt recorded, and the part kept when it may be resumed.
    bool download(const Target& target, const std::string& remotePath, const std::string& localPath,
                  TempDownload& file, bool verifiedWhole) {
        Resumable r;
        r.stall = std::max(1, options.stallSeconds);
        r.address = url(target.dirs, target.absolute, target.file);
        r.source = file.resumeOffset() > 0 ? file.recorded() : PartSource{};
        // A part from an earlier run whose record has no modification time (the run ended before
        // it was asked: a Cancel, a signal, a kill) proves nothing by its size alone: another file
        // of the same size would be spliced onto it. It is continued when the whole file is
        // verified by its digest afterwards, or when the server's file is dated well before the
        // part began; otherwise the file comes whole.
        r.undatedTrusted = verifiedWhole || file.resumeOffset() == 0 || !r.source.modified.empty();
        r.partBegan = file.resumeOffset() > 0 ? file.created() : -1;
        Tried last;
        const RetryEnd end = runAttempts(
            [&] {
                last = downloadAttempt(r, file);
                return Attempt{last.verdict, {}};
            },
            retryPlan());
        switch (end.verdict) {
            case Verdict::Done:
                return true;
            case Verdict::Aborted:
            case Verdict::Again:
                file.keep();
                break;
            case Verdict::StartOver:
            case Verdict::Failed:
                file.discard();
                break;
        }
        failAfter("GetFile", remotePath, localPath, end, last, r.stall);
        return false;
    }

    // One attempt of a download: the part continued where the server still has its data, else
    // the whole file.
    Tried downloadAttempt(Resumable& r, TempDownload& file) {
        uint64_t offset = 0;
        TransferLoop::Outcome out;
        if (file.received() > 0 && wholeFilesOnly) {
            // Asking would only cost a round trip: the part cannot be continued here.
            if (!file.restart()) out.code = CURLE_WRITE_ERROR;
        } else if (file.received() > 0) {
            out = checkSource(r.address, file, r.source, r.undatedTrusted, r.partBegan, offset, r.stall);
        }
        const uint64_t before = file.received();
        if (out.code == CURLE_OK && !closeRequested) {
            out = transfer(r.address, file, offset, r.source, r.stall);
            if (announcedSize >= 0) r.source.size = announcedSize;
        }
        if (out.code == CURLE_OK && !closeRequested) {
            // Every byte the server announced must have arrived, and no more.
            if (announcedSize < 0 || file.received() == static_cast<uint64_t>(announcedSize))
                return {Verdict::Done, out, {}, {}};
            return {Verdict::Failed,
                    out,
                    std::string(kServerName) + " announced " + std::to_string(announcedSize) +
                        " bytes but sent " + std::to_string(file.received()),
                    {}};
        }
        if (out.aborted || closeRequested) return {Verdict::Aborted, out, {}, {}};
        if (offset > 0 && restartRefused(out.code, replyCode)) {
            // The server would not start there: the whole file at once, as a part of this
            // attempt, and every later file of this server whole from the start. Asking again
            // would meet the same refusal for ever.
            wholeFilesOnly = true;
            return {Verdict::StartOver, out, {}, {}};
        }
        std::string writeError = file.writeError();
        // A transfer cut short without a byte: the server cannot send what it announced (the
        // library ends a short transfer without reading the server's last reply, so a false
        // size looks like a cut until nothing more comes).
        const bool claimUnmet = out.code == CURLE_PARTIAL_FILE && file.received() == before;
        const bool mayPass = writeError.empty() && !claimUnmet && transient(out);
        return {mayPass ? Verdict::Again : Verdict::Failed, out, {}, std::move(writeError)};
    }

    // A failure that may pass: the connection was refused, dropped or reset, the server went
    // quiet, or it said "not now"; or the proxy could not reach the server (502, 503, 504 to the
    // tunnel request). Any other refused tunnel is the proxy's policy, and a false size claim or a
    // local write error will not change.
    bool transient(const TransferLoop::Outcome& out) const {
        if (out.stalled) return true;
        if (out.aborted || announcementInvalid) return false;
        if (tunnelRefused()) return tunnelTargetDown(tunnelStatus(turn.easy.get()));
        return isTransientCode(out.code) || (serverRefused(out.code) && isTransientReply(replyCode));
    }

    // Before continuing a part: asks the server the file's size and modification time (SIZE,
    // MDTM) and resumes only when they are those of the part's data (the time, where one was
    // recorded: it is recorded from now on; an undated part when `undatedTrusted`, or when the
    // file is dated more than kReplacedMargin before `partBegan`); otherwise the part is dropped
    // and the file comes whole. Sets `offset` to where the transfer starts. The question's failure
    // is the attempt's.
    TransferLoop::Outcome checkSource(const std::string& address, TempDownload& file, PartSource& source,
                                      bool undatedTrusted, int64_t partBegan, uint64_t& offset, int stall) {
        applyOptions(stall);
        curl_easy_setopt(turn.easy.get(), CURLOPT_URL, address.c_str());
        curl_easy_setopt(turn.easy.get(), CURLOPT_NOBODY, 1L);
        curl_easy_setopt(turn.easy.get(), CURLOPT_FILETIME, 1L);
        TransferLoop::Outcome out = perform(stall);
        if (out.code != CURLE_OK || closeRequested) return out;
        curl_off_t size = -1, time = -1;
        curl_easy_getinfo(turn.easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &size);
        curl_easy_getinfo(turn.easy.get(), CURLINFO_FILETIME_T, &time);
        const std::string modified = mdtmText(time);
        const bool olderThanPart =
            partBegan >= 0 && !modified.empty() && static_cast<int64_t>(time) < partBegan - kReplacedMargin;
        const bool sameDate =
            source.modified.empty() ? undatedTrusted || olderThanPart : source.modified == modified;
        const bool same =
            size >= 0 && size == source.size && file.received() <= static_cast<uint64_t>(size) && sameDate;
        offset = same ? file.received() : 0;
        if (!same && !file.restart()) out.code = CURLE_WRITE_ERROR;
        source.size = size;
        source.modified = modified;
        return out;
    }

    // One attempt at the target into `file`, from `offset` (REST) when above zero.
    TransferLoop::Outcome transfer(const std::string& address, TempDownload& file, uint64_t offset,
                                   const PartSource& source, int stall) {
        applyOptions(stall);
        curl_easy_setopt(turn.easy.get(), CURLOPT_URL, address.c_str());
        curl_easy_setopt(turn.easy.get(), CURLOPT_NOBODY, 0L);
        curl_easy_setopt(turn.easy.get(), CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(offset));
        sink = &file;
        restOffset = offset;
        // A resumed transfer must find the size the part was checked against.
        announcedSize = offset > 0 ? source.size : -1;
        announcementInvalid = false;
        sourceModified = source.modified;
        const auto out = perform(stall);
        sink = nullptr;
        restOffset = 0;
        return out;
    }

    // The server said it is busy: a 421 (which the library reports as a time-out), or a refused
    // login whose text says it is full.
    bool serverBusy() const { return replyCode == 421 || (replyCode == 530 && replySaysFull); }

    Verdict loginVerdict(const TransferLoop::Outcome& out) const {
        if (out.aborted || closeRequested) return Verdict::Aborted;
        if (out.code == CURLE_OK) return Verdict::Done;
        if (serverBusy()) return busyBudget.enabled() ? Verdict::Again : Verdict::Failed;
        // Any other refusal (a wrong login) will not change by asking again.
        if (replyCode >= 400) return Verdict::Failed;
        return transient(out) ? Verdict::Again : Verdict::Failed;
    }

    // Connects and logs in, asking again while the server is busy (on the budget) or its line
    // fails without a reply (on the retries). `last` is the last attempt's outcome.
    RetryEnd logIn(TransferLoop::Outcome& last) {
        const BusyScope running(busy);
        const long timeout = std::max<long>(kConnectTimeoutSeconds, options.stallSeconds);
        RetryPlan plan = retryPlan();
        plan.busy = &busyBudget;
        plan.wording = WaitWording::Unreachable;
        return runAttempts(
            [&] {
                // Logging in is a transfer without a body at the login folder; the session stays
                // cached.
                last = visitRunning(url({}, false, ""), timeout, 0);
                const Verdict verdict = loginVerdict(last);
                return Attempt{verdict, {}, verdict == Verdict::Again && serverBusy()};
            },
            plan);
    }

    // The failure of a login after its last attempt: the server's refusal where one came (never
    // the library's "Timeout was reached" for a 421), else the library's description.
    void failLogin(const RetryEnd& end, const TransferLoop::Outcome& out) {
        if (end.verdict == Verdict::Aborted) {
            fail("Connect", kServerName, "", "", kAbortedText, CURLE_ABORTED_BY_CALLBACK);
            return;
        }
        std::string detail = outcomeDetail(out, 0);
        if (detail.empty() && replyCode >= 400 && !replyWithheld)
            detail = "the server replied " + std::to_string(replyCode) + " " + replyText;
        fail("Connect", kServerName, "", "", detail, outcomeCode(out));
    }

    // After an operation: a close asked for from inside an event happens now.
    void finishClose() {
        if (!closeRequested) return;
        closeRequested = false;
        connected = false;
        aheads.drop();
        turn.easy.reset();
        loop.closeConnections();
        closeLines();
    }
};

FtpClient::FtpClient(TransferOptions options) : m(std::make_unique<Impl>(std::move(options))) {}
FtpClient::~FtpClient() = default;

void FtpClient::setOptions(const TransferOptions& options) {
    m->options = options;
    m->configureEngine();
    m->busyBudget.setTotal(std::chrono::seconds(options.busySeconds));
}

void FtpClient::SetUpcoming(std::vector<UpcomingFile> files) {
    m->upcoming = std::move(files);
}

void FtpClient::setEvents(FtpEvents* events) {
    m->events = events;
}

void FtpClient::SetHost(const std::string& host) {
    std::string name;
    int port = kDefaultFtpPort;
    if (parseHostPort(host, kDefaultFtpPort, name, port)) {
        // What one server refused says nothing of another.
        if (name != m->host || port != m->port) m->wholeFilesOnly = false;
        m->host = name;
        m->port = port;
        m->hostError.clear();
    } else {
        m->host.clear();
        // Not quoted: it comes from the credentials document.
        m->hostError = "the address of " + std::string(kServerName) + " is not a host name or host:port";
    }
}

void FtpClient::SetUserName(const std::string& user) {
    m->user = user;
}
void FtpClient::SetPassword(const std::string& password) {
    m->password = password;
}

int32_t FtpClient::Connect() {
    const std::string op = "Connect";
    const auto refuse = [&](const std::string& subject, const std::string& detail) {
        m->fail(op, subject, "", "", detail, CURLE_OK);
        return 0;
    };
    if (m->busy) return refuse("", "another operation is running");
    if (m->host.empty()) {
        return refuse("", m->hostError.empty()
                              ? "no update server was given (the credentials document did not "
                                "decipher: check the pass phrase)"
                              : m->hostError);
    }
    if (hasLineBreakOrNul(m->user) || hasLineBreakOrNul(m->password)) {
        return refuse(kServerName, "the user name or password holds a line break or NUL");
    }
    if (!m->ensureHandle()) return refuse(kServerName, "the FTP library could not start");
    TransferLoop::Outcome out;
    const RetryEnd end = m->logIn(out);
    if (end.verdict == Verdict::Done) {
        m->connected = true;
        m->folder.clear();
        m->folderAbsolute = false;
        return 1;
    }
    m->failLogin(end, out);
    m->connected = false;
    m->finishClose();
    return 0;
}

int32_t FtpClient::ChangeRemoteFolder(const std::string& folder) {
    const std::string op = "ChangeRemoteFolder";
    if (Status ready = m->ready(); !ready) {
        m->fail(op, folder, folder, "", ready.error(), CURLE_OK);
        return 0;
    }
    if (hasLineBreakOrNul(folder) || splitPath(folder).empty()) {
        m->fail(op, folder, folder, "", "not a folder name", CURLE_OK);
        return 0;
    }
    const bool absolute = folder.front() == '/';
    std::vector<std::string> dirs = absolute ? std::vector<std::string>{} : m->folder;
    for (std::string& part : splitPath(folder)) dirs.push_back(std::move(part));
    const bool newAbsolute = absolute || m->folderAbsolute;

    const int stall = std::max(1, m->options.stallSeconds);
    const auto out = m->visit(m->url(dirs, newAbsolute, ""), stall, stall);
    if (out.code == CURLE_OK && !m->closeRequested) {
        m->folder = std::move(dirs);
        m->folderAbsolute = newAbsolute;
        return 1;
    }
    m->fail(op, folder, folder, "", m->outcomeDetail(out, stall), m->outcomeCode(out));
    m->finishClose();
    return 0;
}

int32_t FtpClient::GetFile(const std::string& remotePath, const std::string& localPath) {
    const std::string expected = std::exchange(m->expectedSha256, {});
    const std::optional<uint64_t> size = std::exchange(m->expectedSize, std::nullopt);
    return m->getFile(remotePath, localPath, expected, size);
}

int32_t FtpClient::GetFile(const FileRequest& request, std::vector<UpcomingFile> upcoming) {
    m->upcoming = std::move(upcoming);
    m->expectedSha256.clear();
    m->expectedSize.reset();
    return m->getFile(request.remotePath, request.localPath, request.sha256, request.size);
}

int32_t FtpClient::FetchToMemory(const std::string& remotePath, uint64_t maxBytes, std::string& out) {
    return m->fetchToMemory(remotePath, maxBytes, out);
}

void FtpClient::SetExpectedSize(uint64_t bytes) {
    m->expectedSize = bytes;
}

int32_t FtpClient::RefuseTransfer(const std::string& remotePath, const std::string& localPath,
                                  const std::string& reason) {
    m->expectedSha256.clear();
    m->expectedSize.reset();
    m->fail("GetFile", remotePath, remotePath, localPath, reason, CURLE_OK);
    return 0;
}

void FtpClient::SetExpectedSha256(const std::string& hex) {
    m->expectedSha256 = hex;
}

std::string FtpClient::GetLastErrorText() const {
    return m->failure.text;
}

Status FtpClient::SaveLastErrorReport(const std::string& path) {
    const Impl::LastFailure& f = m->failure;
    std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<ftp_error>\n";
    auto item = [&xml](const char* tag, const std::string& value) {
        xml += std::string("  <") + tag + ">" + xmlEscape(value) + "</" + tag + ">\n";
    };
    item("operation", f.operation);
    item("remote_path", f.remotePath);
    item("local_path", f.localPath);
    item("reply_code", f.replyCode ? std::to_string(f.replyCode) : "");
    item("reply_text", f.replyText);
    item("library_error", f.libraryError);
    item("text", f.text);
    xml += "</ftp_error>\n";
    return fs::writeWholeFile(path, xml, fs::FileMode::Private);
}

void FtpClient::Disconnect() {
    if (m->busy) {
        // Called from an event inside a transfer: the running operation stops and closes.
        m->closeRequested = true;
        m->connected = false;
        return;
    }
    m->connected = false;
    m->aheads.drop();
    m->turn.easy.reset();
    m->loop.closeConnections();
    m->closeLines();
}

int32_t FtpClient::IsConnected() const {
    return m->connected ? 1 : 0;
}

void FtpClient::MarkClosed() noexcept {
    // Only flags: the library is left as it is, and the running operation (if any) stops.
    m->connected = false;
    if (m->busy) m->closeRequested = true;
}

}  // namespace vutra::net
