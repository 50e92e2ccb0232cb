#pragma once
// The HTTP client component: downloads addresses to files, keeping cookies in a folder.
// Operations report failure through a flag (nonzero: success); events run synchronously on the
// caller's thread from inside the operation.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/automation/Variant.h"

namespace vutra::net {

class HttpEvents {
public:
    virtual ~HttpEvents() = default;
    // Raised repeatedly (about every 20 ms); setting abort to 1 stops the download promptly.
    virtual void AbortCheck(int32_t& abort) = 0;
    // The percentage done of the current download, raised only when it changes.
    virtual void PercentDone(int32_t pctDone) = 0;
};

class HttpClient : public automation::Object {
public:
    HttpClient();
    ~HttpClient() override;
    std::string typeName() const override { return "HttpClient"; }

    void setEvents(HttpEvents* events);

    // The Connection header value ("Keep-Alive").
    void SetConnection(const std::string& value);
    // A numeric component setting; the job gives 5, 100, then 1, 1 (see the implementation).
    void SetNumeric(int32_t value);
    // Cookies are kept in a file inside this folder and sent back.
    void SetCookieFolder(const std::string& folder);
    // Fetches the address into localPath through a temporary file beside it, renamed into place
    // only when complete; a status of 400 or more fails. Creates no folder.
    int32_t Download(const std::string& address, const std::string& localPath);
    // As for FtpClient: one transfer must match this SHA-256; empty for no check.
    void SetExpectedSha256(const std::string& hex);
    std::string GetLastErrorText() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m;
};

}  // namespace vutra::net
