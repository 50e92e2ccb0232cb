#pragma once
// The FTP client component: one logged-in control connection serves every transfer of a job.
// Operations report failure through a flag (nonzero: success); events run synchronously on the
// caller's thread from inside the operation.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/automation/Variant.h"

namespace vutra::net {

// Events the component raises while an operation runs.
class FtpEvents {
public:
    virtual ~FtpEvents() = default;
    // Raised repeatedly (about every 20 ms); setting abort to 1 stops the operation promptly.
    virtual void AbortCheck(int32_t& abort) = 0;
    // The percentage done of the current transfer, raised only when it changes.
    virtual void GetProgress(int32_t pctDone) = 0;
};

class FtpClient : public automation::Object {
public:
    FtpClient();
    ~FtpClient() override;
    std::string typeName() const override { return "FtpClient"; }

    void setEvents(FtpEvents* events);

    void SetHost(const std::string& host);  // host or host:port (default 21)
    void SetUserName(const std::string& user);
    void SetPassword(const std::string& password);
    int32_t Connect();  // connects and logs in
    int32_t ChangeRemoteFolder(const std::string& folder);
    // Copies the remote file (relative to the current remote folder) to localPath through a
    // temporary file beside it, renamed into place only when complete. Creates no folder.
    int32_t GetFile(const std::string& remotePath, const std::string& localPath);
    // The next GetFile succeeds only when the data's SHA-256 equals this (64 hex digits).
    // Empty for no check. Applies to one transfer.
    void SetExpectedSha256(const std::string& hex);
    std::string GetLastErrorText() const;
    // Writes a small XML record of the last failure; never holds the password.
    void SaveLastErrorReport(const std::string& path);
    void Disconnect();
    int32_t IsConnected() const;
    // Marks the client closed without touching the library: for an abort that ends the program
    // while the library's own transfer is still on the stack.
    void MarkClosed() noexcept;

private:
    struct Impl;
    std::unique_ptr<Impl> m;
};

}  // namespace vutra::net
