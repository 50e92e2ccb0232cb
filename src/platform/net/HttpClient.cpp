#include "platform/net/HttpClient.h"

namespace vutra::net {

struct HttpClient::Impl {
    HttpEvents* events = nullptr;
    std::string lastError;
};

HttpClient::HttpClient() : m(std::make_unique<Impl>()) {}
HttpClient::~HttpClient() = default;
void HttpClient::setEvents(HttpEvents* events) { m->events = events; }
void HttpClient::SetConnection(const std::string&) {}
void HttpClient::SetNumeric(int32_t) {}
void HttpClient::SetCookieFolder(const std::string&) {}
int32_t HttpClient::Download(const std::string&, const std::string&) { return 0; }
void HttpClient::SetExpectedSha256(const std::string&) {}
std::string HttpClient::GetLastErrorText() const { return m->lastError; }

}  // namespace vutra::net
