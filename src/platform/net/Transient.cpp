#include "platform/net/Transient.h"

#include <cctype>
#include <string>

#include "platform/fs/AsciiCase.h"

namespace vutra::net {

bool isTransientCode(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_CONNECT:
        case CURLE_PARTIAL_FILE:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_OPERATION_TIMEDOUT:
            return true;
        default:
            return false;
    }
}

bool isTransientStatus(long status) {
    return status == 408 || status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

bool isTransientReply(long replyCode) {
    return replyCode == 421 || replyCode == 425 || replyCode == 426 || replyCode == 450 || replyCode == 451;
}

namespace {

// After "at most": blanks, digits, blanks, then "connection" (any ending).
bool atMostNConnections(const std::string& lower, size_t from) {
    size_t i = from;
    const auto skipBlanks = [&] {
        while (i < lower.size() && lower[i] == ' ') ++i;
    };
    skipBlanks();
    const size_t digits = i;
    while (i < lower.size() && std::isdigit(static_cast<unsigned char>(lower[i]))) ++i;
    if (i == digits) return false;
    skipBlanks();
    return lower.compare(i, 10, "connection") == 0;
}

}  // namespace

bool saysServerFull(std::string_view replyText) {
    const std::string lower = asciiLowered(std::string(replyText));
    if (lower.find("too many") != std::string::npos) return true;
    if (lower.find("maximum number of") != std::string::npos) return true;
    for (size_t at = lower.find("at most"); at != std::string::npos; at = lower.find("at most", at + 1)) {
        if (atMostNConnections(lower, at + 7)) return true;
    }
    return false;
}

}  // namespace vutra::net
