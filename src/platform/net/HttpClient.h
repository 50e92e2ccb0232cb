#pragma once
// The HTTP client component: downloads addresses to files, keeping cookies in a folder.
// Operations report failure through a flag (nonzero: success); events run synchronously on the
// caller's thread from inside the operation.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/automation/Variant.h"
#include "platform/net/TransferOptions.h"
#include "platform/net/Upcoming.h"

namespace vutra::net {

class HttpEvents {
  public:
    virtual ~HttpEvents() = default;
    // Raised repeatedly (about every 20 ms); setting abort to 1 stops the download promptly.
    virtual void AbortCheck(int32_t& abort) = 0;
    // The percentage done of the current download, raised only when it changes.
    virtual void PercentDone(int32_t pctDone) = 0;
    // As FtpEvents::Waiting: what a download waits for before it tries again, then empty text.
    virtual void Waiting(const std::string& /*note*/) {}
};

class HttpClient : public automation::Object {
  public:
    // Every download follows `options` (stall, retries, rate cap, authorities, the download
    // parts' free-space reserve).
    explicit HttpClient(TransferOptions options = {});
    ~HttpClient() override;
    std::string typeName() const override { return "HttpClient"; }

    // Options for the downloads from here on.
    void setOptions(const TransferOptions& options);
    void setEvents(HttpEvents* events);

    // The Connection header value ("Keep-Alive"); sent on every request. The connection is kept
    // and reused across downloads in any case (same client, same server).
    void SetConnection(const std::string& value);
    // A numeric setting of the component; the job gives 5, 100, then 1, 1. They are recorded in
    // order (numericSettings) and otherwise have no effect: time-outs, buffer sizes and retries
    // follow the client's options instead.
    void SetNumeric(int32_t value);
    const std::vector<int32_t>& numericSettings() const;
    // Cookies are kept in the file "cookies.txt" inside this folder (Netscape format, mode 0600):
    // read before the next download, sent back where they apply, and saved after every download.
    // The folder must exist; a trailing '/' is ignored.
    void SetCookieFolder(const std::string& folder);
    // Fetches the address (http or https only, on redirects too; never from https to http; at
    // most 10 redirects) into localPath through a hidden part beside it, renamed into place only
    // when complete. Only a final status of 200 carries the file, or 206 continuing the part; an
    // invalid or conflicting length, or fewer bytes than announced, fails too. A transfer that
    // fails for a passing reason (refused, cut, silent; 408, 429, 500, 502, 503, 504) is tried
    // again up to the options' retries, from where it stopped while the server's ETag or
    // Last-Modified still names the same file; a part left unfinished waits for the next call.
    // A tunnel a proxy refuses by its policy (4xx to CONNECT) is not tried again; its 502, 503 or
    // 504 is. A server's 503 or 429 waits instead on the options' busySeconds, one budget for all
    // of this client's downloads (Retry-After honoured up to 60 s), spending no retry; once the
    // budget is spent such an answer fails at once; with busySeconds 0 it spends retries.
    // With an expected SHA-256 that the file at localPath already has, nothing is fetched.
    // Creates no folder. Events run from inside, the percentage being of the whole file;
    // AbortCheck about every 20 ms, waits included. Connecting times out after 15 s; a download
    // moving no byte for the options' stallSeconds fails. The receive rate is capped by maxRate.
    int32_t Download(const std::string& address, const std::string& localPath);
    // As for FtpClient: one whole request, Download of its address and path held to its digest
    // and size, with the files asked for after it.
    int32_t Download(const FileRequest& request, std::vector<UpcomingFile> upcoming);
    // As for FtpClient: one transfer must match this SHA-256; empty for no check.
    void SetExpectedSha256(const std::string& hex);
    // As for FtpClient: one transfer must have exactly this many bytes; a byte past it, or another
    // length announced, stops it at once. With a SHA-256 expected too, the whole is checked, so a
    // part is kept and continued (Range without If-Range) even where the server names no ETag or
    // Last-Modified.
    void SetExpectedSize(uint64_t bytes);
    // As for FtpClient: the files Download will be asked for after the next one. With the options'
    // connections above 1, those not yet begun are begun ahead of their turn (a part an earlier
    // run left waits for its turn), each a GET of the whole file beside the running download, on
    // one HTTP/2 connection where the server offers it, else on up to `connections` connections
    // (fewer once the server turns one away). Each stays in its part until Download is asked for
    // it: then a whole one (a 200 with every announced byte) is checked and placed, one under way
    // is seen to its end (its progress raised as it comes, AbortCheck at its rhythm), and any
    // other is fetched as if it had never begun. The rate cap is then over their sum.
    void SetUpcoming(std::vector<UpcomingFile> files);
    // Fetches the address as Download does (redirects, retries, each attempt from the start) into
    // `out`, never to disk: at most `maxBytes`, counted as they arrive (a larger Content-Length
    // fails at once). AbortCheck runs as for Download; PercentDone never does.
    int32_t DownloadToMemory(const std::string& address, uint64_t maxBytes, std::string& out);
    // A download the caller refuses before it starts: fails like Download, with `reason` as the
    // last-error text, touching neither the network nor the local path.
    int32_t RefuseTransfer(const std::string& address, const std::string& localPath,
                           const std::string& reason);
    std::string GetLastErrorText() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> m;
};

}  // namespace vutra::net
