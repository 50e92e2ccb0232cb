#pragma once
// Checks and encodings for text that reaches a request from outside (instructions, credentials,
// callers): such text may name a target but never change what the request does.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vutra::net {

// True when the text holds a CR, LF or NUL, which could split a protocol command or header.
bool hasLineBreakOrNul(std::string_view text);

// Splits "name" or "name:port" (a bracketed IPv6 literal is allowed as the name). The name holds
// letters, digits, '.', '-' and '_' only; the port is 1-65535. False for anything else.
bool parseHostPort(std::string_view text, int defaultPort, std::string& host, int& port);

// Percent-encodes every byte of one path segment except A-Z a-z 0-9 - . _ ~ (a segment of dots
// only is encoded too, so that no URL parser folds it away).
std::string encodePathSegment(std::string_view segment);
// Encodes a path segment by segment: '/' stays a separator, empty segments are dropped.
std::string encodePath(std::string_view path);
// The non-empty segments of a '/'-separated path.
std::vector<std::string> splitPath(std::string_view path);

// Exactly 64 hexadecimal digits.
bool isSha256Hex(std::string_view text);

// A server's or library's text made safe to show and to store: control characters become blanks,
// invalid UTF-8 becomes '?', surrounding blanks go, and the length is capped.
std::string printableText(std::string_view text, size_t maxBytes = 512);
// Escapes text for XML content.
std::string xmlEscape(std::string_view text);

// A secret a server's reply may echo, and the words shown in its place.
struct SecretWord {
    std::string secret;
    std::string shownAs;
};
// A secret shorter than this cannot be cut out wherever it stands as a word without the reply
// saying what it was ("for ann" leaves little doubt); such a reply is not shown at all.
inline constexpr size_t kShortestReplacedSecret = 4;
// `text` with each secret replaced (any ASCII letter case) where it stands as a whole word:
// bounded on each side by the text's end or a character that is neither a letter nor a digit, so
// that the user "ann" leaves "channel" whole. Nothing when a secret shorter than
// kShortestReplacedSecret stands as a word. `port`, when not empty, is replaced by "the port"
// where it stands as a whole word, and never drops the text.
std::optional<std::string> withoutSecrets(std::string_view text, const std::vector<SecretWord>& secrets,
                                          const std::string& port);

}  // namespace vutra::net
