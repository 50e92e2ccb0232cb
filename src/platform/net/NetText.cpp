#include "platform/net/NetText.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "platform/fs/Digits.h"

namespace vutra::net {

namespace {

bool isHostChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
}

bool isHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isUnreserved(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

// Length of the valid UTF-8 sequence starting at s[i], or 0.
size_t utf8Length(std::string_view s, size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    uint32_t cp = 0;
    if (c < 0x80) return 1;
    if ((c & 0xE0) == 0xC0)
        n = 2, cp = c & 0x1F;
    else if ((c & 0xF0) == 0xE0)
        n = 3, cp = c & 0x0F;
    else if ((c & 0xF8) == 0xF0)
        n = 4, cp = c & 0x07;
    else
        return 0;
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        const auto d = static_cast<unsigned char>(s[i + k]);
        if ((d & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (d & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

// "[literal]" or "[literal]:port": the name keeps its brackets; a port, when there is a colon,
// is not empty.
bool splitBracketed(std::string_view text, std::string_view& name, std::string_view& portText) {
    const size_t close = text.find(']');
    if (close == std::string_view::npos || close < 2) return false;
    name = text.substr(0, close + 1);
    const std::string_view literal = text.substr(1, close - 1);
    if (!std::all_of(literal.begin(), literal.end(),
                     [](char c) { return isHexDigit(c) || c == ':' || c == '.'; }))
        return false;
    const std::string_view after = text.substr(close + 1);
    if (after.empty()) return true;
    if (after.front() != ':') return false;
    portText = after.substr(1);
    return !portText.empty();
}

// "name" or "name:port", the name of host characters only.
bool splitNamed(std::string_view text, std::string_view& name, std::string_view& portText) {
    name = text;
    const size_t colon = text.find(':');
    if (colon != std::string_view::npos) {
        name = text.substr(0, colon);
        portText = text.substr(colon + 1);
        if (portText.empty()) return false;
    }
    return !name.empty() && std::all_of(name.begin(), name.end(), isHostChar);
}

}  // namespace

bool hasLineBreakOrNul(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool parseHostPort(std::string_view text, int defaultPort, std::string& host, int& port) {
    std::string_view name, portText;
    const bool split = !text.empty() && text.front() == '[' ? splitBracketed(text, name, portText)
                                                            : splitNamed(text, name, portText);
    if (!split) return false;
    int value = defaultPort;
    if (!portText.empty()) {
        const auto number = decimalDigits<int>(portText, 5);
        if (!number || *number < 1 || *number > 65535) return false;
        value = *number;
    }
    host.assign(name);
    port = value;
    return true;
}

std::string encodePathSegment(std::string_view segment) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    const bool dotsOnly = segment.find_first_not_of('.') == std::string_view::npos;
    std::string out;
    out.reserve(segment.size());
    for (char ch : segment) {
        const auto c = static_cast<unsigned char>(ch);
        if (isUnreserved(c) && !(dotsOnly && c == '.')) {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

std::vector<std::string> splitPath(std::string_view path) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        if (slash > start) parts.emplace_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return parts;
}

std::string encodePath(std::string_view path) {
    std::string out;
    for (const std::string& part : splitPath(path)) {
        if (!out.empty()) out += '/';
        out += encodePathSegment(part);
    }
    return out;
}

bool isSha256Hex(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text) {
        if (!isHexDigit(c)) return false;
    }
    return true;
}

std::string printableText(std::string_view text, size_t maxBytes) {
    std::string out;
    for (size_t i = 0; i < text.size() && out.size() < maxBytes;) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) {
            out += ' ';
            ++i;
            continue;
        }
        const size_t n = utf8Length(text, i);
        if (n == 0) {
            out += '?';
            ++i;
        } else {
            if (out.size() + n > maxBytes) break;
            out.append(text.substr(i, n));
            i += n;
        }
    }
    const size_t first = out.find_first_not_of(' ');
    if (first == std::string::npos) return {};
    return out.substr(first, out.find_last_not_of(' ') - first + 1);
}

namespace {

// The code point of the valid UTF-8 sequence of `n` bytes at s[i].
char32_t codePoint(std::string_view s, size_t i, size_t n) {
    static constexpr unsigned char kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    char32_t cp = static_cast<unsigned char>(s[i]) & kLeadBits[n];
    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return cp;
}

// A letter or digit of any script, by the C library's tables for UTF-8 (whatever this process's
// own locale is). Without those tables only ASCII counts.
bool isLetterOrDigit(char32_t cp) {
    if (cp < 0x80) return std::isalnum(static_cast<int>(cp)) != 0;
    static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return utf8 && ::iswalnum_l(static_cast<wint_t>(cp), utf8) != 0;
}

// Whether the character that ends at `end` (exclusive) is a letter or digit; invalid UTF-8 is not.
bool wordCharBefore(std::string_view s, size_t end) {
    for (size_t n = 1; n <= 4 && n <= end; ++n) {
        if (utf8Length(s, end - n) == n) return isLetterOrDigit(codePoint(s, end - n, n));
    }
    return false;
}

bool wordCharAt(std::string_view s, size_t i) {
    const size_t n = i < s.size() ? utf8Length(s, i) : 0;
    return n != 0 && isLetterOrDigit(codePoint(s, i, n));
}

bool sameIgnoringAsciiCase(std::string_view text, size_t at, std::string_view word) {
    if (word.empty() || at + word.size() > text.size()) return false;
    for (size_t k = 0; k < word.size(); ++k) {
        if (std::tolower(static_cast<unsigned char>(text[at + k])) !=
            std::tolower(static_cast<unsigned char>(word[k])))
            return false;
    }
    return true;
}

// `word` stands at `at` as a whole word: where its own edge is a letter or digit, the text's
// neighbour there is not (an edge that is neither can never continue a word).
bool wholeWordAt(std::string_view text, size_t at, std::string_view word) {
    if (!sameIgnoringAsciiCase(text, at, word)) return false;
    const size_t end = at + word.size();
    if (wordCharAt(word, 0) && wordCharBefore(text, at)) return false;
    return !(wordCharBefore(word, word.size()) && wordCharAt(text, end));
}

}  // namespace

std::optional<std::string> withoutSecrets(std::string_view text, const std::vector<SecretWord>& secrets,
                                          const std::string& port) {
    // One pass over the reply as it came, the longest secret first where two begin alike: a
    // stand-in is never searched again, and a secret inside a longer one goes with it.
    std::vector<const SecretWord*> byLength;
    for (const SecretWord& s : secrets) {
        if (!s.secret.empty()) byLength.push_back(&s);
    }
    std::stable_sort(byLength.begin(), byLength.end(), [](const SecretWord* a, const SecretWord* b) {
        return a->secret.size() > b->secret.size();
    });
    std::string out;
    for (size_t i = 0; i < text.size();) {
        const auto found = std::find_if(byLength.begin(), byLength.end(),
                                        [&](const SecretWord* s) { return wholeWordAt(text, i, s->secret); });
        if (found != byLength.end()) {
            if ((*found)->secret.size() < kShortestReplacedSecret) return std::nullopt;
            out += (*found)->shownAs;
            i += (*found)->secret.size();
        } else if (!port.empty() && wholeWordAt(text, i, port)) {
            out += "the port";
            i += port.size();
        } else {
            out += text[i++];
        }
    }
    return out;
}

std::string xmlEscape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace vutra::net
