#pragma once
// One GET of a URL, with bounded time-outs.

#include <optional>
#include <string>

namespace vutra::net {

// The body of a GET of `url` (http or https only); none on any failure, a status of 400 or more
// included. Connects within 5 s and ends within 15 s in all.
std::optional<std::string> fetchText(const std::string& url);

}  // namespace vutra::net
