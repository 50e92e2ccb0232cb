#pragma once
// The FTP client component: one logged-in control connection serves every transfer of a job.
// Operations report failure through a flag (nonzero: success); events run synchronously on the
// caller's thread from inside the operation.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/automation/Variant.h"
#include "platform/fs/Result.h"
#include "platform/net/TransferOptions.h"
#include "platform/net/Upcoming.h"

namespace vutra::net {

// Events the component raises while an operation runs.
class FtpEvents {
  public:
    virtual ~FtpEvents() = default;
    // Raised repeatedly (about every 20 ms); setting abort to 1 stops the operation promptly.
    virtual void AbortCheck(int32_t& abort) = 0;
    // The percentage done of the current transfer, raised only when it changes.
    virtual void GetProgress(int32_t pctDone) = 0;
    // While an operation waits to try again: what it waits for and how long ("server busy,
    // asking again in 12 s"), raised as the wait begins and as its seconds go down, then once
    // with empty text as it ends. For the user's eyes only; nothing to do by default.
    virtual void Waiting(const std::string& /*note*/) {}
};

class FtpClient : public automation::Object {
  public:
    // Every operation follows `options` (stall, retries, rate cap, authorities, TLS, the pass
    // phrase kept out of replies, the download parts' free-space reserve).
    explicit FtpClient(TransferOptions options = {});
    ~FtpClient() override;
    std::string typeName() const override { return "FtpClient"; }

    // Options for the operations from here on.
    void setOptions(const TransferOptions& options);
    void setEvents(FtpEvents* events);

    // host or host:port (default 21); anything else makes the next Connect fail.
    void SetHost(const std::string& host);
    void SetUserName(const std::string& user);
    void SetPassword(const std::string& password);
    // Connects and logs in (explicit TLS as the options' ftpTls says; 15 s to connect). The
    // session is kept for every later operation; one lost by an abort is logged in again by the
    // next operation. The remote folder becomes the login folder.
    // A server that says it is busy (421 at the greeting or to any login command, or a 530 whose
    // text says it has too many connections, clients or users) is asked again after the retry
    // back-off while the options' busySeconds last (the client's one budget; 0: not at all); a
    // connection refused, reset or timed out without a reply is tried again up to the options'
    // retries; any other refusal (a wrong login) ends it at once. AbortCheck keeps its rhythm
    // during the waits. The failure's text quotes the server's last refusal ("the server replied
    // 421 ..."), else the library's description.
    int32_t Connect();
    // Relative to the current remote folder, or from the root when it starts with '/'.
    int32_t ChangeRemoteFolder(const std::string& folder);
    // Copies the remote file (relative to the current remote folder) to localPath through a
    // hidden part beside it, renamed into place only when complete. Creates no folder.
    // Passive and binary; path segments are sent percent-encoded, '/' separates them. A transfer
    // moving no byte for the options' stallSeconds fails. A failure that may pass (the connection
    // refused, dropped or reset, a stall, replies 421, 425, 426, 450, 451) is tried again up to
    // the options' retries, after a growing wait, logging in again where the session is gone; it
    // continues from the part (REST) when SIZE and MDTM show the same file (for a part an earlier
    // call left without the file's date: the same size, and a date more than 10 minutes before
    // the part began), else starts over. A server that refuses REST, or refuses the RETR after it
    // with anything but 421, 425 or 426, is sent the whole file at once (no retry spent), and
    // this client asks it for whole files from then on.
    // A transfer left unfinished that way, or by an abort, keeps its part for the next call; any
    // other failure drops it. With an expected SHA-256 that the file at localPath already has,
    // succeeds at once. GetProgress runs when the percentage of the whole file changes and
    // reaches 100 on success; AbortCheck about every 20 ms during every operation and wait. The
    // options' maxRate caps the receive rate.
    int32_t GetFile(const std::string& remotePath, const std::string& localPath);
    // One whole request: GetFile of its paths, held to its digest and size, with `upcoming` the
    // files asked for after it (as SetUpcoming, which it replaces). Nothing is left set on the
    // client for a later call.
    int32_t GetFile(const FileRequest& request, std::vector<UpcomingFile> upcoming);
    // A transfer the caller refuses before it starts: fails like GetFile, with `reason` as the
    // last-error text, touching neither the network nor the local path.
    int32_t RefuseTransfer(const std::string& remotePath, const std::string& localPath,
                           const std::string& reason);
    // The next GetFile succeeds only when the data's SHA-256 equals this (64 hex digits).
    // Empty for no check. Applies to one transfer.
    void SetExpectedSha256(const std::string& hex);
    // The next GetFile succeeds only when the file has exactly this many bytes: a byte past it
    // stops the transfer at once, as does a size the server announces otherwise. Applies to one
    // transfer, like SetExpectedSha256.
    void SetExpectedSize(uint64_t bytes);
    // The files the caller will ask GetFile for after the next one, in that order, each with what
    // SetExpectedSha256 and SetExpectedSize will say of it. With the options' connections above
    // 1, up to that many downloads are under way at once: these are begun ahead of their turn,
    // each on a logged-in connection of its own (opened when first needed, kept for the next),
    // and held in their parts until GetFile asks for them; only then are they checked and renamed
    // into place, and their progress raised. A download begun ahead that fails is simply made
    // again in its turn, as if it had never begun; a server that refuses an extra connection (a
    // 421 or 530, or a refused connect) leaves the client with the connections it has. The
    // options' maxRate caps the sum of the transfers.
    void SetUpcoming(std::vector<UpcomingFile> files);
    // Copies the remote file (as GetFile finds it) into `out`, never to disk; at most `maxBytes`,
    // counted as they arrive (a larger size announced fails at once). Retried as GetFile is, each
    // attempt from the start. AbortCheck runs as for GetFile; GetProgress never does.
    int32_t FetchToMemory(const std::string& remotePath, uint64_t maxBytes, std::string& out);
    // The last failure: the operation, its subject, and the server's reply code and text where
    // the server refused, else the library's error. Never holds the password.
    std::string GetLastErrorText() const;
    // Writes a small XML record of the last failure, whole and with mode 0600; never holds the
    // password: <ftp_error> with operation, remote_path, local_path, reply_code, reply_text,
    // library_error and text. Says why when the record could not be saved.
    Status SaveLastErrorReport(const std::string& path);
    void Disconnect();
    int32_t IsConnected() const;
    // Disconnect from inside an event stops the running operation and closes afterwards.
    // Marks the client closed without touching the library: for an abort that ends the program
    // while the library's own transfer is still on the stack. Events are never raised from
    // inside a library callback, so Disconnect is safe there too; the client must not be
    // destroyed from inside its own event unless the program ends there.
    void MarkClosed() noexcept;

  private:
    struct Impl;
    std::unique_ptr<Impl> m;
};

}  // namespace vutra::net
