#pragma once
// Inside the Internet-call layer: what a handle stands for, and the table of handles.

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "platform/net/wininet/Exchange.h"

namespace vutra::wininet::detail {

struct Session {
    std::string agent;
};

struct Connection {
    std::string host;  // name only
    uint32_t port = 0;
    bool hostValid = true;  // false: the send fails as a name that does not resolve
    std::string userName, password;
    std::string agent;  // the session's, sent as User-Agent
};

struct Request {
    Connection connection;
    std::string agent;
    std::string verb, target;
    bool secure = false;
    bool http10 = true;
    std::vector<RequestHeader> headers;
    bool headerRefused = false;  // a header line held a line break: the send fails
    uint32_t connectTimeoutMs = kDefaultTimeoutMs;
    uint32_t receiveTimeoutMs = kDefaultTimeoutMs;
    std::string challengeUser, challengePassword, proxyUser, proxyPassword;
    bool sent = false;  // the final answer's headers are in `exchange`
    std::unique_ptr<Exchange> exchange;
};

using Object = std::variant<Session, Connection, Request>;

// A handle's object of the kind a call needs, or the code that says why there is none.
template <class T>
struct Found {
    T* object = nullptr;
    Code code = 0;
};

Found<Object> findAny(HINTERNET h);
template <class T>
Found<T> find(HINTERNET h) {
    const Found<Object> any = findAny(h);
    if (!any.object) return {nullptr, any.code};
    T* object = std::get_if<T>(any.object);
    return {object, object ? 0 : static_cast<Code>(ERROR_INTERNET_INCORRECT_HANDLE_TYPE)};
}
// A new handle for the object.
HINTERNET store(Object object);
// False when there is no such handle.
bool erase(HINTERNET h);

// Adds one "Name: value" line to the request (see HttpAddRequestHeaders).
Code addHeader(Request& r, const std::string& header, uint32_t length, uint32_t modifiers);

// The public calls' way out: the code becomes the last-error code.
bool failed(Code code);
HINTERNET failedHandle(Code code);

}  // namespace vutra::wininet::detail
