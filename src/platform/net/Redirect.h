#pragma once
// Redirects followed by hand: libcurl's protocol lists hold for a whole transfer, so a request
// that starts on http could otherwise be led https -> http later in its chain.

#include <curl/curl.h>

#include <string>

namespace vutra::net {

enum class RedirectStep {
    None,     // the answer is not a redirect with a target: it is the final answer
    Follow,   // `to` is the next address
    Refused,  // the target weakens the scheme (https -> http) or is not http or https
};

// What the answer just received on `easy` for `from` asks. A redirect never goes from https to
// http, nor to any scheme but http and https.
RedirectStep nextRedirect(CURL* easy, const std::string& from, std::string& to);

}  // namespace vutra::net
