#include "platform/net/FtpClient.h"

namespace vutra::net {

struct FtpClient::Impl {
    FtpEvents* events = nullptr;
    bool connected = false;
    std::string lastError;
};

FtpClient::FtpClient() : m(std::make_unique<Impl>()) {}
FtpClient::~FtpClient() = default;
void FtpClient::setEvents(FtpEvents* events) { m->events = events; }
void FtpClient::SetHost(const std::string&) {}
void FtpClient::SetUserName(const std::string&) {}
void FtpClient::SetPassword(const std::string&) {}
int32_t FtpClient::Connect() { return 0; }
int32_t FtpClient::ChangeRemoteFolder(const std::string&) { return 0; }
int32_t FtpClient::GetFile(const std::string&, const std::string&) { return 0; }
void FtpClient::SetExpectedSha256(const std::string&) {}
std::string FtpClient::GetLastErrorText() const { return m->lastError; }
void FtpClient::SaveLastErrorReport(const std::string&) {}
void FtpClient::Disconnect() { m->connected = false; }
int32_t FtpClient::IsConnected() const { return m->connected ? 1 : 0; }
void FtpClient::MarkClosed() noexcept { m->connected = false; }

}  // namespace vutra::net
