#include "SignedCases.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <random>
#include <sstream>
#include <stdexcept>

#include "platform/crypto/Ed25519.h"
#include "platform/crypto/Sha256.h"
#include "platform/xml/Manifest.h"

namespace vutra::test {
namespace {

// The files of a scene are made from these, so that a row can name their digests beforehand.
std::string randomBytes(size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(size, '\0');
    for (char& c : s) c = static_cast<char>(gen());
    return s;
}

std::string sha256Hex(const std::string& data) {
    crypto::Sha256 sha;
    sha.update(data.data(), data.size());
    return sha.hexDigest();
}

std::string entryLine(const std::string& err, const std::string& path) {
    const std::string head = "vutra: not downloaded: \"Entry " + path + "\" (" + path + "): ";
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(head, 0) == 0) return line;
    }
    return {};
}

constexpr const char* kSignatureRefused =
    "the update manifest's signature is not by any key of update_keys (keys tried: ed25519:";
constexpr const char* kFloorAgain = "; removing it starts the version floor again";

// A state file that the job may not trust, and the words that say why.
SignedCase untrustedState(const char* name, std::function<void(SignedScene&)> arrange,
                          const std::string& why) {
    return {name, std::move(arrange), {"core.so", "notes.txt"}, {}, "\" " + why + kFloorAgain, 0, 0};
}

void writeState(const SignedScene& s, const std::string& text, mode_t mode) {
    writeFile(s.statePath, text);
    ::chmod(s.statePath.c_str(), mode);
}

}  // namespace

SigningKey newSigningKey() {
    const auto pem = crypto::newPrivateKeyPem();
    if (!pem) throw std::runtime_error(pem.error());
    const auto pub = crypto::publicKeyOfPem(*pem);
    if (!pub) throw std::runtime_error(pub.error());
    return {*pem, crypto::publicKeyText(*pub)};
}

SignedScene::SignedScene(std::string folderPath, std::string state, std::string jobName,
                         std::string folderAddress)
    : folder(std::move(folderPath)),
      statePath(std::move(state)),
      job(std::move(jobName)),
      address(std::move(folderAddress)),
      key(newSigningKey()),
      other(newSigningKey()),
      keys(key.pub),
      expires(std::time(nullptr) + 86400) {
    writeFile(folder + "core.so", randomBytes(200000, 1));
    writeFile(folder + "notes.txt", "notes v2");
    writeFile(folder + "help.txt", "help v2!");                // the size of notes.txt
    writeFile(folder + "unsized.bin", randomBytes(65536, 2));  // the server announces no size
    writeFile(folder + "extra.txt", "not in the manifest");
    listed = {"core.so", "notes.txt", "help.txt", "unsized.bin"};
    sign(key);
}

void SignedScene::sign(const SigningKey& by) const {
    manifest::Manifest m;
    m.version = version;
    m.expires = expires;
    for (const auto& path : listed) {
        const std::string data = readFile(folder + path);
        m.files[path] = {data.size(), sha256Hex(data)};
    }
    signText(manifest::manifestText(m), by);
}

void SignedScene::signText(const std::string& text, const SigningKey& by) const {
    const auto sig = crypto::signEd25519(by.pem, text);
    if (!sig) throw std::runtime_error(sig.error());
    writeFile(folder + manifest::kManifestName, text);
    writeFile(folder + manifest::kSignatureName, crypto::signatureText(*sig));
}

void PrintTo(const SignedCase& c, std::ostream* os) {
    *os << c.name;
}

std::string signedEntry(const SignedCase& c, const std::string& path, const std::string& pathAttributes) {
    const auto sha = c.entrySha256.find(path);
    return "<file title=\"Entry " + path + "\" " + pathAttributes +
           (sha == c.entrySha256.end() ? "" : " sha256=\"" + sha->second + "\"") + "/>";
}

std::vector<SignedCase> signedCases() {
    const std::vector<std::string> two = {"core.so", "notes.txt"};
    // An entry's own digest agrees with the listed one in any letter case.
    std::string coreSha = sha256Hex(randomBytes(200000, 1));
    for (char& ch : coreSha) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return {
        {"GoodPathWithTwoKeysOneWrong",
         [](SignedScene& s) { s.keys = s.other.pub + ", " + s.key.pub; },
         {"core.so", "notes.txt", "unsized.bin"},
         {},
         "",
         3,
         1,
         {},
         {{"core.so", coreSha}}},
        {"EntrysOwnDigestDisagrees",
         [](SignedScene&) {},
         two,
         {{"notes.txt", "Refused to download: the entry's sha256 differs from the update manifest's"}},
         "",
         3,
         1,
         {"notes.txt"},
         {{"notes.txt", sha256Hex("notes v1")}}},
        {"FileChangedAfterSigning",
         [](SignedScene& s) { writeFile(s.folder + "notes.txt", "NOTES v2"); },
         two,
         {{"notes.txt", "the SHA-256 of the data ("}},
         ""},
        {"FileSwappedForAnotherListedFile",
         [](SignedScene& s) { writeFile(s.folder + "notes.txt", readFile(s.folder + "help.txt")); },
         two,
         {{"notes.txt", ") does not match the signed manifest's ("}},
         ""},
        {"ManifestChangedAfterSigning",
         [](SignedScene& s) {
             std::string text = readFile(s.folder + manifest::kManifestName);
             const auto at = text.find("version=\"3\"");
             ASSERT_NE(at, std::string::npos) << text;
             text.replace(at, 11, "version=\"9\"");
             writeFile(s.folder + manifest::kManifestName, text);
         },
         two,
         {},
         kSignatureRefused,
         0,
         2},
        {"SignatureByAnotherKey", [](SignedScene& s) { s.sign(s.other); }, two, {}, kSignatureRefused, 0, 2},
        {"MissingSignature",
         [](SignedScene& s) { ::unlink((s.folder + manifest::kSignatureName).c_str()); },
         two,
         {},
         "the update manifest's signature file could not be fetched: ",
         0},
        {"ExpiredManifest",
         [](SignedScene& s) {
             s.expires = std::time(nullptr) - 60;
             s.sign(s.key);
         },
         two,
         {},
         "the update manifest expired at ",
         0},
        {"OlderVersionAfterANewerOne",
         [](SignedScene& s) {
             writeState(s, manifest::stateText({{s.job, 4}, {"other", 9}}), 0600);
         },
         two,
         {},
         "the update manifest's version 3 is older than version 4, accepted here before",
         4},
        // The earlier form, one element per folder: the job's floor is the highest of its own.
        {"OlderVersionAfterANewerOneInTheEarlierForm",
         [](SignedScene& s) {
             writeState(s,
                        "<manifest_state><manifest address=\"" + s.address +
                            "\" version=\"2\"/><manifest address=\"" + s.job +
                            ":elsewhere/\" version=\"4\"/><manifest address=\"nojob:x\" version=\"9\"/>"
                            "</manifest_state>",
                        0600);
         },
         two,
         {},
         "the update manifest's version 3 is older than version 4, accepted here before",
         4},
        untrustedState(
            "StateFileOfAnotherOwner",
            [](SignedScene& s) {
                writeState(s, manifest::stateText({{s.job, 2}}), 0600);
                ASSERT_EQ(::chown(s.statePath.c_str(), 4242, 4242), 0) << "needs to run as root";
            },
            "is owned by uid 4242"),
        untrustedState(
            "StateFileWritableByAll",
            [](SignedScene& s) {
                writeState(s, manifest::stateText({{s.job, 2}}), 0666);
            },
            "is writable by group or others"),
        untrustedState(
            "StateFileASymlink",
            [](SignedScene& s) {
                writeState(s, manifest::stateText({{s.job, 2}}), 0600);
                ::rename(s.statePath.c_str(), (s.statePath + ".real").c_str());
                ASSERT_EQ(::symlink((s.statePath + ".real").c_str(), s.statePath.c_str()), 0);
            },
            "is a symbolic link"),
        untrustedState(
            "StateFileAFifo", [](SignedScene& s) { ASSERT_EQ(::mkfifo(s.statePath.c_str(), 0600), 0); },
            "is not a regular file"),
        untrustedState(
            "StateFileTorn",
            [](SignedScene& s) {
                const std::string text = manifest::stateText({{s.job, 2}});
                writeState(s, text.substr(0, text.size() - 5), 0600);
            },
            "does not read back"),
        untrustedState(
            "StateFileWithAVersionThatIsNoNumber",
            [](SignedScene& s) {
                writeState(s, "<manifest-state><job name=\"ftp\" version=\"x\"/></manifest-state>", 0600);
            },
            "does not read back"),
        // A later form of the manifest: what this client does not know it passes over.
        {"UnknownAttributesAndChildElementsOfAFile",
         [](SignedScene& s) {
             std::string text = readFile(s.folder + manifest::kManifestName);
             const std::string notes = "<file path=\"notes.txt\"";
             const auto at = text.find(notes);
             ASSERT_NE(at, std::string::npos) << text;
             const auto end = text.find("/>", at);
             text.replace(end, 2, " delta=\"notes.delta\"><patch from=\"2\" sha256=\"00\"/></file>");
             s.signText(text, s.key);
         },
         two,
         {},
         ""},
        {"AnnouncedSizeIsNotTheListedOne",
         [](SignedScene& s) { writeFile(s.folder + "notes.txt", "notes v2 and more"); },
         two,
         {{"notes.txt", "announced 17 bytes, not the listed 8"}},
         ""},
        {"MoreThanTheListedSize",
         [](SignedScene& s) {
             writeFile(s.folder + "unsized.bin",
                       readFile(s.folder + "unsized.bin") + std::string(8 << 20, 'x'));
         },
         {"unsized.bin", "notes.txt"},
         {{"unsized.bin", "the server sent more than the listed 65536 bytes"}},
         ""},
        {"EntryNotListed",
         [](SignedScene&) {},
         {"extra.txt", "core.so"},
         {{"extra.txt", "Refused to download: \"extra.txt\" is not listed in the update manifest"}},
         "",
         3,
         1,
         {"extra.txt"}},
        {"AFileAlreadyThereWithTheListedDigestIsNotFetched",
         [](SignedScene& s) {
             const std::string dd = s.statePath.substr(0, s.statePath.rfind('/') + 1);
             writeFile(dd + "updates/notes.txt", readFile(s.folder + "notes.txt"));
         },
         two,
         {},
         "",
         3,
         1,
         {"notes.txt"}},
        {"ManifestOf17MiB",
         [](SignedScene& s) { writeFile(s.folder + manifest::kManifestName, std::string(17 << 20, ' ')); },
         two,
         {},
         "the update manifest could not be fetched: ",
         0},
    };
}

void checkSignedRun(const SignedCase& c, const SignedScene& scene, const RunResult& r, const std::string& dd,
                    const std::function<int(const std::string&)>& timesAsked) {
    const bool allKept = c.refusal.empty() && c.failing.empty();
    EXPECT_EQ(r.status, allKept ? 0 : 5) << r.err;
    const std::string results = readFile(dd + "vars_downloaded.xml");
    std::vector<std::string> kept;
    size_t downloaded = 0;
    for (const auto& path : c.entries) {
        SCOPED_TRACE(path);
        const bool fails = !c.refusal.empty() || c.failing.count(path) > 0;
        const size_t entry = results.find("name=\"" + path + "\"");
        const size_t mark = results.find("downloaded=\"", entry);
        EXPECT_EQ(entry == std::string::npos || mark == std::string::npos ? "" : results.substr(mark, 13),
                  fails ? "downloaded=\"0" : "downloaded=\"1")
            << results;
        if (!fails) {
            kept.push_back(path);
            ++downloaded;
            EXPECT_EQ(readFile(dd + "updates/" + path), readFile(scene.folder + path));
            continue;
        }
        // A refused manifest is said once, on its own line; only an entry's own fault has a line.
        const std::string line = entryLine(r.err, path);
        if (c.refusal.empty()) {
            EXPECT_NE(line.find(c.failing.at(path)), std::string::npos) << r.err;
        } else {
            EXPECT_EQ(line, "") << r.err;
        }
    }
    // Nothing under a refused entry's name, and no part beside it.
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(listFolder(dd + "updates"), kept);
    if (allKept) {
        EXPECT_EQ(r.err, "vutra: downloaded " + std::to_string(downloaded) + " of " +
                             std::to_string(c.entries.size()) + " entries into " + dd + "updates/\n");
    } else {
        const std::string last = "vutra: exit status 5: " + std::to_string(downloaded) + " of " +
                                 std::to_string(c.entries.size()) + " entries downloaded\n";
        EXPECT_EQ(r.err.substr(r.err.size() - std::min(r.err.size(), last.size())), last) << r.err;
    }
    // One line for a refused manifest, before the entries' own.
    const std::string refusalHead = "vutra: no file is downloaded: ";
    const size_t refusalAt = r.err.find(refusalHead);
    if (c.refusal.empty()) {
        EXPECT_EQ(refusalAt, std::string::npos) << r.err;
    } else {
        ASSERT_NE(refusalAt, std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(refusalHead, refusalAt + 1), std::string::npos) << r.err;
        const std::string line = r.err.substr(refusalAt, r.err.find('\n', refusalAt) - refusalAt);
        EXPECT_NE(line.find(c.refusal), std::string::npos) << line;
        // The last entry's failure, which its error file describes, carries the same reason.
        const std::string failureFile = dd + "err_" + scene.job + "_getfile.xml";
        std::string reason;  // as the XML file writes it
        for (const char ch : line.substr(refusalHead.size()))
            reason += ch == '"' ? std::string("&quot;") : std::string(1, ch);
        if (exists(failureFile)) {
            EXPECT_NE(readFile(failureFile).find("Refused to download: " + reason), std::string::npos)
                << readFile(failureFile);
        }
    }
    // The version is kept only once a manifest is accepted, in the current form, only for the
    // owner; a state file that is not trusted is left as it is.
    const manifest::StateRead state = manifest::readStateFile(scene.statePath);
    if (state.untrusted.empty()) {
        const auto floor = state.floors.find(scene.job);
        EXPECT_EQ(floor == state.floors.end() ? 0 : floor->second, c.stateAfter);
        struct stat st {};
        if (::stat(scene.statePath.c_str(), &st) == 0) {
            EXPECT_EQ(st.st_mode & 0777, 0600u);
        }
    } else {
        EXPECT_EQ(c.stateAfter, 0u);
        EXPECT_NE(c.refusal.find(state.untrusted), std::string::npos) << state.untrusted;
    }
    EXPECT_EQ(timesAsked(manifest::kManifestName), c.manifestFetches);
    std::vector<std::string> neverAsked = c.neverAsked;
    if (!c.refusal.empty()) neverAsked = c.entries;
    for (const auto& path : neverAsked) EXPECT_EQ(timesAsked(path), 0) << path;
}

}  // namespace vutra::test
