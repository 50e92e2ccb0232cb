#pragma once
// Which failures say "not now" rather than "no": the one place the clients and the Internet
// layer's URL download learn whether another try may do better.

#include <curl/curl.h>

#include <string_view>

namespace vutra::net {

// A line that failed on the way: refused, dropped, reset, cut short, or silent too long (a
// time-out, which is also what the library makes of an FTP 421 at any point).
bool isTransientCode(CURLcode code);

// The HTTP answers that say "not now": 408, 429, 500, 502, 503, 504.
bool isTransientStatus(long status);

// The FTP replies that say "not now": the service is closing (421), the data connection could not
// be opened or was closed (425, 426), the file is busy (450) or the server failed locally (451).
bool isTransientReply(long replyCode);

// A refused login (FTP 530) whose text says the server is full rather than the login wrong: "too
// many" (connections, clients, users), "maximum number of", "at most N connections"; any letter
// case.
bool saysServerFull(std::string_view replyText);

}  // namespace vutra::net
