#include "platform/net/Redirect.h"

#include <algorithm>

#include "platform/fs/AsciiCase.h"
#include "platform/net/Curl.h"

namespace vutra::net {

namespace {

// The address's scheme in lower case; empty when it does not parse.
std::string schemeOf(const std::string& address) {
    const UrlHandle u = newUrl();
    char* part = nullptr;
    if (!u || curl_url_set(u.get(), CURLUPART_URL, address.c_str(), 0) != CURLUE_OK ||
        curl_url_get(u.get(), CURLUPART_SCHEME, &part, 0) != CURLUE_OK)
        return {};
    return asciiLowered(LibraryText(part).get());
}

}  // namespace

RedirectStep nextRedirect(CURL* easy, const std::string& from, std::string& to) {
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    if (code != 301 && code != 302 && code != 303 && code != 307 && code != 308) return RedirectStep::None;
    char* target = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &target) != CURLE_OK || !target)
        return RedirectStep::None;
    to = target;
    const std::string fromScheme = schemeOf(from), toScheme = schemeOf(to);
    if (toScheme == "https" || (toScheme == "http" && fromScheme == "http")) return RedirectStep::Follow;
    return RedirectStep::Refused;
}

}  // namespace vutra::net
