// vutra-seal: the maker's tool. `seal HOST USER` (or the old form `HOST USER`) prints a
// credentials document for the web site; `keygen`, `sign` and `verify` make the signing key and
// the signed manifest of a release folder that vutra checks when update_keys is set.
//
// Sealing: the pass phrase comes from VUTRA_CREDENTIALS_PASSPHRASE (else credentials_passphrase in
// the settings files, else the first line of the file credentials_passphrase_file names, as vutra
// takes it) and the password from the terminal (asked twice, not echoed) or from the first line of
// standard input, so that neither appears in the process list or the shell's history; neither is
// ever printed. Signing reads no setting.

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ReleaseFolder.h"
#include "platform/crypto/Cipher.h"
#include "platform/crypto/Ed25519.h"
#include "platform/crypto/Sha256.h"
#include "platform/fs/Digits.h"
#include "platform/fs/Files.h"
#include "platform/fs/Result.h"
#include "platform/fs/SafeFiles.h"
#include "platform/fs/UniqueFd.h"
#include "platform/settings/Settings.h"
#include "platform/xml/Manifest.h"
#include "platform/xml/XmlElement.h"

namespace {

constexpr const char* kUsage =
    "Usage: VUTRA_CREDENTIALS_PASSPHRASE=... vutra-seal HOST USER [< password-file]\n"
    "       VUTRA_CREDENTIALS_PASSPHRASE=... vutra-seal seal HOST USER [< password-file]\n"
    "       vutra-seal keygen KEYFILE [--passphrase]\n"
    "       vutra-seal sign FOLDER --key KEYFILE --manifest-version N [--expires-days D]\n"
    "                       [--allow FILE]... [--replace-unreadable]\n"
    "       vutra-seal verify FOLDER --pub ed25519:KEY [--pub ed25519:KEY]\n"
    "       vutra-seal --help | -h | --version | -V\n"
    "\n"
    "seal (also without the word, for any HOST that is not a subcommand's name) prints the\n"
    "credentials document that the web site serves at /oth/sec/ftp.xml: the update server HOST\n"
    "(host or host:port), its USER and password, each enciphered with the pass phrase that vutra is\n"
    "given as its credentials_passphrase setting. The pass phrase comes from\n"
    "VUTRA_CREDENTIALS_PASSPHRASE, else from credentials_passphrase in vutra's settings files,\n"
    "else from the first line of the file named by VUTRA_CREDENTIALS_PASSPHRASE_FILE or by\n"
    "credentials_passphrase_file in those files. On a terminal the password is asked for twice and\n"
    "not shown; otherwise it is the first line of standard input.\n"
    "\n"
    "keygen writes a new Ed25519 private key to KEYFILE (PEM, mode 0600; an existing file is never\n"
    "replaced; a missing folder for it is made, mode 0700) and prints its public key, the line to\n"
    "put in vutra's update_keys setting, and a line with its short fingerprint. With\n"
    "--passphrase the key is enciphered under a pass phrase, asked for twice without echo on a\n"
    "terminal, else the first line of standard input; sign then asks for it once the same way.\n"
    "\n"
    "sign writes vutra-manifest.xml and vutra-manifest.xml.sig into FOLDER: every regular file under\n"
    "it with its size and SHA-256, version N (1 or more, never lower than the last one published),\n"
    "valid for D days (default 90), signed with KEYFILE. It refuses a key file that group or others\n"
    "may read, a folder holding a symlink that leads out of it, a file that changes while it is\n"
    "read, and a file holding a private key (a PEM block, a DER key, a copy of KEYFILE) unless it is\n"
    "named by --allow; and a vutra-manifest.xml there that does not read unless\n"
    "--replace-unreadable is given.\n"
    "\n"
    "verify checks FOLDER's two files against the public key (any of those given): the signature,\n"
    "the expiry, each listed file's size and SHA-256, files that are not listed, and files holding a\n"
    "private key. One line for each fault.\n"
    "\n"
    "Exit status: 0 done, 1 the key, signature or document could not be made or written, sign found\n"
    "a private key in FOLDER, or verify found a fault, 2 wrong usage or input.\n"
    "See vutra-seal(1).\n";

// One line that says what is wrong, and where to read how it is used.
int usage(const char* message) {
    std::cerr << "vutra-seal: " << message << "\nTry 'vutra-seal --help' for more information.\n";
    return 2;
}

// Input that cannot be sealed: the command itself was right.
int badInput(const char* message) {
    std::cerr << "vutra-seal: " << message << "\n";
    return 2;
}

bool hasControl(const std::string& s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

// The terminal's settings while echo is off, so that a signal can put them back.
termios g_savedTerminal{};
volatile std::sig_atomic_t g_echoOff = 0;

void restoreEcho() {
    if (g_echoOff) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_savedTerminal);
        g_echoOff = 0;
    }
}

void onSignal(int sig) {
    restoreEcho();
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

// One line from the terminal with echo off; nullopt at end of input.
std::optional<std::string> askHidden(const char* prompt) {
    if (::tcgetattr(STDIN_FILENO, &g_savedTerminal) != 0) return std::nullopt;
    termios quiet = g_savedTerminal;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::sigaction(sig, &sa, nullptr);
    g_echoOff = 1;
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    // Only now the prompt: nothing typed in answer to it can be shown.
    std::fputs(prompt, stderr);
    std::fflush(stderr);
    std::string line;
    const bool got = static_cast<bool>(std::getline(std::cin, line));
    restoreEcho();
    if (!got) return std::nullopt;
    return line;
}

// A secret: on a terminal asked for without echo (twice when `twice`: the two must match), else
// the first line of standard input. `what` names it in the failures.
vutra::Result<std::string> readSecret(const std::string& what, const char* prompt, bool twice) {
    if (::isatty(STDIN_FILENO)) {
        const auto first = askHidden(prompt);
        if (!first) return vutra::Failure{"no " + what + " was entered"};
        if (twice) {
            const auto second = askHidden("Again: ");
            if (!second || *second != *first) return vutra::Failure{"the two " + what + "s differ"};
        }
        return *first;
    }
    std::string secret;
    if (!std::getline(std::cin, secret)) return vutra::Failure{"no " + what + " on standard input"};
    if (!secret.empty() && secret.back() == '\r') secret.pop_back();
    return secret;
}

// The password of the update server.
vutra::Result<std::string> readPassword() {
    return readSecret("password", "Password of the update server: ", true);
}

// The pass phrase of a key file: asked twice for a new key, once to open one.
vutra::Result<std::string> readKeyPassphrase(bool twice) {
    auto phrase = readSecret("pass phrase", "Pass phrase of the key: ", twice);
    if (phrase && phrase->empty()) return vutra::Failure{"the pass phrase is empty"};
    return phrase;
}

// Text that is overwritten before its memory is given back: a private key, a pass phrase.
struct Secret {
    std::string text;
    Secret() = default;
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    ~Secret() { std::fill(text.begin(), text.end(), '\0'); }
};

// seal HOST USER: the credentials document on standard output.
int sealCommand(const std::string& host, const std::string& user) {
    if (host.empty() || user.empty() || hasControl(host) || hasControl(user))
        return usage("HOST and USER must be non-empty text without control characters");
    vutra::protectSecrets();
    const auto read = vutra::readPassphrase(vutra::fs::programFolder());
    if (!read) {
        std::cerr << "vutra-seal" << read.error().substr(read.error().find(':')) << "\n";
        return 2;
    }
    const std::string& passphrase = *read;
    if (passphrase.empty()) return usage("VUTRA_CREDENTIALS_PASSPHRASE is not set");

    const auto password = readPassword();
    if (!password) return badInput(password.error().c_str());
    if (hasControl(*password)) return badInput("the password holds control characters");

    auto doc = vutra::xml::XmlElement::create();
    doc->SetTag("ftp");
    // One salt for the document: the downloader derives its key once for all three values.
    const auto sealed =
        vutra::crypto::encipherTexts({{"host", host}, {"userid", user}, {"pw", *password}}, passphrase);
    if (!sealed) {
        std::cerr << "vutra-seal: enciphering failed\n";
        return 1;
    }
    doc->AddChild("host", (*sealed)[0]);
    doc->AddChild("userid", (*sealed)[1]);
    doc->AddChild("pw", (*sealed)[2]);
    std::cout << doc->GetXml();
    std::cout.flush();
    return std::cout ? 0 : 1;
}

// The words after a subcommand: its operands, and the value of each option (`--name value` or
// `--name=value`, or a flag without a value; "--" ends the options).
struct Arguments {
    std::vector<std::string> operands;
    std::map<std::string, std::vector<std::string>> options;
};

// Empty when the words fit: each option one of `known`, given once unless it is `repeatable`.
std::string parseArguments(const std::vector<std::string>& words, const std::set<std::string>& known,
                           const std::set<std::string>& repeatable, Arguments& out,
                           const std::set<std::string>& flags = {}) {
    bool optionsEnded = false;
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (optionsEnded || word.size() < 2 || word[0] != '-') {
            out.operands.push_back(word);
            continue;
        }
        if (word == "--") {
            optionsEnded = true;
            continue;
        }
        const size_t equals = word.find('=');
        const std::string name = word.substr(0, equals);
        if (flags.count(name)) {
            if (equals != std::string::npos) return name + " takes no value";
            if (out.options.count(name)) return name + " is given twice";
            out.options[name].emplace_back();
            continue;
        }
        if (!known.count(name)) return "unknown option " + name;
        std::string value;
        if (equals != std::string::npos) {
            value = word.substr(equals + 1);
        } else if (i + 1 < words.size()) {
            value = words[++i];
        } else {
            return name + " expects a value";
        }
        auto& values = out.options[name];
        if (!values.empty() && !repeatable.count(name)) return name + " is given twice";
        values.push_back(value);
    }
    return {};
}

// Digits only, from `low` to `high`.
std::optional<uint64_t> wholeNumber(const std::string& text, uint64_t low, uint64_t high) {
    const auto value = vutra::decimalDigits<uint64_t>(text, 20);
    if (!value || *value < low || *value > high) return std::nullopt;
    return value;
}

// A failure of the command itself, after its usage was right.
int fails(int status, const std::string& message) {
    std::cerr << "vutra-seal: " << message << "\n";
    return status;
}

std::string folderName(std::string path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    path.resize(slash);
    return path;
}

std::string baseName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Makes `path` a new file holding `content`, mode 0600, never replacing anything under that name:
// the data goes into an unnamed file in the same folder, which is named only once it is whole and
// on the disk (linkat refuses a name that exists). Where the file system has no unnamed files, the
// name is created with O_EXCL and removed again if the write fails.
vutra::Status createPrivateFile(const std::string& path, const std::string& content) {
    const std::string name = baseName(path);
    vutra::fs::UniqueFd dir(::open(folderName(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return vutra::Failure{vutra::errnoText(errno), errno};
    bool named = false;
    vutra::fs::UniqueFd fd(::openat(dir.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (!fd) {
        fd.reset(
            ::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd) return vutra::Failure{vutra::errnoText(errno), errno};
        named = true;
    }
    auto undo = [&](int err) -> vutra::Status {
        fd.reset();
        if (named) ::unlinkat(dir.get(), name.c_str(), 0);
        return vutra::Failure{vutra::fs::writeErrorText(err), err};
    };
    if (::fchmod(fd.get(), 0600) != 0) return undo(errno);
    if (const int err = vutra::fs::writeAll(fd.get(), content.data(), content.size())) return undo(err);
    if (::fsync(fd.get()) != 0) return undo(errno);
    if (!named) {
        const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
        if (::linkat(AT_FDCWD, self.c_str(), dir.get(), name.c_str(), AT_SYMLINK_FOLLOW) != 0)
            return undo(errno);
        named = true;
    }
    if (const int err = fd.close()) return undo(err);
    ::fsync(dir.get());
    return {};
}

// Makes `folder` and any missing folder above it, each mode 0700: a key's folder is its owner's
// alone. What failed, or "".
std::string makeFolders(const std::string& folder) {
    struct stat st {};
    if (folder.empty() || ::stat(folder.c_str(), &st) == 0) return {};
    const std::string parent = folderName(folder);
    if (parent != folder) {
        if (std::string why = makeFolders(parent); !why.empty()) return why;
    }
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return folder + ": " + vutra::errnoText(errno);
    return {};
}

// keygen KEYFILE [--passphrase]
int keygenCommand(const std::vector<std::string>& words) {
    Arguments args;
    if (const std::string wrong = parseArguments(words, {}, {}, args, {"--passphrase"}); !wrong.empty())
        return usage(wrong.c_str());
    if (args.operands.size() != 1)
        return usage(args.operands.empty() ? "keygen expects KEYFILE" : "keygen expects only KEYFILE");
    const std::string& keyFile = args.operands[0];
    struct stat st {};
    if (keyFile.empty() || keyFile.back() == '/') return usage("keygen expects KEYFILE, a file name");
    if (::lstat(keyFile.c_str(), &st) == 0)
        return fails(2, keyFile + " already exists: a key is never replaced");
    if (const std::string why = makeFolders(folderName(keyFile)); !why.empty())
        return fails(1, keyFile + " was not written: " + why);
    vutra::protectSecrets();
    Secret phrase, pem;
    if (args.options.count("--passphrase")) {
        auto read = readKeyPassphrase(true);
        if (!read) return fails(2, read.error());
        phrase.text = std::move(*read);
    }
    if (auto made = vutra::crypto::newPrivateKeyPem(phrase.text)) {
        pem.text = std::move(*made);
    } else {
        return fails(1, "no key was made: " + made.error());
    }
    const auto publicKey = vutra::crypto::publicKeyOfPem(pem.text, phrase.text);
    if (!publicKey) return fails(1, "no key was made: " + publicKey.error());
    const auto written = createPrivateFile(keyFile, pem.text);
    if (!written) {
        if (written.failure().number == EEXIST)
            return fails(2, keyFile + " already exists: a key is never replaced");
        return fails(1, keyFile + " was not written: " + written.error());
    }
    std::cout << vutra::crypto::publicKeyText(*publicKey) << "\nfingerprint "
              << vutra::crypto::keyFingerprint(*publicKey) << "\n";
    std::cout.flush();
    return std::cout ? 0 : 1;
}

// A file read whole, at most `limit` bytes; the failure says why in a few words.
vutra::Result<std::string> readLimited(const std::string& path, uint64_t limit,
                                       const std::string& limitText) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return vutra::Failure{"missing", ENOENT};
        return vutra::Failure{vutra::errnoText(errno), errno};
    }
    if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > limit)
        return vutra::Failure{"larger than " + limitText};
    auto content = vutra::fs::readRegularFile(path);
    if (!content) {
        const int err = content.failure().number;
        return vutra::Failure{err == EISDIR   ? std::string("a folder, not a file")
                              : err == EINVAL ? std::string("not a regular file")
                              : err != 0      ? vutra::errnoText(err)
                                              : content.error(),
                              err};
    }
    if (content->size() > limit) return vutra::Failure{"larger than " + limitText};
    return content;
}

std::string countText(size_t n) {
    return std::to_string(n) + (n == 1 ? " file" : " files");
}

constexpr int64_t kDay = int64_t{24} * 60 * 60;

// Whether file, both paths resolved, lies in folder or below it.
bool liesInside(const std::string& file, const std::string& folder) {
    char* realFile = ::realpath(file.c_str(), nullptr);
    char* realFolder = ::realpath(folder.c_str(), nullptr);
    const std::string k = realFile ? realFile : "", f = realFolder ? realFolder : "";
    std::free(realFile);
    std::free(realFolder);
    return !k.empty() && !f.empty() && k.compare(0, f.size(), f) == 0 &&
           (f == "/" || (k.size() > f.size() && k[f.size()] == '/'));
}

// Reads the signing key, and its pass phrase when it has one; the line that says why not, or "".
std::string readSigningKey(const std::string& keyFile, Secret& pem, Secret& phrase) {
    if (auto read = readLimited(keyFile, uint64_t{64} * 1024, "64 KiB")) {
        pem.text = std::move(*read);
    } else {
        return keyFile + ": " + read.error();
    }
    // A key made with --passphrase is enciphered: its pass phrase is asked for.
    if (pem.text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string::npos) {
        auto read = readKeyPassphrase(false);
        if (!read) return read.error();
        phrase.text = std::move(*read);
    }
    return {};
}

// Clients refuse a version lower than one they accepted: a release never goes back. The line
// that says so when the folder's manifest has a higher version, or "".
// A manifest there that does not read hides the version it had: replacing it is asked for.
std::string versionGoingBack(const std::string& manifestPath, uint64_t version, bool replaceUnreadable) {
    const auto previous = readLimited(manifestPath, vutra::manifest::kMaxManifestBytes, "16 MiB");
    if (!previous && previous.failure().number == ENOENT) return {};
    const auto old = previous ? vutra::manifest::parseManifest(*previous)
                              : vutra::Result<vutra::manifest::Manifest>(vutra::Failure{previous.error()});
    if (!old) {
        if (replaceUnreadable) return {};
        return manifestPath + " does not read (" + old.error() +
               "): the version it had is unknown; pass --replace-unreadable to sign over it";
    }
    if (old->version > version) {
        return manifestPath + " has version " + std::to_string(old->version) + ": version " +
               std::to_string(version) + " would be refused by every client that has it";
    }
    return {};
}

// The files named by --allow, which may hold a private key on purpose (a test key).
vutra::Result<std::vector<vutra::seal::FileId>> allowedFiles(const std::vector<std::string>& paths) {
    std::vector<vutra::seal::FileId> ids;
    for (const std::string& path : paths) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0)
            return vutra::Failure{"--allow " + path + ": " + vutra::errnoText(errno)};
        ids.push_back({st.st_dev, st.st_ino});
    }
    return ids;
}

// The key file's size and digest: a copy of it in the folder holds the key.
vutra::manifest::Listed bytesOf(const std::string& text) {
    vutra::crypto::Sha256 sha;
    sha.update(text.data(), text.size());
    return {text.size(), sha.hexDigest()};
}

// Why `keyFile` may not sign `folder`, or "": it must not lie in the folder (it would be
// published with it), and no one but its owner may read it (a key others could read may be out).
std::string keyFileProblem(const std::string& keyFile, const std::string& folder, struct stat& st) {
    if (::stat(keyFile.c_str(), &st) != 0) return keyFile + ": " + vutra::errnoText(errno);
    if (liesInside(keyFile, folder))
        return "the key file " + keyFile + " lies inside " + folder +
               ": it would be published with the update files";
    if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0)
        return keyFile + ": group or others may read the private key; run chmod 600 " + keyFile +
               " and consider the key seen";
    return {};
}

// The exit status when the release folder may not be signed, after a line for each reason; else 0.
int refusedRelease(const vutra::seal::ReleaseFolder& release) {
    if (release.faults.empty() && release.privateKeys.empty()) return 0;
    for (const auto& fault : release.faults) std::cerr << "vutra-seal: " << fault << "\n";
    for (const auto& path : release.privateKeys)
        std::cerr << "vutra-seal: " << path
                  << ": holds a private key; move it out of the folder or pass --allow " << path << "\n";
    return fails(release.privateKeys.empty() ? 2 : 1, "nothing was signed");
}

// sign FOLDER --key KEYFILE --manifest-version N [--expires-days D]
int signCommand(const std::vector<std::string>& words) {
    Arguments args;
    if (const std::string wrong =
            parseArguments(words, {"--key", "--manifest-version", "--expires-days", "--allow"}, {"--allow"},
                           args, {"--replace-unreadable"});
        !wrong.empty())
        return usage(wrong.c_str());
    if (args.operands.size() != 1)
        return usage(args.operands.empty() ? "sign expects FOLDER" : "sign expects only one FOLDER");
    if (!args.options.count("--key")) return usage("sign expects --key KEYFILE");
    if (!args.options.count("--manifest-version")) return usage("sign expects --manifest-version N");
    const auto version =
        wholeNumber(args.options["--manifest-version"][0], 1, static_cast<uint64_t>(INT64_MAX));
    if (!version) return usage("--manifest-version must be a whole number from 1 to 9223372036854775807");
    uint64_t days = 90;
    if (args.options.count("--expires-days")) {
        const auto given = wholeNumber(args.options["--expires-days"][0], 1, 3650);
        if (!given) return usage("--expires-days must be a whole number from 1 to 3650");
        days = *given;
    }
    const std::string& folder = args.operands[0];
    const std::string& keyFile = args.options["--key"][0];

    vutra::protectSecrets();
    struct stat keyStat {};
    if (const std::string why = keyFileProblem(keyFile, folder, keyStat); !why.empty()) return fails(2, why);
    const vutra::seal::FileId keyId{keyStat.st_dev, keyStat.st_ino};
    const auto allowed = allowedFiles(args.options["--allow"]);
    if (!allowed) return fails(2, allowed.error());
    Secret pem, phrase;
    if (const std::string why = readSigningKey(keyFile, pem, phrase); !why.empty()) return fails(2, why);
    const auto publicKey = vutra::crypto::publicKeyOfPem(pem.text, phrase.text);
    if (!publicKey) return fails(2, keyFile + ": " + publicKey.error());

    const auto release = vutra::seal::readReleaseFolder(folder, {keyId, bytesOf(pem.text), *allowed});
    if (const int status = refusedRelease(release)) return status;
    const std::string manifestPath = vutra::seal::joined(folder, vutra::manifest::kManifestName);
    if (const std::string why =
            versionGoingBack(manifestPath, *version, args.options.count("--replace-unreadable") > 0);
        !why.empty())
        return fails(2, why);

    vutra::manifest::Manifest m;
    m.version = *version;
    m.expires = static_cast<int64_t>(std::time(nullptr)) + static_cast<int64_t>(days) * kDay;
    m.files = release.files;
    const std::string text = vutra::manifest::manifestText(m);
    if (text.size() > vutra::manifest::kMaxManifestBytes)
        return fails(2, "the manifest would be larger than 16 MiB: clients would refuse it");
    const auto signature = vutra::crypto::signEd25519(pem.text, text, phrase.text);
    if (!signature) return fails(1, "signing failed: " + signature.error());
    // The manifest first: a client that fetches between the two writes sees a signature that does
    // not match and fetches both again.
    const std::string signaturePath = vutra::seal::joined(folder, vutra::manifest::kSignatureName);
    for (const auto& [path, content] : {std::pair<const std::string&, std::string>{manifestPath, text},
                                        {signaturePath, vutra::crypto::signatureText(*signature)}}) {
        const auto saved = vutra::fs::writeWholeFile(path, content, vutra::fs::FileMode::Ordinary);
        if (!saved)
            return fails(1, path + " was not written: " + vutra::fs::saveFailureText(saved.failure()));
    }
    std::cout << "signed " << countText(m.files.size()) << " in " << folder << ": version " << m.version
              << ", expires " << vutra::manifest::utcText(m.expires) << ", key "
              << vutra::crypto::publicKeyText(*publicKey) << "\n";
    std::cout.flush();
    return std::cout ? 0 : 1;
}

// The key among keys that the signature file's signature of bytes verifies with; else nothing, and
// a fault that says why.
std::optional<vutra::crypto::Ed25519Key> signerOf(const std::string& bytes, const std::string& sigFile,
                                                  const std::vector<vutra::crypto::Ed25519Key>& keys,
                                                  const std::string& signaturePath,
                                                  std::vector<std::string>& faults) {
    const auto sig = vutra::crypto::parseSignature(sigFile);
    if (!sig) {
        faults.push_back(signaturePath + ": " + sig.error());
        return std::nullopt;
    }
    for (const auto& key : keys)
        if (vutra::crypto::verifyEd25519(key, bytes, *sig)) return key;
    faults.push_back(signaturePath + (keys.size() == 1 ? ": the signature does not verify with the key"
                                                       : ": the signature verifies with none of the keys"));
    return std::nullopt;
}

// The files as they are, against the files as signed: a fault for each difference.
void compareWithFolder(const vutra::manifest::Manifest& m, const std::string& folder,
                       std::vector<std::string>& faults) {
    const auto release = vutra::seal::readReleaseFolder(folder, {});
    faults.insert(faults.end(), release.faults.begin(), release.faults.end());
    for (const auto& path : release.privateKeys)
        faults.push_back(path + ": holds a private key: it would be published with the update files");
    for (const auto& [path, listed] : m.files) {
        const std::string shown = vutra::seal::joined(folder, path);
        const auto found = release.files.find(path);
        if (found == release.files.end()) {
            // Unless a fault of the walk has named it already.
            const std::string named = shown + ": ";
            if (std::none_of(release.faults.begin(), release.faults.end(),
                             [&](const std::string& f) { return f.compare(0, named.size(), named) == 0; }))
                faults.push_back(shown + ": listed but missing");
        } else if (found->second.size != listed.size) {
            faults.push_back(shown + ": " + std::to_string(found->second.size) + " bytes, listed with " +
                             std::to_string(listed.size));
        } else if (found->second.sha256 != listed.sha256) {
            faults.push_back(shown + ": its SHA-256 is not the listed one");
        }
    }
    for (const auto& [path, file] : release.files)
        if (!m.files.count(path)) faults.push_back(vutra::seal::joined(folder, path) + ": not listed");
}

// verify FOLDER --pub ed25519:... [--pub ...]
int verifyCommand(const std::vector<std::string>& words) {
    Arguments args;
    if (const std::string wrong = parseArguments(words, {"--pub"}, {"--pub"}, args); !wrong.empty())
        return usage(wrong.c_str());
    if (args.operands.size() != 1)
        return usage(args.operands.empty() ? "verify expects FOLDER" : "verify expects only one FOLDER");
    if (!args.options.count("--pub")) return usage("verify expects --pub ed25519:KEY");
    std::vector<vutra::crypto::Ed25519Key> keys;
    for (const std::string& text : args.options["--pub"]) {
        const auto key = vutra::crypto::parsePublicKey(text);
        if (!key) return usage(("--pub \"" + text + "\" " + key.error()).c_str());
        keys.push_back(*key);
    }
    const std::string& folder = args.operands[0];
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return fails(2, folder + ": " + vutra::errnoText(errno));
    if (!S_ISDIR(st.st_mode)) return fails(2, folder + ": not a folder");

    std::vector<std::string> faults;
    const std::string manifestPath = vutra::seal::joined(folder, vutra::manifest::kManifestName);
    const std::string signaturePath = vutra::seal::joined(folder, vutra::manifest::kSignatureName);
    const auto bytes = readLimited(manifestPath, vutra::manifest::kMaxManifestBytes, "16 MiB");
    const auto sigFile = readLimited(signaturePath, vutra::manifest::kMaxSignatureBytes, "1 KiB");
    if (!bytes) faults.push_back(manifestPath + ": " + bytes.error());
    if (!sigFile) faults.push_back(signaturePath + ": " + sigFile.error());
    std::optional<vutra::crypto::Ed25519Key> signer;
    if (bytes && sigFile) signer = signerOf(*bytes, *sigFile, keys, signaturePath, faults);
    std::optional<vutra::manifest::Manifest> m;
    if (bytes) {
        auto parsed = vutra::manifest::parseManifest(*bytes);
        if (parsed) {
            m = std::move(*parsed);
        } else {
            faults.push_back(manifestPath + ": " + parsed.error());
        }
    }
    const auto now = static_cast<int64_t>(std::time(nullptr));
    if (m && m->expires <= now)
        faults.push_back(manifestPath + ": expired at " + vutra::manifest::utcText(m->expires) + " (now " +
                         vutra::manifest::utcText(now) + ")");
    if (m) compareWithFolder(*m, folder, faults);
    if (!faults.empty()) {
        for (const auto& fault : faults) std::cerr << "vutra-seal: " << fault << "\n";
        return 1;
    }
    std::cout << folder << ": " << countText(m->files.size()) << " as signed, version " << m->version
              << ", expires " << vutra::manifest::utcText(m->expires) << ", key "
              << vutra::crypto::publicKeyText(*signer) << "\n";
    std::cout.flush();
    return std::cout ? 0 : 1;
}

bool isOption(const char* word, const char* longName, const char* shortName) {
    return std::strcmp(word, longName) == 0 || std::strcmp(word, shortName) == 0;
}

int run(int argc, char** argv) {
    if (argc >= 2 && (isOption(argv[1], "--help", "-h") || isOption(argv[1], "--version", "-V"))) {
        if (argc > 2) return usage((std::string(argv[1]) + " is given alone").c_str());
        std::fputs(isOption(argv[1], "--help", "-h") ? kUsage : "vutra-seal " VUTRA_VERSION_TEXT "\n",
                   stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (argc < 2) return usage("expects a subcommand (keygen, sign, verify or seal) or HOST and USER");
    const std::string first = argv[1];
    const std::vector<std::string> rest(argv + 2, argv + argc);
    if (first == "keygen") return keygenCommand(rest);
    if (first == "sign") return signCommand(rest);
    if (first == "verify") return verifyCommand(rest);
    // seal HOST USER, or the old form HOST USER for any host that is not a subcommand's name.
    const bool named = first == "seal";
    const size_t words = named ? rest.size() : rest.size() + 1;
    if (words != 2) return usage(words < 2 ? "expects HOST and USER" : "expects only HOST and USER");
    if (named) return sealCommand(rest[0], rest[1]);
    return sealCommand(first, rest[0]);
}

}  // namespace

// What the library throws (memory, a file system error) ends the tool with one line, not an abort.
int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "vutra-seal: " << e.what() << "\n";
    } catch (...) {
        std::cerr << "vutra-seal: an unexpected failure\n";
    }
    return 1;
}
