#pragma once
// The Internet calls the HTTP-to-XML client makes, on libcurl. Every call is synchronous. Handles
// are small nonzero 32-bit numbers; 0 is no handle. A failed call returns 0/false and leaves its
// reason as the last-error code (GetLastError), one of the Internet error codes below.
//
// Connecting only records the target; the send contacts the server. Texts that name a target
// (host, object path) or form a header line fail the call when they hold CR, LF or NUL, so a
// caller's text can never add a header or a second request; a request whose header was refused
// for that reason fails at its send (ERROR_INTERNET_INVALID_URL) rather than go without it.
//
// The send returns once the final answer's status line and headers are in; its body stays on the
// wire, and the request handle holds a bounded part of it, until the reads take it. Redirects are
// followed from http to https, never from https down to http, at most 10 in a row
// (ERROR_HTTP_REDIRECT_FAILED). The receive time-out bounds every wait as time without a byte.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/net/TransferOptions.h"

namespace vutra::wininet {

using HINTERNET = int32_t;

// Last-error codes.
enum : uint32_t {
    ERROR_INVALID_HANDLE = 6,
    ERROR_NOT_ENOUGH_MEMORY = 8,
    ERROR_INVALID_PARAMETER = 87,
    ERROR_INSUFFICIENT_BUFFER = 122,
    ERROR_INTERNET_TIMEOUT = 12002,
    ERROR_INTERNET_INTERNAL_ERROR = 12004,
    ERROR_INTERNET_INVALID_URL = 12005,
    ERROR_INTERNET_UNRECOGNIZED_SCHEME = 12006,
    ERROR_INTERNET_NAME_NOT_RESOLVED = 12007,
    ERROR_INTERNET_INVALID_OPTION = 12009,
    ERROR_INTERNET_OPERATION_CANCELLED = 12017,
    ERROR_INTERNET_INCORRECT_HANDLE_TYPE = 12018,
    ERROR_INTERNET_INCORRECT_HANDLE_STATE = 12019,
    ERROR_INTERNET_CANNOT_CONNECT = 12029,
    ERROR_INTERNET_CONNECTION_ABORTED = 12030,
    ERROR_INTERNET_CONNECTION_RESET = 12031,
    ERROR_INTERNET_SEC_CERT_DATE_INVALID = 12037,
    ERROR_INTERNET_SEC_CERT_CN_INVALID = 12038,
    ERROR_INTERNET_INVALID_CA = 12045,
    ERROR_HTTP_HEADER_NOT_FOUND = 12150,
    ERROR_HTTP_INVALID_SERVER_RESPONSE = 12152,
    ERROR_HTTP_INVALID_HEADER = 12153,
    ERROR_HTTP_REDIRECT_FAILED = 12156,
    ERROR_INTERNET_SECURITY_CHANNEL_ERROR = 12157,
};

// Constants of the calls.
enum : uint32_t {
    INTERNET_OPEN_TYPE_PRECONFIG = 0,  // proxies from the environment (http_proxy, https_proxy, ...)
    INTERNET_SERVICE_HTTP = 3,
    INTERNET_DEFAULT_HTTP_PORT = 80,
    INTERNET_DEFAULT_HTTPS_PORT = 443,
    INTERNET_FLAG_SECURE = 0x00800000,           // https, certificate checked
    INTERNET_FLAG_KEEP_CONNECTION = 0x00400000,  // accepted; each send uses its own connection
    INTERNET_FLAG_RELOAD = 0x80000000,           // accepted; nothing is cached
    HTTP_ADDREQ_FLAG_ADD = 0x20000000,
    HTTP_ADDREQ_FLAG_REPLACE = 0x80000000,
    INTERNET_OPTION_CONNECT_TIMEOUT = 2,
    INTERNET_OPTION_SEND_TIMEOUT = 5,
    INTERNET_OPTION_RECEIVE_TIMEOUT = 6,
    INTERNET_OPTION_USERNAME = 28,
    INTERNET_OPTION_PASSWORD = 29,
    INTERNET_OPTION_VERSION = 40,
    INTERNET_OPTION_PROXY_USERNAME = 43,
    INTERNET_OPTION_PROXY_PASSWORD = 44,
    HTTP_QUERY_CONTENT_TYPE = 1,
    HTTP_QUERY_CONTENT_LENGTH = 5,
    HTTP_QUERY_LAST_MODIFIED = 11,
    HTTP_QUERY_PRAGMA = 17,
    HTTP_QUERY_VERSION = 18,
    HTTP_QUERY_STATUS_CODE = 19,
    HTTP_QUERY_STATUS_TEXT = 20,
    HTTP_QUERY_RAW_HEADERS = 21,
    HTTP_QUERY_RAW_HEADERS_CRLF = 22,
    HTTP_QUERY_FORWARDED = 30,
    HTTP_QUERY_SERVER = 37,
    HTTP_QUERY_USER_AGENT = 39,
    HTTP_QUERY_REQUEST_METHOD = 45,
    HTTP_QUERY_FLAG_NUMBER = 0x20000000,
    HTTP_QUERY_FLAG_REQUEST_HEADERS = 0x80000000,
    INTERNET_CONNECTION_MODEM = 0x01,
    INTERNET_CONNECTION_LAN = 0x02,
    INTERNET_CONNECTION_PROXY = 0x04,
    INTERNET_RAS_INSTALLED = 0x10,
};

// Results of URLDownloadToFile.
enum : int32_t {
    S_OK = 0,
    E_FAIL = static_cast<int32_t>(0x80004005),
    INET_E_INVALID_URL = static_cast<int32_t>(0x800C0002),
    INET_E_CANNOT_CONNECT = static_cast<int32_t>(0x800C0004),
    INET_E_RESOURCE_NOT_FOUND = static_cast<int32_t>(0x800C0005),
    INET_E_DOWNLOAD_FAILURE = static_cast<int32_t>(0x800C0008),
    INET_E_UNKNOWN_PROTOCOL = static_cast<int32_t>(0x800C000D),
    INET_E_REDIRECT_FAILED = static_cast<int32_t>(0x800C0014),
};

// The layout of the version option: major, then minor.
struct INTERNET_VERSION_INFO {
    uint32_t dwMajorVersion;
    uint32_t dwMinorVersion;
};

uint32_t GetLastError();
void SetLastError(uint32_t code);

// What the calls' transfers follow from here on (stall, retries, rate cap, authorities, the
// download parts' reserve): given where the work of the HTTP-to-XML client starts. The defaults
// until then.
void setTransferOptions(const net::TransferOptions& options);

// A root handle that remembers the agent text sent as User-Agent.
HINTERNET InternetOpen(const std::string& agent, uint32_t accessType, const char* proxy,
                       const char* proxyBypass, uint32_t flags);
// Records host ("name" or "name:port"; a port written there wins over `port`), port and
// credentials; contacts nobody. A null or empty user name or password is no value.
HINTERNET InternetConnect(HINTERNET session, const std::string& host, uint32_t port, const char* userName,
                          const char* password, uint32_t service, uint32_t flags, uintptr_t context);
// An empty object is "/". Characters that cannot stand in a request target are percent-encoded.
HINTERNET HttpOpenRequest(HINTERNET connect, const std::string& verb, const std::string& object,
                          const std::string& version, const char* referrer, const char** acceptTypes,
                          uint32_t flags, uintptr_t context);
// One "Name: value" line, a final CR LF allowed; with HTTP_ADDREQ_FLAG_REPLACE a header of the same
// name is replaced.
bool HttpAddRequestHeaders(HINTERNET request, const std::string& header, uint32_t length, uint32_t modifiers);
bool InternetSetOption(HINTERNET handle, uint32_t option, const void* buffer, uint32_t length);
bool InternetQueryOption(HINTERNET handle, uint32_t option, void* buffer, uint32_t* length);
// True when an answer's headers came back, whatever its status; a reply that is not HTTP is
// ERROR_HTTP_INVALID_SERVER_RESPONSE. Sending again on the same handle repeats the request with the
// credentials set since; the earlier answer, and what of it was still unread, is dropped.
bool HttpSendRequest(HINTERNET request, const char* headers, uint32_t headersLength, const void* body,
                     uint32_t bodyLength);
// A value of the answer, or with HTTP_QUERY_FLAG_REQUEST_HEADERS of the request as sent (the
// credential of an Authorization or Proxy-Authorization line masked as "********"). The value
// and a NUL must fit `*length` bytes, else the call fails (ERROR_INSUFFICIENT_BUFFER) and
// `*length` tells the size needed. On success `*length` is the value's size without the NUL.
bool HttpQueryInfo(HINTERNET request, uint32_t infoLevel, void* buffer, uint32_t* length, uint32_t* index);
// Reads the body on from where the last read stopped, at most `toRead` bytes, returning as soon as
// some are there; 0 bytes read at its end. Fails after the receive time-out without a byte, or
// when the answer broke off (after every byte that came has been read).
bool InternetReadFile(HINTERNET request, void* buffer, uint32_t toRead, uint32_t* read);
bool InternetCloseHandle(HINTERNET handle);

// Connection state from the machine's interfaces and proxy environment; true when online.
bool InternetGetConnectedState(uint32_t* flags, uint32_t reserved);

// Downloads an http or https URL into a file: written beside it under a temporary name and
// renamed into place only when complete: a 200 answer whose Content-Length, if any, is valid and
// whose every announced byte arrived. Redirects as for a send; the options' stallSeconds bounds
// each wait without a byte. A tunnel a proxy refuses by its policy (4xx to CONNECT) is
// INET_E_CANNOT_CONNECT at once; a close by signal ends the waits to try again and the holds for
// maxRate. S_OK or a failure code.
int32_t URLDownloadToFile(void* caller, const std::string& url, const std::string& file, uint32_t reserved,
                          void* callback);

// What InternetGetConnectedState looks at, apart so that it can be checked without the machine.
struct InterfaceState {
    std::string name;
    bool up = false;
    bool loopback = false;
    bool pointToPoint = false;
    bool hasAddress = false;  // an IPv4 or IPv6 address
};
struct ConnectionFacts {
    std::vector<InterfaceState> interfaces;
    bool proxyConfigured = false;  // http_proxy, https_proxy or all_proxy, either case, not empty
    bool rasInstalled = false;     // the PPP daemon is installed
};
ConnectionFacts machineConnectionFacts();
// The flags, and the online result, that the facts give.
bool connectedStateFrom(const ConnectionFacts& facts, uint32_t& flags);

}  // namespace vutra::wininet
