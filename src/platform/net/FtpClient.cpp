#include "platform/net/FtpClient.h"

#include <curl/curl.h>

#include <algorithm>
#include <vector>

#include "platform/net/NetText.h"
#include "platform/net/TempDownload.h"
#include "platform/net/TransferLoop.h"
#include "platform/settings/Settings.h"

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

long useSslLevel(FtpTls ftpTls) {
    switch (ftpTls) {
        case FtpTls::Off: return CURLUSESSL_NONE;
        case FtpTls::Require: return CURLUSESSL_ALL;
        case FtpTls::Try: break;
    }
    return CURLUSESSL_TRY;
}

}  // namespace

struct FtpClient::Impl {
    FtpEvents* events = nullptr;

    std::string host;  // empty while SetHost has not been given a valid host
    int port = kDefaultFtpPort;
    std::string hostError;
    std::string user;
    std::string password;

    bool connected = false;
    bool busy = false;                // an operation is running; events may re-enter
    bool closeRequested = false;      // Disconnect or MarkClosed from inside an event
    std::vector<std::string> folder;  // the current remote folder, relative to the login folder
    bool folderAbsolute = false;
    std::string expectedSha256;

    CURL* easy = nullptr;
    TransferLoop loop;
    std::string caFile;
    char errorBuffer[CURL_ERROR_SIZE] = {};

    // The server's last complete reply of the running operation.
    long replyCode = 0;
    std::string replyText;
    std::string partialReply;

    TempDownload* sink = nullptr;
    int lastPercent = -1;
    uint64_t bytesSeen = 0;  // replies and data of the running operation

    struct Failure {
        std::string operation, remotePath, localPath, replyText, libraryError, text;
        long replyCode = 0;
    } failure;

    ~Impl() {
        if (easy) curl_easy_cleanup(easy);
    }

    static size_t onHeader(char* data, size_t size, size_t count, void* user) {
        auto* self = static_cast<Impl*>(user);
        const size_t n = size * count;
        self->bytesSeen += n;
        std::string line(data, n);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        const bool coded = line.size() >= 3 && std::all_of(line.begin(), line.begin() + 3,
                                                           [](char c) { return c >= '0' && c <= '9'; });
        if (coded && (line.size() == 3 || line[3] == ' ')) {
            self->replyCode = std::stol(line.substr(0, 3));
            std::string text = self->partialReply;
            if (line.size() > 4) {
                if (!text.empty()) text += ' ';
                text += line.substr(4);
            }
            self->replyText = printableText(text);
            self->partialReply.clear();
        } else {
            const std::string part = (coded && line[3] == '-') ? line.substr(4) : line;
            if (self->partialReply.size() < 1024) {
                if (!self->partialReply.empty()) self->partialReply += ' ';
                self->partialReply += part;
            }
        }
        return n;
    }

    static size_t onData(char* data, size_t size, size_t count, void* user) {
        auto* self = static_cast<Impl*>(user);
        const size_t n = size * count;
        self->bytesSeen += n;
        if (!self->sink || !self->sink->write(data, n)) return 0;
        return n;
    }

    bool ensureHandle() {
        if (easy) return true;
        initCurl();
        easy = curl_easy_init();
        return easy != nullptr;
    }

    // Options that follow the settings and credentials of this moment.
    void applyOptions(long responseTimeout) {
        const Settings& s = settings();
        caFile = s.caFile;
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "ftp");
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorBuffer);
        curl_easy_setopt(easy, CURLOPT_USERNAME, user.c_str());
        curl_easy_setopt(easy, CURLOPT_PASSWORD, password.c_str());
        curl_easy_setopt(easy, CURLOPT_USE_SSL, useSslLevel(s.ftpTls));
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
        trustExtraAuthorities(easy, &caFile);
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
        curl_easy_setopt(easy, CURLOPT_SERVER_RESPONSE_TIMEOUT, responseTimeout);
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max(1, s.stallSeconds)));
        curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
        curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
        curl_easy_setopt(easy, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_MULTICWD));
        curl_easy_setopt(easy, CURLOPT_TRANSFERTEXT, 0L);
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onData);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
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
            failure.libraryError = curl_easy_strerror(code);
            const std::string extra = printableText(errorBuffer);
            if (!extra.empty() && extra != failure.libraryError) failure.libraryError += " (" + extra + ")";
            failure.replyCode = replyCode;
            failure.replyText = replyText;
        }
        std::string head = operation + " failed";
        if (!subject.empty()) head += " for " + printableText(subject);
        if (!detail.empty()) {
            failure.text = head + ": " + detail;
        } else if (serverRefused(code) && replyCode >= 400) {
            failure.text = head + ": the server replied " + std::to_string(replyCode) + " " + replyText;
        } else {
            failure.text = head + ": " + failure.libraryError;
        }
    }

    void emitProgress() {
        if (!sink || !events) return;
        curl_off_t now = 0, total = -1;
        curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &now);
        curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
        if (total <= 0) return;
        const int pct = static_cast<int>(std::clamp<curl_off_t>(now * 100 / total, 0, 100));
        if (pct != lastPercent) {
            lastPercent = pct;
            events->GetProgress(pct);
        }
    }

    // Runs the transfer set up on the handle; the events run from here. `stallSeconds` > 0:
    // the operation fails when the server sends nothing for that long.
    TransferLoop::Outcome perform(int stallSeconds) {
        replyCode = 0;
        replyText.clear();
        partialReply.clear();
        errorBuffer[0] = '\0';
        bytesSeen = 0;
        TransferLoop::Watch watch;
        watch.onStep = [this] { emitProgress(); };
        watch.abortRequested = [this] {
            int32_t abort = 0;
            if (events) events->AbortCheck(abort);
            return abort != 0 || closeRequested;
        };
        watch.stallSeconds = stallSeconds;
        watch.bytesSeen = &bytesSeen;
        return loop.run(easy, watch);
    }

    static std::string outcomeDetail(const TransferLoop::Outcome& out, int stallSeconds) {
        if (out.aborted) return "aborted";
        if (out.stalled) return "the server sent nothing for " + std::to_string(stallSeconds) + " s";
        return {};
    }

    // After an operation: a close asked for from inside an event happens now.
    void finishClose() {
        if (!closeRequested) return;
        closeRequested = false;
        connected = false;
        curl_easy_cleanup(easy);
        easy = nullptr;
        loop.closeConnections();
    }
};

FtpClient::FtpClient() : m(std::make_unique<Impl>()) {}
FtpClient::~FtpClient() = default;

void FtpClient::setEvents(FtpEvents* events) {
    m->events = events;
}

void FtpClient::SetHost(const std::string& host) {
    std::string name;
    int port = kDefaultFtpPort;
    if (parseHostPort(host, kDefaultFtpPort, name, port)) {
        m->host = name;
        m->port = port;
        m->hostError.clear();
    } else {
        m->host.clear();
        m->hostError = "the host \"" + printableText(host, 80) + "\" is not a host name or host:port";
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
    if (m->busy) {
        m->fail(op, "", "", "", "another operation is running", CURLE_OK);
        return 0;
    }
    if (m->host.empty()) {
        m->fail(op, "", "", "", m->hostError.empty() ? "no host was given" : m->hostError, CURLE_OK);
        return 0;
    }
    if (hasLineBreakOrNul(m->user) || hasLineBreakOrNul(m->password)) {
        m->fail(op, m->host, "", "", "the user name or password holds a line break or NUL", CURLE_OK);
        return 0;
    }
    if (!m->ensureHandle()) {
        m->fail(op, m->host, "", "", "the FTP library could not start", CURLE_OK);
        return 0;
    }
    m->busy = true;
    m->applyOptions(std::max<long>(kConnectTimeoutSeconds, settings().stallSeconds));
    // Logging in is a transfer without a body at the login folder; the session stays cached.
    const std::string u = m->url({}, false, "");
    curl_easy_setopt(m->easy, CURLOPT_URL, u.c_str());
    curl_easy_setopt(m->easy, CURLOPT_NOBODY, 1L);
    const auto out = m->perform(0);
    m->busy = false;
    if (out.code == CURLE_OK && !m->closeRequested) {
        m->connected = true;
        m->folder.clear();
        m->folderAbsolute = false;
        return 1;
    }
    m->fail(op, m->host, "", "", Impl::outcomeDetail(out, 0), out.code);
    m->connected = false;
    m->finishClose();
    return 0;
}

int32_t FtpClient::ChangeRemoteFolder(const std::string& folder) {
    const std::string op = "ChangeRemoteFolder";
    if (m->busy) {
        m->fail(op, folder, folder, "", "another operation is running", CURLE_OK);
        return 0;
    }
    if (!m->connected) {
        m->fail(op, folder, folder, "", "not connected", CURLE_OK);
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

    m->busy = true;
    const int stall = std::max(1, settings().stallSeconds);
    m->applyOptions(stall);
    const std::string u = m->url(dirs, newAbsolute, "");
    curl_easy_setopt(m->easy, CURLOPT_URL, u.c_str());
    curl_easy_setopt(m->easy, CURLOPT_NOBODY, 1L);
    const auto out = m->perform(stall);
    m->busy = false;
    if (out.code == CURLE_OK && !m->closeRequested) {
        m->folder = std::move(dirs);
        m->folderAbsolute = newAbsolute;
        return 1;
    }
    m->fail(op, folder, folder, "", Impl::outcomeDetail(out, stall), out.code);
    m->finishClose();
    return 0;
}

int32_t FtpClient::GetFile(const std::string& remotePath, const std::string& localPath) {
    const std::string op = "GetFile";
    const std::string expected = std::move(m->expectedSha256);
    m->expectedSha256.clear();
    if (m->busy) {
        m->fail(op, remotePath, remotePath, localPath, "another operation is running", CURLE_OK);
        return 0;
    }
    if (!m->connected) {
        m->fail(op, remotePath, remotePath, localPath, "not connected", CURLE_OK);
        return 0;
    }
    std::vector<std::string> parts = splitPath(remotePath);
    if (hasLineBreakOrNul(remotePath) || parts.empty() || remotePath.back() == '/') {
        m->fail(op, remotePath, remotePath, localPath, "not a remote file name", CURLE_OK);
        return 0;
    }
    const bool absolute = remotePath.front() == '/';
    std::vector<std::string> dirs = absolute ? std::vector<std::string>{} : m->folder;
    const std::string file = parts.back();
    parts.pop_back();
    for (std::string& part : parts) dirs.push_back(std::move(part));

    TempDownload sink;
    std::string error;
    if (!sink.open(localPath, expected, error)) {
        m->fail(op, remotePath, remotePath, localPath, error, CURLE_OK);
        return 0;
    }

    m->busy = true;
    const int stall = std::max(1, settings().stallSeconds);
    m->applyOptions(stall);
    const std::string u = m->url(dirs, absolute || m->folderAbsolute, file);
    curl_easy_setopt(m->easy, CURLOPT_URL, u.c_str());
    curl_easy_setopt(m->easy, CURLOPT_NOBODY, 0L);
    m->sink = &sink;
    m->lastPercent = -1;
    const auto out = m->perform(stall);
    m->sink = nullptr;
    m->busy = false;
    if (out.code == CURLE_OK && !m->closeRequested) {
        if (m->lastPercent != 100 && m->events) m->events->GetProgress(100);
        if (sink.commit(error)) return 1;
        m->fail(op, remotePath, remotePath, localPath, error, CURLE_OK);
        return 0;
    }
    sink.discard();
    m->fail(op, remotePath, remotePath, localPath, Impl::outcomeDetail(out, stall), out.code);
    m->finishClose();
    return 0;
}

int32_t FtpClient::RefuseTransfer(const std::string& remotePath, const std::string& localPath,
                                  const std::string& reason) {
    m->expectedSha256.clear();
    m->fail("GetFile", remotePath, remotePath, localPath, reason, CURLE_OK);
    return 0;
}

void FtpClient::SetExpectedSha256(const std::string& hex) {
    m->expectedSha256 = hex;
}

std::string FtpClient::GetLastErrorText() const {
    return m->failure.text;
}

void FtpClient::SaveLastErrorReport(const std::string& path) {
    const Impl::Failure& f = m->failure;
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
    writePrivateFile(path, xml);
}

void FtpClient::Disconnect() {
    if (m->busy) {
        // Called from an event inside a transfer: the running operation stops and closes.
        m->closeRequested = true;
        m->connected = false;
        return;
    }
    m->connected = false;
    if (m->easy) {
        curl_easy_cleanup(m->easy);
        m->easy = nullptr;
    }
    m->loop.closeConnections();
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
