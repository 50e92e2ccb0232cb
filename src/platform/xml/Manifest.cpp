#include "platform/xml/Manifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <new>
#include <optional>
#include <pugixml.hpp>
#include <utility>

#include "platform/fs/AsciiCase.h"
#include "platform/fs/Digits.h"
#include "platform/fs/Files.h"
#include "platform/fs/SafeFiles.h"
#include "platform/fs/UniqueFd.h"

namespace vutra::manifest {

namespace {

constexpr const char* kDeclaration = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
// The largest size a file can have (off_t's).
constexpr uint64_t kMaxFileSize = (uint64_t{1} << 63) - 1;
// A state file holds a line for each folder updated from; anything near this is not ours.
constexpr off_t kMaxStateBytes = off_t{1} << 20;
// Entities are left as they stand (only the five of XML and character references are decoded) and
// a DTD is skipped, never read: that is pugixml's default, named here so that it stays so.
constexpr unsigned kParseFlags = pugi::parse_default;

bool isControl(unsigned char c) {
    return c < 0x20 || c == 0x7F;
}

// A text from the file as a failure shows it: on one line, and not endless.
std::string shown(std::string_view text) {
    constexpr size_t kMost = 120;
    std::string out = "\"";
    for (size_t i = 0; i < text.size() && i < kMost; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (isControl(c)) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    if (text.size() > kMost) out += "...";
    return out + "\"";
}

// Digits only (no sign, no blank), within [lo, hi].
bool parseDigits(std::string_view v, uint64_t lo, uint64_t hi, uint64_t& out) {
    const auto n = decimalDigits<uint64_t>(v);
    if (!n || *n < lo || *n > hi) return false;
    out = *n;
    return true;
}

// Days from 1970-01-01 to the given day of the proleptic Gregorian calendar.
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
    y -= m <= 2 ? 1 : 0;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// "YYYY-MM-DDTHH:MM:SSZ" exactly, a real day and time (no leap second).
bool parseUtc(std::string_view v, int64_t& out) {
    constexpr std::string_view form = "dddd-dd-ddTdd:dd:ddZ";
    if (v.size() != form.size()) return false;
    for (size_t i = 0; i < form.size(); ++i) {
        if (form[i] == 'd' ? (v[i] < '0' || v[i] > '9') : v[i] != form[i]) return false;
    }
    const auto num = [v](size_t at, size_t len) {
        return decimalDigits<int64_t>(v.substr(at, len)).value_or(0);
    };
    const int64_t y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2),
                  s = num(17, 2);
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] + (mo == 2 && leap ? 1 : 0) || h > 23 || mi > 59 ||
        s > 59)
        return false;
    out = daysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
    return true;
}

// Whether the text holds NUL, written or as a character reference (&#0;, &#x00;): XML allows
// neither, and the parser would end the value there, so a path would read shorter than written.
bool holdsNul(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return true;
    for (size_t at = text.find("&#"); at != std::string_view::npos; at = text.find("&#", at + 2)) {
        size_t i = at + 2;
        if (i < text.size() && (text[i] == 'x' || text[i] == 'X')) ++i;
        const size_t digits = i;
        while (i < text.size() && text[i] == '0') ++i;
        if (i > digits && i < text.size() && text[i] == ';') return true;
    }
    return false;
}

bool isHex64(std::string_view v) {
    return v.size() == 64 && std::all_of(v.begin(), v.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

// The one attribute `name` of `node`, or none; `twice` tells that it is written more than once
// (XML forbids it, and readers could differ on which counts).
pugi::xml_attribute onlyAttribute(const pugi::xml_node& node, const char* name, bool& twice) {
    pugi::xml_attribute found;
    for (const pugi::xml_attribute a : node.attributes()) {
        if (std::string_view(a.name()) != name) continue;
        if (found) twice = true;
        found = a;
    }
    return found;
}

struct TextWriter : pugi::xml_writer {
    std::string text;
    void write(const void* data, size_t size) override { text.append(static_cast<const char*>(data), size); }
};

std::string documentText(const pugi::xml_document& doc) {
    TextWriter out;
    out.text = kDeclaration;
    doc.save(out, "  ", pugi::format_indent | pugi::format_no_declaration, pugi::encoding_utf8);
    return std::move(out.text);
}

bool holdsText(const pugi::xml_node& node) {
    return std::any_of(node.children().begin(), node.children().end(), [](const pugi::xml_node& c) {
        return c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata;
    });
}

// Why `root`'s children are not a list of <file> elements, or empty; fills `files`.
std::string readFiles(const pugi::xml_node& root, std::map<std::string, Listed>& files) {
    for (const pugi::xml_node n : root.children()) {
        if (n.type() != pugi::node_element) return "it holds text beside its <file> elements";
        if (std::string_view(n.name()) != "file")
            return "it holds an element <" + std::string(n.name()) + ">, where only <file> elements may be";
        bool twice = false;
        const pugi::xml_attribute path = onlyAttribute(n, "path", twice);
        const pugi::xml_attribute size = onlyAttribute(n, "size", twice);
        const pugi::xml_attribute sha = onlyAttribute(n, "sha256", twice);
        if (twice) return "a <file> element writes an attribute twice";
        if (!path) return "a <file> element has no path";
        const std::string name = path.value();
        if (!size) return "file " + shown(name) + " has no size";
        if (!sha) return "file " + shown(name) + " has no sha256";
        // A later form may give a file more attributes and child elements: they are not ours to
        // judge. Text of its own is no form at all.
        if (holdsText(n)) return "file " + shown(name) + " holds text";
        if (!listablePath(name))
            return "the path " + shown(name) +
                   " cannot be listed (it is empty, absolute, or has an empty, \".\" or \"..\" segment, a "
                   "backslash or a control character)";
        Listed listed;
        if (!parseDigits(size.value(), 0, kMaxFileSize, listed.size))
            return "file " + shown(name) + ": size " + shown(size.value()) +
                   " is not a whole number of bytes";
        if (!isHex64(sha.value()))
            return "file " + shown(name) + ": sha256 " + shown(sha.value()) + " is not 64 hexadecimal digits";
        listed.sha256 = asciiLowered(std::string(sha.value()));
        if (!files.emplace(name, std::move(listed)).second) return "file " + shown(name) + " is listed twice";
    }
    return {};
}

// The floors a state file's text gives, in either form; none when it is neither.
std::optional<Floors> parseState(const std::string& text) {
    pugi::xml_document doc;
    if (!doc.load_buffer(text.data(), text.size(), kParseFlags, pugi::encoding_utf8)) return std::nullopt;
    const pugi::xml_node root = doc.document_element();
    const std::string_view rootName = root.name();
    const bool current = rootName == "manifest-state";
    if (!current && rootName != "manifest_state") return std::nullopt;
    Floors floors;
    for (const pugi::xml_node n : root.children()) {
        if (n.type() != pugi::node_element) continue;
        std::string job;
        if (current && std::string_view(n.name()) == "job") {
            job = n.attribute("name").value();
        } else if (!current && std::string_view(n.name()) == "manifest") {
            const std::string address = n.attribute("address").value();
            job = address.substr(0, address.find(':'));
            if (job.size() == address.size()) return std::nullopt;
        } else {
            return std::nullopt;
        }
        uint64_t version = 0;
        if (job.empty() || !parseDigits(n.attribute("version").value(), 1, kMaxVersion, version))
            return std::nullopt;
        floors[job] = std::max(floors[job], version);
    }
    return floors;
}

// Whether files created 0600 in `folder` read back 0600 (a FAT or network file system may show
// every file with the mount's mode).
bool keepsModes(const std::string& folder) {
    fs::UniqueFd fd(::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    std::string probe;
    if (!fd) {
        probe = folder + ".vutra-mode-probe-" + std::to_string(::getpid());
        fd.reset(::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd) return true;
    }
    struct stat st {};
    const bool kept = ::fstat(fd.get(), &st) == 0 && (st.st_mode & 0777) == 0600;
    if (!probe.empty()) ::unlink(probe.c_str());
    return kept;
}

std::string folderOf(const std::string& path) {
    return path.substr(0, path.rfind('/') + 1);
}

// Why the open state file may not be trusted, or "": it must be the running user's own regular
// file that group and others cannot write (unless its file system keeps no modes).
std::string untrustedState(int fd, const std::string& statePath, bool& modesUnkept) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return "does not read back";
    if (!S_ISREG(st.st_mode)) return "is not a regular file";
    if (st.st_uid != ::geteuid()) return "is owned by uid " + std::to_string(st.st_uid);
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        if (keepsModes(folderOf(statePath))) return "is writable by group or others";
        modesUnkept = true;
    }
    return {};
}

// The whole file, at most kMaxStateBytes; none when it cannot be read or is larger.
std::optional<std::string> readSmall(int fd) {
    std::string text;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) return text;
        if (n < 0 || text.size() + static_cast<size_t>(n) > static_cast<size_t>(kMaxStateBytes))
            return std::nullopt;
        text.append(buffer, static_cast<size_t>(n));
    }
}

}  // namespace

StateRead readStateFile(const std::string& statePath) {
    StateRead read;
    if (fs::jobFileBarred(statePath)) return read;
    const fs::UniqueFd fd(::open(statePath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        if (errno == ELOOP) {
            read.untrusted = "is a symbolic link";
        } else if (errno != ENOENT) {
            read.untrusted = "does not read back";
        }
        return read;
    }
    read.untrusted = untrustedState(fd.get(), statePath, read.modesUnkept);
    if (!read.untrusted.empty()) return read;
    try {
        const std::optional<std::string> text = readSmall(fd.get());
        std::optional<Floors> floors = text ? parseState(*text) : std::nullopt;
        if (floors) {
            read.floors = std::move(*floors);
        } else {
            read.untrusted = "does not read back";
        }
    } catch (const std::bad_alloc&) {
        read.untrusted = "does not read back";
    }
    return read;
}

std::string stateText(const Floors& floors) {
    pugi::xml_document doc;
    pugi::xml_node root = doc.append_child("manifest-state");
    for (const auto& [job, version] : floors) {
        pugi::xml_node n = root.append_child("job");
        n.append_attribute("name") = job.c_str();
        n.append_attribute("version") = std::to_string(version).c_str();
    }
    return documentText(doc);
}

bool listablePath(std::string_view path) {
    if (path.empty() || path.front() == '/') return false;
    size_t start = 0;
    for (;;) {
        const size_t end = std::min(path.find('/', start), path.size());
        const std::string_view segment = path.substr(start, end - start);
        if (segment.empty() || segment == "." || segment == "..") return false;
        if (end == path.size()) break;
        start = end + 1;
    }
    return std::none_of(path.begin(), path.end(),
                        [](char c) { return c == '\\' || isControl(static_cast<unsigned char>(c)); });
}

Result<Manifest> parseManifest(std::string_view bytes) {
    if (bytes.size() > kMaxManifestBytes) return Failure{"it is larger than 16 MiB"};
    try {
        if (holdsNul(bytes)) return Failure{"it holds a NUL character"};
        pugi::xml_document doc;
        const pugi::xml_parse_result parsed =
            doc.load_buffer(bytes.data(), bytes.size(), kParseFlags, pugi::encoding_utf8);
        if (!parsed) {
            if (bytes.find_first_not_of(" \t\r\n") == std::string_view::npos) return Failure{"it is empty"};
            const auto offset =
                std::min(static_cast<size_t>(std::max<ptrdiff_t>(parsed.offset, 0)), bytes.size());
            const auto line =
                std::count(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(offset), '\n') + 1;
            return Failure{"it is not XML (at line " + std::to_string(line) + ")"};
        }
        pugi::xml_node root;
        for (const pugi::xml_node n : doc.children()) {
            if (n.type() != pugi::node_element || root)
                return Failure{"it holds more than its one root element"};
            root = n;
        }
        if (std::string_view(root.name()) != "manifest")
            return Failure{"its root element is <" + std::string(root.name()) + ">, not <manifest>"};
        bool twice = false;
        const pugi::xml_attribute version = onlyAttribute(root, "version", twice);
        const pugi::xml_attribute expires = onlyAttribute(root, "expires", twice);
        if (twice) return Failure{"the <manifest> element writes an attribute twice"};
        Manifest m;
        if (!version) return Failure{"it has no version"};
        if (!parseDigits(version.value(), 1, kMaxVersion, m.version))
            return Failure{"version " + shown(version.value()) + " is not a whole number from 1 to " +
                           std::to_string(kMaxVersion)};
        if (!expires) return Failure{"it has no expires"};
        if (!parseUtc(expires.value(), m.expires))
            return Failure{"expires " + shown(expires.value()) +
                           " is not a UTC time of the form YYYY-MM-DDTHH:MM:SSZ"};
        if (std::string why = readFiles(root, m.files); !why.empty()) return Failure{std::move(why)};
        return m;
    } catch (const std::bad_alloc&) {
        return Failure{"it does not fit in memory"};
    }
}

std::string manifestText(const Manifest& m) {
    pugi::xml_document doc;
    pugi::xml_node root = doc.append_child("manifest");
    root.append_attribute("version") = std::to_string(m.version).c_str();
    root.append_attribute("expires") = utcText(m.expires).c_str();
    for (const auto& [path, listed] : m.files) {
        pugi::xml_node f = root.append_child("file");
        f.append_attribute("path") = path.c_str();
        f.append_attribute("size") = std::to_string(listed.size).c_str();
        f.append_attribute("sha256") = listed.sha256.c_str();
    }
    return documentText(doc);
}

std::string utcText(int64_t t) {
    const auto seconds = static_cast<time_t>(t);
    struct tm parts {};
    if (!::gmtime_r(&seconds, &parts)) return "?";
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return text;
}

Status verifyManifestSignature(std::string_view bytes, std::string_view signatureFile,
                               const std::vector<crypto::Ed25519Key>& keys) {
    if (bytes.size() > kMaxManifestBytes) return Failure{"the update manifest is larger than 16 MiB"};
    if (signatureFile.size() > kMaxSignatureBytes)
        return Failure{"the update manifest's signature file is larger than 1 KiB"};
    const auto sig = crypto::parseSignature(signatureFile);
    if (!sig) return Failure{"the update manifest's signature file " + sig.error()};
    const bool signedByOne = std::any_of(keys.begin(), keys.end(), [&](const crypto::Ed25519Key& key) {
        return crypto::verifyEd25519(key, bytes, *sig);
    });
    if (!signedByOne) {
        std::string tried;
        for (const crypto::Ed25519Key& key : keys)
            tried += (tried.empty() ? "" : ", ") + crypto::keyFingerprint(key);
        return Failure{"the update manifest's signature is not by any key of update_keys" +
                       (tried.empty() ? "" : " (keys tried: " + tried + ")")};
    }
    return {};
}

Result<Manifest> acceptManifest(std::string_view bytes, std::string_view signatureFile,
                                const std::vector<crypto::Ed25519Key>& keys, int64_t now,
                                uint64_t lastAccepted) {
    if (const Status verified = verifyManifestSignature(bytes, signatureFile, keys); !verified)
        return verified.failure();
    auto m = parseManifest(bytes);
    if (!m) return Failure{"the update manifest is not valid: " + m.error()};
    if (m->expires <= now)
        return Failure{"the update manifest expired at " + utcText(m->expires) + " (the time here is " +
                       utcText(now) + ")"};
    if (m->version < lastAccepted)
        return Failure{"the update manifest's version " + std::to_string(m->version) +
                       " is older than version " + std::to_string(lastAccepted) + ", accepted here before"};
    return m;
}

}  // namespace vutra::manifest
