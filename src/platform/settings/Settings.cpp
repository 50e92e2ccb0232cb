#include "platform/settings/Settings.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <sstream>
#include <string_view>
#include <utility>

#include "platform/crypto/Ed25519.h"
#include "platform/fs/AsciiCase.h"
#include "platform/fs/Digits.h"
#include "platform/fs/Exit.h"
#include "platform/fs/Files.h"
#include "platform/fs/Result.h"
#include "platform/fs/UniqueFd.h"

namespace vutra {
namespace {

std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return {};
    const auto e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// Plain decimal digits within [lo, hi]; no sign, no blank.
bool parseWhole(const std::string& v, uint64_t lo, uint64_t hi, uint64_t& out) {
    const auto n = decimalDigits<uint64_t>(v, 19);
    if (!n) return false;
    out = *n;
    return out >= lo && out <= hi;
}

// Digits with an optional k, M or G (1024-based, either case).
bool parseSize(const std::string& v, uint64_t& out) {
    if (v.empty()) return false;
    uint64_t unit = 1;
    switch (asciiLower(v.back())) {
        case 'k':
            unit = uint64_t{1} << 10;
            break;
        case 'm':
            unit = uint64_t{1} << 20;
            break;
        case 'g':
            unit = uint64_t{1} << 30;
            break;
        default:
            break;
    }
    const std::string digits = unit == 1 ? v : v.substr(0, v.size() - 1);
    uint64_t n = 0;
    if (!parseWhole(digits, 0, UINT64_MAX / unit, n)) return false;
    out = n * unit;
    return true;
}

// Empty (no site), or a host and an optional port and nothing else: the value becomes part of
// every address of the site, where anything more (a user, a path) would change the request.
bool isHostAndPort(const std::string& v) {
    if (v.empty()) return true;
    std::string name = v, port;
    if (v.front() == '[') {
        const auto close = v.find(']');
        if (close == std::string::npos || close == 1) return false;
        if (v.substr(1, close - 1).find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos)
            return false;
        name.clear();
        if (close + 1 < v.size()) {
            if (v[close + 1] != ':') return false;
            port = v.substr(close + 2);
            if (port.empty()) return false;
        }
    } else if (const auto colon = v.find(':'); colon != std::string::npos) {
        name = v.substr(0, colon);
        port = v.substr(colon + 1);
        if (name.empty() || port.empty()) return false;
    }
    if (name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_") !=
        std::string::npos)
        return false;
    uint64_t n = 0;
    return port.empty() || parseWhole(port, 1, 65535, n);
}

bool parseFlag(const std::string& v, bool& out) {
    if (v != "0" && v != "1") return false;
    out = v == "1";
    return true;
}

using Apply = bool (*)(Settings&, const std::string&);  // false: the value is not allowed
using Feed = void (*)(const Settings&, net::TransferOptions&);

// One row per setting: the one place a key is declared. Its variable and default are those of
// Settings; a transfer setting's default is that of the option it feeds.
struct Key {
    const char* name;
    const char* env;
    Apply apply;
    const char* allowed;  // what the message says is allowed
    const char* what;     // one line on what it sets
    // Why a refused value is refused, when `allowed` alone does not say it.
    std::string (*why)(const std::string& value) = nullptr;
    Feed feed = nullptr;  // the transfer option it gives, if any
};

template <auto Field, auto Option>
void feeds(const Settings& s, net::TransferOptions& o) {
    o.*Option = s.*Field;
}

template <std::string Settings::*Field>
bool text(Settings& s, const std::string& v) {
    s.*Field = v;
    return true;
}

template <int Settings::*Field, uint64_t Min, uint64_t Max>
bool whole(Settings& s, const std::string& v) {
    uint64_t n = 0;
    if (!parseWhole(v, Min, Max, n)) return false;
    s.*Field = static_cast<int>(n);
    return true;
}

const char* const kWords = "any text";  // never refused

// Why a file of authorities cannot be used, or empty. Opened without waiting, so that a FIFO is
// refused rather than waited on; a file that cannot serve now never will.
std::string caFileProblem(const std::string& path) {
    if (path.empty()) return {};
    const fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) return vutra::errnoText(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return vutra::errnoText(errno);
    if (S_ISREG(st.st_mode)) return {};
    return S_ISDIR(st.st_mode) ? "is a folder" : "not a regular file";
}

// The keys of an update_keys value: separated by commas or blanks.
std::vector<std::string> keyTexts(const std::string& v) {
    std::vector<std::string> keys;
    size_t at = 0;
    while ((at = v.find_first_not_of(", \t", at)) != std::string::npos) {
        const size_t end = v.find_first_of(", \t", at);
        keys.push_back(v.substr(at, end == std::string::npos ? std::string::npos : end - at));
        at = end;
    }
    return keys;
}

// Why an update_keys value is refused: its first text that is no key.
std::string keysProblem(const std::string& v) {
    const auto keys = crypto::parsePublicKeys(keyTexts(v));
    return keys ? std::string() : keys.error();
}

const char* const kSize = "a size in bytes: digits with an optional k, M or G";
const char* const kFlag = "0 or 1";

using net::TransferOptions;

const Key kKeys[] = {
    {"site_host", "VUTRA_SITE_HOST",
     [](Settings& s, const std::string& v) {
         if (!isHostAndPort(v)) return false;
         s.siteHost = v;
         return true;
     },
     "a host name or host:port", "the maker's web site"},
    {"credentials_passphrase", "VUTRA_CREDENTIALS_PASSPHRASE", text<&Settings::credentialsPassphrase>, kWords,
     "the pass phrase of the credentials cipher", nullptr,
     feeds<&Settings::credentialsPassphrase, &TransferOptions::credentialsPassphrase>},
    {"support_email", "VUTRA_SUPPORT_EMAIL", text<&Settings::supportEmail>, kWords,
     "the address quoted in the missing-file message"},
    {"dev_env_path", "VUTRA_DEV_ENV_PATH", text<&Settings::devEnvPath>, kWords,
     "the development environment file"},
    {"http_default_host", "VUTRA_HTTP_DEFAULT_HOST", text<&Settings::httpDefaultHost>, kWords,
     "the default host of the HTTP-to-XML client class"},
    {"challenge_account", "VUTRA_CHALLENGE_ACCOUNT", text<&Settings::challengeAccount>, kWords,
     "the account the HTTP-to-XML client answers a 401/407 with"},
    {"components_dir", "VUTRA_COMPONENTS_DIR", text<&Settings::componentsDir>, kWords,
     "the folder of late-bound components"},
    {"site_scheme", "VUTRA_SITE_SCHEME",
     [](Settings& s, const std::string& v) {
         const std::string w = asciiLowered(v);
         if (w != "https" && w != "http") return false;
         s.siteScheme = w;
         return true;
     },
     "https or http", "the scheme of the maker's web site", nullptr,
     feeds<&Settings::siteScheme, &TransferOptions::siteScheme>},
    {"ftp_tls", "VUTRA_FTP_TLS",
     [](Settings& s, const std::string& v) {
         const std::string w = asciiLowered(v);
         if (w == "try") {
             s.ftpTls = FtpTls::Try;
         } else if (w == "require") {
             s.ftpTls = FtpTls::Require;
         } else if (w == "off") {
             s.ftpTls = FtpTls::Off;
         } else {
             return false;
         }
         return true;
     },
     "try, require or off", "FTP over explicit TLS", nullptr,
     feeds<&Settings::ftpTls, &TransferOptions::ftpTls>},
    {"ca_file", "VUTRA_CA_FILE",
     [](Settings& s, const std::string& v) {
         if (!caFileProblem(v).empty()) return false;
         s.caFile = v;
         return true;
     },
     "a readable regular file of PEM certificates", "extra certificate authorities to trust", caFileProblem,
     feeds<&Settings::caFile, &TransferOptions::caFile>},
    {"stall_seconds", "VUTRA_STALL_SECONDS", whole<&Settings::stallSeconds, 1, 86400>,
     "a whole number from 1 to 86400", "a transfer that moves no byte this long fails", nullptr,
     feeds<&Settings::stallSeconds, &TransferOptions::stallSeconds>},
    {"http_job", "VUTRA_HTTP_JOB", [](Settings& s, const std::string& v) { return parseFlag(v, s.httpJob); },
     kFlag, "the window runs the HTTP update job"},
    {"retries", "VUTRA_RETRIES", whole<&Settings::retries, 0, 100>, "a whole number from 0 to 100",
     "times a download tries again after a transient failure", nullptr,
     feeds<&Settings::retries, &TransferOptions::retries>},
    {"connections", "VUTRA_CONNECTIONS", whole<&Settings::connections, 1, 8>, "a whole number from 1 to 8",
     "downloads a job keeps under way at once", nullptr,
     feeds<&Settings::connections, &TransferOptions::connections>},
    {"busy_seconds", "VUTRA_BUSY_SECONDS", whole<&Settings::busySeconds, 0, 86400>,
     "a whole number from 0 to 86400", "the job's time for waiting on busy servers", nullptr,
     feeds<&Settings::busySeconds, &TransferOptions::busySeconds>},
    {"max_rate", "VUTRA_MAX_RATE", [](Settings& s, const std::string& v) { return parseSize(v, s.maxRate); },
     kSize, "a cap on the receive rate in bytes per second", nullptr,
     feeds<&Settings::maxRate, &TransferOptions::maxRate>},
    {"background", "VUTRA_BACKGROUND",
     [](Settings& s, const std::string& v) { return parseFlag(v, s.background); }, kFlag,
     "low CPU and I/O priority"},
    {"http_max_body", "VUTRA_HTTP_MAX_BODY",
     [](Settings& s, const std::string& v) { return parseSize(v, s.httpMaxBody); }, kSize,
     "the most of one answer the HTTP-to-XML client keeps in memory"},
    {"min_free_space", "VUTRA_MIN_FREE_SPACE",
     [](Settings& s, const std::string& v) { return parseSize(v, s.minFreeSpace); }, kSize,
     "the free space a download leaves on the data folder's disk", nullptr,
     feeds<&Settings::minFreeSpace, &TransferOptions::minFreeSpace>},
    {"credentials_passphrase_file", "VUTRA_CREDENTIALS_PASSPHRASE_FILE",
     text<&Settings::credentialsPassphraseFile>, kWords, "a file whose first line is the pass phrase"},
    {"update_keys", "VUTRA_UPDATE_KEYS",
     [](Settings& s, const std::string& v) {
         if (!keysProblem(v).empty()) return false;
         s.updateKeys = keyTexts(v);
         return true;
     },
     "Ed25519 public keys, each ed25519: and the base64 of its 32 bytes, separated by commas or blanks",
     "the maker's public keys a manifest must be signed by", keysProblem},
};

const Key* findKey(const std::string& name) {
    for (const auto& k : kKeys) {
        if (name == k.name) return &k;
    }
    return nullptr;
}

// The warning when `value` would empty update_keys after a layer set them: a later layer (a user's
// file) must not turn the checking of signatures off. Empty for any other line.
std::string keptKeys(const Settings& s, const Key& key, const std::string& value, const std::string& source) {
    if (std::string_view(key.name) != "update_keys" || s.updateKeys.empty() || !keyTexts(value).empty())
        return {};
    return "vutra: " + source + ": update_keys is empty here: the keys set before it are kept";
}

std::string invalid(const std::string& source, const Key& key, const std::string& value) {
    // A secret is never written out, not even a wrong one.
    const std::string name = key.name;
    const bool secret = name == "credentials_passphrase" || name == "challenge_account";
    std::string line =
        "vutra: " + source + ": " + name + " = \"" + (secret ? "********" : value) + "\": " + key.allowed;
    if (key.why) line += " (" + key.why(value) + ")";
    return line;
}

// A settings file larger than this is no settings file; it is refused before it is read.
constexpr off_t kMostSettingsBytes = off_t{1} << 20;

// What a UTF-8 editor may put before the first key.
std::string_view withoutByteOrderMark(std::string_view text) {
    constexpr std::string_view bom = "\xEF\xBB\xBF";
    if (text.substr(0, bom.size()) == bom) text.remove_prefix(bom.size());
    return text;
}

// Only what a key can be made of: anything else on the left of '=' is not a key (it may be a pass
// phrase written with a colon, or without its key), and is not repeated.
bool looksLikeKey(const std::string& name) {
    return name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.-") ==
           std::string::npos;
}

// The whole file, or nothing when it is missing; a failure, with its line for standard error, when
// it exists but cannot be read as a settings file. It is opened without waiting (a FIFO would), and must be a
// regular file of at most 1 MiB that nobody but root and the running user can have written
// (fs::whyNotTrusted): settings choose the code that is loaded.
Result<std::optional<std::string>> readWhole(const SettingsFile& file) {
    bool distrusted = false;
    const auto trusted = [&file, &distrusted](const struct stat& st) -> Status {
        const std::string why = fs::whyNotTrusted(st);
        if (why.empty()) return {};
        distrusted = true;
        return Failure{"vutra: " + file.path + ": the settings file is not used: it is " + why, EPERM};
    };
    Result<std::string> text =
        fs::readRegularFile(file.path, static_cast<uint64_t>(kMostSettingsBytes), trusted);
    if (text) return std::optional<std::string>(std::move(*text));
    if (distrusted) return text.failure();
    const int err = text.failure().number;
    if (err == EFBIG)
        return Failure{"vutra: " + file.path + ": the settings file is larger than 1 MiB", EFBIG};
    if ((err == ENOENT || err == ENOTDIR) && !file.mustExist) return std::optional<std::string>();
    return Failure{
        "vutra: " + file.path + ": the settings file cannot be read (" + vutra::errnoText(err) + ")", err};
}

// The key and value of a "key = value" line, each trimmed; nothing when the line is not one.
std::optional<std::pair<std::string, std::string>> splitSetting(const std::string& line) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) return std::nullopt;
    std::string name = trim(line.substr(0, eq));
    if (name.empty() || !looksLikeKey(name)) return std::nullopt;
    return std::pair{std::move(name), trim(line.substr(eq + 1))};
}

// A value for one of `only`, taken as text unchecked.
void applyOnly(Settings& s, const std::vector<const Key*>& only, const std::string& name,
               const std::string& value) {
    for (const Key* k : only) {
        if (name == k->name) k->apply(s, value);
    }
}

// Applies one file's lines, warnings going to `warnings`; fails at the first invalid line with its
// line for standard error. `only`, when not empty, limits it to those keys, which are then taken
// as text unchecked.
Status applyText(Settings& s, const std::string& text, const std::string& path,
                 std::vector<std::string>& warnings, const std::vector<const Key*>& only = {}) {
    std::istringstream in{std::string(withoutByteOrderMark(text))};
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        const std::string t = trim(line);
        // Only whole lines are comments, so a value may hold '#'.
        if (t.empty() || t[0] == '#') continue;
        const std::string source = path + ":" + std::to_string(number);
        const std::optional<std::pair<std::string, std::string>> setting = splitSetting(t);
        if (!setting) {
            if (!only.empty()) continue;
            // The line itself is not repeated: it may be a pass phrase written without its key.
            return Failure{"vutra: " + source + ": not a setting (expected key = value)"};
        }
        const auto& [name, value] = *setting;
        if (!only.empty()) {
            applyOnly(s, only, name, value);
            continue;
        }
        const Key* key = findKey(name);
        if (!key) {
            warnings.push_back("vutra: " + source + ": unknown setting \"" + name + "\" ignored");
            continue;
        }
        if (std::string kept = keptKeys(s, *key, value, source); !kept.empty()) {
            warnings.push_back(std::move(kept));
            continue;
        }
        if (!key->apply(s, value)) return Failure{invalid(source, *key, value)};
    }
    return {};
}

// An empty variable counts as not set.
const char* environment(const char* name) {
    const char* v = std::getenv(name);
    return v && *v ? v : nullptr;
}

std::optional<Settings>& current() {
    static std::optional<Settings> s;
    return s;
}

// Where this run's settings came from, for the lines that name a missing one.
std::vector<std::string>& currentSources() {
    static std::vector<std::string> sources;
    return sources;
}

// The pass phrase from the file that credentials_passphrase_file names, when the pass phrase
// itself is empty: its first line, without the line end. The file is read as a settings file is
// (a regular file, opened without waiting), so a FIFO or a device cannot hold the program.
Status readPassphraseFile(Settings& s) {
    if (!s.credentialsPassphrase.empty() || s.credentialsPassphraseFile.empty()) return {};
    const std::string& path = s.credentialsPassphraseFile;
    Result<std::string> text = fs::readRegularFile(path);
    if (!text) {
        const int err = text.failure().number;
        const std::string why = err == EISDIR   ? "is a folder"
                                : err == EINVAL ? "not a regular file"
                                                : vutra::errnoText(err);
        return Failure{"vutra: " + path + ": the pass phrase file cannot be read (" + why + ")", err};
    }
    const std::string_view first = withoutByteOrderMark(*text);
    std::string line(first.substr(0, first.find('\n')));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    s.credentialsPassphrase = std::move(line);
    return {};
}

}  // namespace

std::vector<SettingsFile> settingsFiles(const std::string& programFolder) {
    if (const char* one = environment("VUTRA_CONFIG")) return {{one, true}};
    std::vector<SettingsFile> files;
    if (!programFolder.empty() && !fs::isSystemProgramFolder(programFolder))
        files.push_back({programFolder + "vutra.conf"});
    files.push_back({"/etc/vutra/vutra.conf"});
    const char* xdg = environment("XDG_CONFIG_HOME");
    if (xdg && xdg[0] == '/') {
        files.push_back({std::string(xdg) + "/vutra/vutra.conf"});
    } else if (const char* home = environment("HOME")) {
        files.push_back({std::string(home) + "/.config/vutra/vutra.conf"});
    }
    return files;
}

SettingsRead readSettings(const std::vector<SettingsFile>& files, const std::string& programFolder) {
    SettingsRead out;
    Settings& s = out.settings;
    s.componentsDir = fs::defaultComponentsFolder(programFolder);
    for (const auto& file : files) {
        const auto text = readWhole(file);
        if (!text) {
            out.messages.push_back(text.error());
            out.valid = false;
            return out;
        }
        if (!*text) continue;
        out.filesRead.push_back(file.path);
        if (const Status applied = applyText(s, **text, file.path, out.messages); !applied) {
            out.messages.push_back(applied.error());
            out.valid = false;
            return out;
        }
    }
    for (const auto& k : kKeys) {
        const char* v = environment(k.env);
        const std::string source = std::string("environment variable ") + k.env;
        if (v) {
            if (std::string kept = keptKeys(s, k, v, source); !kept.empty()) {
                out.messages.push_back(std::move(kept));
                continue;
            }
        }
        if (v && !k.apply(s, v)) {
            out.messages.push_back(invalid(source, k, v));
            out.valid = false;
            return out;
        }
    }
    if (const Status read = readPassphraseFile(s); !read) {
        out.messages.push_back(read.error());
        out.valid = false;
        return out;
    }
    if (!s.componentsDir.empty() && s.componentsDir.back() != '/') s.componentsDir += '/';
    // Code is loaded from there at the first error report: a folder others can write to would let
    // them choose it. A folder that is not there loads nothing and is left to that report.
    struct stat st {};
    if (!s.componentsDir.empty() && ::stat(s.componentsDir.c_str(), &st) == 0) {
        if (const std::string why = fs::whyNotTrusted(st); !why.empty()) {
            out.messages.push_back("vutra: " + s.componentsDir +
                                   ": the components folder is not used: it is " + why);
            out.valid = false;
        }
    }
    return out;
}

void loadSettings() {
    const std::string& folder = fs::programFolder();
    if (folder.empty()) {
        std::cerr << "vutra: the program's folder cannot be known (no /proc): no settings file, component "
                     "or window module is taken from it\n";
    }
    const std::vector<SettingsFile> files = settingsFiles(folder);
    SettingsRead r = readSettings(files, folder);
    for (const auto& line : r.messages) std::cerr << line << '\n';
    std::cerr.flush();
    if (!r.valid) endProgram(kExitBadSettings);
    current() = std::move(r.settings);
    // The files that were read are where a setting is; with none, where one may be put.
    currentSources() = r.filesRead;
    if (currentSources().empty()) {
        for (const auto& f : files) currentSources().push_back(f.path);
    }
}

std::vector<std::string> missingSettings(const Settings& s, const std::vector<std::string>& where) {
    // "a, b or c"
    const auto either = [&where](const std::string& variable) {
        std::string text;
        for (const auto& w : where) text += (text.empty() ? "" : ", ") + w;
        return text + (text.empty() ? "" : " or ") + variable;
    };
    std::vector<std::string> lines;
    if (s.siteHost.empty())
        lines.push_back("vutra: site_host is not set (set it in " + either("VUTRA_SITE_HOST") + ")");
    if (!s.httpJob && s.credentialsPassphrase.empty()) {
        lines.push_back("vutra: credentials_passphrase is not set (set it in " +
                        either("VUTRA_CREDENTIALS_PASSPHRASE") +
                        ", or name a file holding it in credentials_passphrase_file or "
                        "VUTRA_CREDENTIALS_PASSPHRASE_FILE)");
    }
    return lines;
}

void requireJobSettings() {
    const auto lines = missingSettings(settings(), currentSources());
    if (lines.empty()) return;
    for (const auto& line : lines) std::cerr << line << '\n';
    std::cerr.flush();
    endProgram(kExitBadSettings);
}

const Settings& settings() {
    if (!current()) loadSettings();
    return *current();
}

void setSettings(const Settings& s) {
    current() = s;
}

net::TransferOptions transferOptionsOf(const Settings& s) {
    net::TransferOptions o;
    for (const auto& k : kKeys) {
        if (k.feed) k.feed(s, o);
    }
    return o;
}

std::vector<SettingKey> settingKeys() {
    std::vector<SettingKey> keys;
    for (const auto& k : kKeys) keys.push_back({k.name, k.env, k.what});
    return keys;
}

Result<std::string> readPassphrase(const std::string& programFolder) {
    if (const char* v = environment("VUTRA_CREDENTIALS_PASSPHRASE")) return std::string(v);
    Settings s;
    std::vector<std::string> ignored;
    const std::vector<const Key*> keys{findKey("credentials_passphrase"),
                                       findKey("credentials_passphrase_file")};
    for (const auto& file : settingsFiles(programFolder)) {
        auto text = readWhole(file);
        if (!text) return text.failure();
        // Other keys are neither checked nor reported, so nothing here can fail.
        if (*text) (void)applyText(s, **text, file.path, ignored, keys);
    }
    if (const char* v = environment("VUTRA_CREDENTIALS_PASSPHRASE_FILE")) s.credentialsPassphraseFile = v;
    if (const Status read = readPassphraseFile(s); !read) return read.failure();
    return s.credentialsPassphrase;
}

void protectSecrets() {
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    const rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
}

namespace {

// The I/O priority interface's values. <linux/ioprio.h> is not usable from C++ with Debian 12's
// kernel headers (a parameter there is named `class`).
constexpr int kIoprioWhoProcess = 1;
constexpr int kIoprioClassIdle = 3;
constexpr int kIoprioClassShift = 13;

}  // namespace

void applyBackgroundPriority() {
    if (!settings().background) return;
    // getpriority may rightly return -1: errno tells a failure apart.
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, 0);
    if (errno == 0) ::setpriority(PRIO_PROCESS, 0, std::min(nice + 10, 19));
    // glibc has no wrapper for it.
    ::syscall(SYS_ioprio_set, kIoprioWhoProcess, 0, kIoprioClassIdle << kIoprioClassShift);
}

Version programVersion() {
    return {VUTRA_VERSION_MAJOR, VUTRA_VERSION_MINOR, VUTRA_VERSION_REVISION};
}

}  // namespace vutra
