#include "platform/net/PartRecord.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "platform/crypto/Sha256.h"
#include "platform/fs/AsciiCase.h"

namespace vutra::net {

namespace {

using Json = nlohmann::ordered_json;

bool holdsControl(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b < 0x20 || b == 0x7f;
    });
}

// The writer escapes nothing beyond ASCII, so a record with such an escape (which the parser would
// take) is not one of ours.
bool escapesBeyondAscii(std::string_view text) {
    for (size_t at = text.find('\\'); at != std::string_view::npos; at = text.find('\\', at + 2)) {
        if (at + 1 == text.size() || text[at + 1] != 'u') continue;
        const std::string_view digits = text.substr(at + 2, 4);
        unsigned code = 0;
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), code, 16);
        if (error == std::errc() && end == digits.data() + digits.size() && code >= 0x80) return true;
    }
    return false;
}

// The \u00XX spelling of a short escape's letter; null for the escapes left as they are.
const char* spelledOut(char letter) {
    switch (letter) {
        case 'b':
            return "\\u0008";
        case 'f':
            return "\\u000c";
        case 'n':
            return "\\u000a";
        case 'r':
            return "\\u000d";
        case 't':
            return "\\u0009";
        default:
            return nullptr;
    }
}

// The library writes \b \f \n \r \t in short and U+007F as it is; records spell every control
// character as \u00XX (lower-case hex, as the library writes the others). Inside the library's
// output a backslash always begins an escape, and neither byte occurs outside a string.
std::string controlsSpelledOut(const std::string& dumped) {
    std::string out;
    out.reserve(dumped.size());
    for (size_t i = 0; i < dumped.size(); ++i) {
        const char c = dumped[i];
        if (c == '\x7f') {
            out += "\\u007f";
        } else if (c != '\\' || i + 1 == dumped.size()) {
            out += c;
        } else if (const char* const spelled = spelledOut(dumped[++i])) {
            out += spelled;
        } else {
            out += c;
            out += dumped[i];
        }
    }
    return out;
}

// A count as the writer makes it: an integer of at most 18 digits, far beyond any file size.
std::optional<int64_t> count(const Json& value) {
    constexpr int64_t kMost = 999'999'999'999'999'999;
    if (value.is_number_unsigned()) {
        const auto v = value.get<uint64_t>();
        if (v <= static_cast<uint64_t>(kMost)) return static_cast<int64_t>(v);
    } else if (value.is_number_integer()) {
        const auto v = value.get<int64_t>();
        if (v >= -kMost) return v;
    }
    return std::nullopt;
}

// A field goes into requests (an ETag into If-Range): a control character, a line end above all,
// is refused however it is written, and the record with it.
std::optional<std::string> field(const Json& value) {
    if (!value.is_string()) return std::nullopt;
    std::string text = value.get<std::string>();
    if (holdsControl(text)) return std::nullopt;
    return text;
}

// Takes one member of the record, as the parser meets it (so a member written twice is checked
// each time, the last one counting); false when it is not one the writer makes.
class Fields {
  public:
    bool take(const std::string& key, const Json& value) {
        if (key == "version") {
            const auto v = count(value);
            m_version = v == 1;
            return m_version;
        }
        if (key == "source") {
            const auto v = field(value);
            if (v) m_record.source.digest = *v;
            m_source = v.has_value();
            return m_source;
        }
        if (key == "size") {
            const auto v = count(value);
            if (!v || *v < -1) return false;
            m_record.source.size = *v;
            return true;
        }
        if (key == "modified" || key == "etag") {
            const auto v = field(value);
            if (!v) return false;
            (key == "etag" ? m_record.source.etag : m_record.source.modified) = *v;
            return true;
        }
        if (key == "created") {
            const auto v = count(value);
            if (!v || *v < 0) return false;
            m_record.created = *v;
            return true;
        }
        if (key == "received") {
            const auto v = count(value);
            if (!v || *v < 0) return false;
            m_record.received = static_cast<uint64_t>(*v);
            m_received = true;
            return true;
        }
        return false;
    }
    std::optional<PartRecord> record() const {
        if (!m_version || !m_source || !m_received) return std::nullopt;
        return m_record;
    }

  private:
    PartRecord m_record;
    bool m_version = false, m_source = false, m_received = false;
};

}  // namespace

std::string sourceDigest(const std::string& scheme, const std::string& host, int port,
                         const std::string& user, const std::string& path) {
    // NUL between the fields: none of them can hold one, so no two sources read alike.
    std::string identity = asciiLowered(scheme);
    for (const std::string& field : {asciiLowered(host), std::to_string(port), user, path}) {
        identity += '\0';
        identity += field;
    }
    crypto::Sha256 sha;
    if (!sha.valid() || !sha.update(identity.data(), identity.size())) return {};
    return sha.hexDigest();
}

std::string formatPartRecord(const PartRecord& record) {
    Json json;
    json["version"] = 1;
    json["source"] = record.source.digest;
    json["size"] = record.source.size;
    json["modified"] = record.source.modified;
    json["etag"] = record.source.etag;
    if (record.created >= 0) json["created"] = record.created;
    json["received"] = record.received;
    // Bytes that are no UTF-8 are written as U+FFFD: such a field no longer matches the source's,
    // so the part starts over rather than joining data of another version.
    return controlsSpelledOut(json.dump(-1, ' ', false, Json::error_handler_t::replace)) + "\n";
}

std::optional<PartRecord> parsePartRecord(std::string_view text) {
    // Strict, since a record that does not read back exactly means only that there is nothing to
    // resume. The parser skips a byte-order mark, which the writer never makes.
    if (text.substr(0, 3) == "\xEF\xBB\xBF" || escapesBeyondAscii(text)) return std::nullopt;
    Fields fields;
    bool flat = true;
    std::string key;
    const Json::parser_callback_t member = [&](int depth, Json::parse_event_t event, Json& parsed) {
        using Event = Json::parse_event_t;
        if (depth == 1 && event == Event::key) {
            key = parsed.get<std::string>();
        } else if (depth == 1 && event == Event::value) {
            flat = flat && fields.take(key, parsed);
        } else if (depth >= 1 && event != Event::key && event != Event::value) {
            flat = false;  // an object or array inside the record
        }
        return flat;
    };
    const Json json = Json::parse(text.begin(), text.end(), member, false);
    if (!flat || !json.is_object()) return std::nullopt;
    return fields.record();
}

}  // namespace vutra::net
