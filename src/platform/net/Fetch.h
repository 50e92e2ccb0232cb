#pragma once
// One GET of a URL, with bounded time-outs.

#include <cstddef>
#include <optional>
#include <string>

#include "platform/net/TransferOptions.h"

namespace vutra::net {

// Largest body fetchText accepts: what it fetches is a small XML document, and a larger answer is
// not one.
inline constexpr size_t kFetchMaxBytes = size_t{1024} * 1024;

// The body of a GET of `url` (http or https only, on redirects too, and never from https to http;
// at most 3 redirects); none on
// any failure, a status of 300 or more included, or a body larger than kFetchMaxBytes. Connects
// within 5 s and ends within 15 s in all. HTTPS peers are checked against the system's
// authorities plus the options' caFile when set. A 503 or 429 is asked again once, after the
// server's Retry-After (at most 5 s; 1 s without one), within the same 15 s. On a failure,
// `failure` (when given) says why the last attempt failed: "the server answered HTTP <code>",
// "the proxy refused the tunnel (HTTP <code>)", or the library's text.
std::optional<std::string> fetchText(const std::string& url, const TransferOptions& options,
                                     std::string* failure = nullptr);

}  // namespace vutra::net
