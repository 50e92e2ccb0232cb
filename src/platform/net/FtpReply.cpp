#include "platform/net/FtpReply.h"

#include <string>

#include "platform/fs/Digits.h"

namespace vutra::net {

namespace {

// A byte count as a server writes it: digits only. -1 for anything else.
long long parseByteCount(std::string_view text) {
    return decimalDigits<long long>(text, 18).value_or(-1);
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

}  // namespace

std::optional<long long> announcedByteCount(long replyCode, std::string_view text) {
    if (replyCode == 213) return parseByteCount(trimmed(text));
    if (replyCode != 125 && replyCode != 150) return std::nullopt;
    const size_t open = text.rfind('(');
    const size_t bytes = text.find(" bytes)", open == std::string_view::npos ? 0 : open);
    if (open == std::string_view::npos || bytes == std::string_view::npos) return std::nullopt;
    return parseByteCount(trimmed(text.substr(open + 1, bytes - open - 1)));
}

}  // namespace vutra::net
