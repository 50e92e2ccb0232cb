#include "platform/net/PartRecord.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "platform/crypto/Sha256.h"
#include "platform/fs/AsciiCase.h"

namespace vutra::net {

namespace {

std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20 || c == 0x7f) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

// Reads the one flat object formatPartRecord writes; strict, since a record that does not read
// back exactly means only that there is nothing to resume.
class Reader {
  public:
    explicit Reader(std::string_view text) : m_text(text) {}

    std::optional<PartRecord> record() {
        PartRecord r;
        bool version = false, source = false, received = false;
        skipBlanks();
        if (!take('{')) return {};
        for (bool first = true;; first = false) {
            skipBlanks();
            if (take('}')) break;
            if (!first && !(take(',') && (skipBlanks(), true))) return {};
            std::string key;
            if (!string(key)) return {};
            skipBlanks();
            if (!take(':')) return {};
            skipBlanks();
            if (key == "version") {
                int64_t v = 0;
                if (!number(v) || v != 1) return {};
                version = true;
            } else if (key == "source") {
                if (!string(r.source.digest)) return {};
                source = true;
            } else if (key == "size") {
                if (!number(r.source.size) || r.source.size < -1) return {};
            } else if (key == "modified") {
                if (!string(r.source.modified)) return {};
            } else if (key == "etag") {
                if (!string(r.source.etag)) return {};
            } else if (key == "created") {
                if (!number(r.created) || r.created < 0) return {};
            } else if (key == "received") {
                int64_t v = 0;
                if (!number(v) || v < 0) return {};
                r.received = static_cast<uint64_t>(v);
                received = true;
            } else {
                return {};
            }
        }
        skipBlanks();
        if (m_pos != m_text.size() || !version || !source || !received) return {};
        return r;
    }

  private:
    bool take(char c) {
        if (m_pos < m_text.size() && m_text[m_pos] == c) {
            ++m_pos;
            return true;
        }
        return false;
    }
    void skipBlanks() {
        while (m_pos < m_text.size() && (m_text[m_pos] == ' ' || m_text[m_pos] == '\t' ||
                                         m_text[m_pos] == '\r' || m_text[m_pos] == '\n'))
            ++m_pos;
    }
    bool number(int64_t& value) {
        const bool negative = take('-');
        const size_t start = m_pos;
        uint64_t v = 0;
        while (m_pos < m_text.size() && m_text[m_pos] >= '0' && m_text[m_pos] <= '9') {
            if (m_pos - start >= 18) return false;  // far beyond any file size
            v = v * 10 + static_cast<uint64_t>(m_text[m_pos++] - '0');
        }
        if (m_pos == start) return false;
        value = negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
        return true;
    }
    bool string(std::string& out) {
        out.clear();
        if (!take('"')) return false;
        while (m_pos < m_text.size()) {
            const char c = m_text[m_pos++];
            if (c == '"') return true;
            if (isControl(c)) return false;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (m_pos >= m_text.size()) return false;
            const char e = m_text[m_pos++];
            switch (e) {
                case '"':
                case '\\':
                case '/':
                    out += e;
                    break;
                case 'u': {
                    // A field goes into requests (an ETag into If-Range): a control character,
                    // a line end above all, is refused however it is written, and the record
                    // with it. Printable ASCII only, as nothing else is ever escaped.
                    if (m_pos + 4 > m_text.size()) return false;
                    unsigned code = 0;
                    for (int i = 0; i < 4; ++i) {
                        const int d = hexDigit(m_text[m_pos++]);
                        if (d < 0) return false;
                        code = code * 16 + static_cast<unsigned>(d);
                    }
                    if (code >= 0x80 || isControl(static_cast<char>(code))) return false;
                    out += static_cast<char>(code);
                    break;
                }
                default:
                    return false;
            }
        }
        return false;
    }
    static bool isControl(char c) {
        const auto b = static_cast<unsigned char>(c);
        return b < 0x20 || b == 0x7f;
    }
    static int hexDigit(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    std::string_view m_text;
    size_t m_pos = 0;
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
    return "{\"version\":1,\"source\":" + quoted(record.source.digest) +
           ",\"size\":" + std::to_string(record.source.size) +
           ",\"modified\":" + quoted(record.source.modified) + ",\"etag\":" + quoted(record.source.etag) +
           (record.created >= 0 ? ",\"created\":" + std::to_string(record.created) : std::string()) +
           ",\"received\":" + std::to_string(record.received) + "}\n";
}

std::optional<PartRecord> parsePartRecord(std::string_view text) {
    return Reader(text).record();
}

}  // namespace vutra::net
