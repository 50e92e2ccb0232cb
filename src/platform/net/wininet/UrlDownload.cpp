// URLDownloadToFile: an http or https address into a file, whole or not at all.

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/fs/SafeFiles.h"
#include "platform/fs/UniqueFd.h"
#include "platform/net/NetText.h"
#include "platform/net/wininet/Exchange.h"
#include "platform/settings/Settings.h"

namespace vutra::wininet {

using namespace detail;

namespace {

// The body is taken in pieces of this size, written as they come.
constexpr size_t kPiece = 512 * 1024;
// A URL download goes to a file: 512 KiB, as the FTP and HTTP clients take (fewer, larger reads).
constexpr long kDownloadReceiveBufferBytes = 512 * 1024;
constexpr uint32_t kDownloadConnectTimeoutMs = 15000;

// The size the answer announces: -1 when it announces none, -2 when an announcement is not a
// size or two disagree.
int64_t announcedSize(const Answer& a) {
    int64_t size = -1;
    for (const auto& h : a.headers) {
        if (!equalsNoCase(h.name, "Content-Length")) continue;
        size_t pos = 0;
        do {  // a list of equal values counts as one
            const size_t comma = h.value.find(',', pos);
            const std::string v =
                trim(h.value.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
            pos = comma == std::string::npos ? std::string::npos : comma + 1;
            if (v.empty() || v.size() > 18 || v.find_first_not_of("0123456789") != std::string::npos)
                return -2;
            const int64_t n = std::strtoll(v.c_str(), nullptr, 10);
            if (size >= 0 && n != size) return -2;
            size = n;
        } while (pos != std::string::npos);
    }
    return size;
}

int32_t resultFromCode(Code code) {
    switch (code) {
        case ERROR_INTERNET_INVALID_URL:
            return INET_E_INVALID_URL;
        case ERROR_INTERNET_NAME_NOT_RESOLVED:
        case ERROR_INTERNET_CANNOT_CONNECT:
            return INET_E_CANNOT_CONNECT;
        case ERROR_HTTP_REDIRECT_FAILED:
            return INET_E_REDIRECT_FAILED;
        default:
            return INET_E_DOWNLOAD_FAILURE;
    }
}

// Fetches `url` into the open file: S_OK only for a 200 answer whose announced size is valid and
// whose every announced byte arrived.
int32_t fetchInto(const std::string& url, bool secure, int fd) {
    Hop hop;
    hop.url = url;
    hop.secure = secure;
    hop.connectTimeoutMs = kDownloadConnectTimeoutMs;
    hop.receiveBuffer = kDownloadReceiveBufferBytes;
    const uint32_t stallMs = static_cast<uint32_t>(std::max(1, settings().stallSeconds)) * 1000u;
    std::unique_ptr<Exchange> x;
    if (const Code code = openAnswer(std::move(hop), stallMs, x)) return resultFromCode(code);
    if (x->answer.status != 200)
        return x->answer.status == 404 ? INET_E_RESOURCE_NOT_FOUND : INET_E_DOWNLOAD_FAILURE;
    const int64_t announced = announcedSize(x->answer);
    if (announced == -2) return INET_E_DOWNLOAD_FAILURE;
    if (announced > 0 && !fs::reserveFileSpace(fd, static_cast<uint64_t>(announced))) return E_FAIL;
    std::vector<char> buffer(kPiece);
    uint64_t received = 0;
    for (;;) {
        size_t n = 0;
        if (const Code code = readBody(*x, buffer.data(), buffer.size(), stallMs, n))
            return resultFromCode(code);
        if (n == 0) break;
        if (fs::writeAll(fd, buffer.data(), n) != 0) return E_FAIL;
        received += n;
    }
    return announced < 0 || received == static_cast<uint64_t>(announced) ? S_OK : INET_E_DOWNLOAD_FAILURE;
}

}  // namespace

int32_t URLDownloadToFile(void*, const std::string& url, const std::string& file, uint32_t, void*) {
    if (net::hasLineBreakOrNul(url) || url.empty()) return INET_E_INVALID_URL;
    const auto scheme = url.find("://");
    if (scheme == std::string::npos) return INET_E_INVALID_URL;
    const bool secure = equalsNoCase(url.substr(0, scheme), "https");
    if (!secure && !equalsNoCase(url.substr(0, scheme), "http")) return INET_E_UNKNOWN_PROTOCOL;
    if (file.empty() || file.back() == '/' || net::hasLineBreakOrNul(file)) return E_FAIL;

    // Beside the destination, locked and registered; renamed into place only when complete.
    fs::TempFile temp;
    if (!temp.create(file)) return E_FAIL;
    const int32_t result = fetchInto(url, secure, temp.fd());
    if (result != S_OK) return result;
    // A downloaded file is an ordinary file, not a private one.
    return temp.commit(fs::FileMode::Ordinary) ? S_OK : E_FAIL;
}

}  // namespace vutra::wininet
