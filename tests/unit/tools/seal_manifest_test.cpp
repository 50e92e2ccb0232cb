// vutra-seal keygen, sign and verify: the maker's key, the signed manifest of a release folder,
// and the checks a maker runs before publishing.

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "platform/crypto/Ed25519.h"
#include "platform/crypto/Sha256.h"
#include "platform/xml/Manifest.h"

namespace {

using vutra::test::readFile;
using vutra::test::RunResult;
using vutra::test::writeFile;

RunResult seal(const std::vector<std::string>& args) {
    std::vector<std::string> argv{VUTRA_SEAL_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return vutra::test::run(argv);
}

std::string sha256(const std::string& data) {
    vutra::crypto::Sha256 h;
    h.update(data.data(), data.size());
    return h.hexDigest();
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        out.push_back(text.substr(at, end - at));
    return out;
}

// A key made by the tool, and its public key line.
struct Key {
    std::string file, pub;
};

Key keygen(const std::string& file) {
    const auto r = seal({"keygen", file});
    EXPECT_EQ(r.status, 0) << r.err;
    return {file, r.out.substr(0, r.out.find('\n'))};
}

// A release folder: two files, one in a subfolder, and a symlink that stays inside.
std::string release(const std::string& parent) {
    const std::string folder = parent + "release";
    ::mkdir(folder.c_str(), 0755);
    ::mkdir((folder + "/core").c_str(), 0755);
    writeFile(folder + "/core/libcore.so", "core library");
    writeFile(folder + "/help.zip", "help files");
    EXPECT_EQ(::symlink("core/libcore.so", (folder + "/current.so").c_str()), 0);
    return folder;
}

TEST(VutraSealKeygen, WritesAPrivateKeyOnceWithMode0600AndPrintsItsPublicKey) {
    vutra::test::TempDir dir;
    const std::string file = dir.path() + "maker.pem";
    const auto r = seal({"keygen", file});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const auto out = lines(r.out);
    ASSERT_EQ(out.size(), 2u) << r.out;
    const auto printed = vutra::crypto::parsePublicKey(out[0]);
    ASSERT_TRUE(printed) << printed.error();
    // The short fingerprint, to compare with what a release's verify or vutra's refusal shows.
    EXPECT_EQ(out[1], "fingerprint " + out[0].substr(0, 16) + "\u2026");
    EXPECT_EQ(out[1], "fingerprint " + vutra::crypto::keyFingerprint(*printed));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    const std::string pem = readFile(file);
    const auto own = vutra::crypto::publicKeyOfPem(pem);
    ASSERT_TRUE(own) << own.error();
    EXPECT_EQ(*own, *printed);
    EXPECT_EQ(vutra::test::listFolder(dir.path()), std::vector<std::string>{"maker.pem"});  // no stray file

    // Never over a name that exists, not even through a symlink to nothing.
    ASSERT_EQ(::symlink((dir.path() + "elsewhere.pem").c_str(), (dir.path() + "link.pem").c_str()), 0);
    for (const std::string& taken : {file, dir.path() + "link.pem"}) {
        const auto again = seal({"keygen", taken});
        EXPECT_EQ(again.status, 2) << taken;
        EXPECT_EQ(again.out, "");
        EXPECT_EQ(again.err, "vutra-seal: " + taken + " already exists: a key is never replaced\n");
    }
    EXPECT_EQ(readFile(file), pem);
    EXPECT_FALSE(vutra::test::exists(dir.path() + "elsewhere.pem"));

    // The guide's first command, where the key's folder is not made yet: made for the owner alone.
    const std::string nested = dir.path() + "keys/2026/maker.pem";
    ASSERT_EQ(seal({"keygen", nested}).status, 0);
    for (const std::string& folder : {dir.path() + "keys", dir.path() + "keys/2026"}) {
        ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
        EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
    }
    EXPECT_TRUE(vutra::crypto::publicKeyOfPem(readFile(nested)));
}

// A shell command line that runs vutra-seal with `input` on its standard input.
RunResult sealWithInput(const std::string& args, const std::string& input) {
    return vutra::test::run({"/bin/sh", "-c", "printf '%s' '" + input + "' | " VUTRA_SEAL_BIN " " + args});
}

// With --passphrase the key is enciphered, and sign opens it only with that pass phrase.
TEST(VutraSealKeygen, AKeyWithAPassPhraseSignsOnlyWithIt) {
    vutra::test::TempDir dir;
    const std::string key = dir.path() + "maker.pem";
    const auto made = sealWithInput("keygen '" + key + "' --passphrase", "Long phrase 1\n");
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string pem = readFile(key);
    EXPECT_NE(pem.find("ENCRYPTED PRIVATE KEY"), std::string::npos) << pem;
    EXPECT_FALSE(vutra::crypto::publicKeyOfPem(pem));
    EXPECT_EQ(*vutra::crypto::publicKeyOfPem(pem, "Long phrase 1"),
              *vutra::crypto::parsePublicKey(made.out.substr(0, 52)));
    EXPECT_EQ(sealWithInput("keygen '" + dir.path() + "empty.pem' --passphrase", "\n").err,
              "vutra-seal: the pass phrase is empty\n");
    EXPECT_FALSE(vutra::test::exists(dir.path() + "empty.pem"));

    const std::string folder = release(dir.path());
    const std::string sign = "sign '" + folder + "' --key '" + key + "' --manifest-version 1";
    const std::pair<const char*, std::string> refusals[] = {
        {"Long phrase 2\n",
         "vutra-seal: " + key + ": the key file is not a PEM private key, or its pass phrase is wrong\n"},
        {"", "vutra-seal: no pass phrase on standard input\n"},
    };
    for (const auto& [input, err] : refusals) {
        const auto r = sealWithInput(sign, input);
        EXPECT_EQ(r.status, 2) << input;
        EXPECT_EQ(r.err, err);
        EXPECT_FALSE(vutra::test::exists(folder + "/vutra-manifest.xml"));
    }
    const auto r = sealWithInput(sign, "Long phrase 1\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(seal({"verify", folder, "--pub", made.out.substr(0, 52)}).status, 0);
}

TEST(VutraSealSign, WritesAManifestOfEveryFileThatVerifies) {
    vutra::test::TempDir dir;
    const Key key = keygen(dir.path() + "maker.pem");
    const std::string folder = release(dir.path());
    // The pair of a folder inside, signed for the other job, is that folder's own.
    writeFile(folder + "/core/vutra-manifest.xml", "<manifest/>");
    writeFile(folder + "/core/vutra-manifest.xml.sig", "ed25519:");
    const auto r =
        seal({"sign", folder, "--key", key.file, "--manifest-version", "7", "--expires-days", "30"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("signed 3 files in " + folder + ": version 7, expires ", 0), 0u) << r.out;

    const std::string bytes = readFile(folder + "/vutra-manifest.xml");
    const auto sig = vutra::crypto::parseSignature(readFile(folder + "/vutra-manifest.xml.sig"));
    ASSERT_TRUE(sig) << sig.error();
    EXPECT_TRUE(vutra::crypto::verifyEd25519(*vutra::crypto::parsePublicKey(key.pub), bytes, *sig));
    const auto m = vutra::manifest::parseManifest(bytes);
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->version, 7u);
    const int64_t days = (m->expires - static_cast<int64_t>(std::time(nullptr)) + 60) / 86400;
    EXPECT_EQ(days, 30);
    const std::map<std::string, vutra::manifest::Listed> expected = {
        {"core/libcore.so", {12, sha256("core library")}},
        {"current.so", {12, sha256("core library")}},
        {"help.zip", {10, sha256("help files")}},
    };
    EXPECT_EQ(m->files, expected);

    const auto v = seal({"verify", folder, "--pub", key.pub});
    EXPECT_EQ(v.status, 0) << v.err;
    EXPECT_EQ(v.out.rfind(folder + ": 3 files as signed, version 7, expires ", 0), 0u) << v.out;
}

// Each fault of a signed folder, found by verify in one line; the status says it failed.
// A run of vutra-seal for each fault.
TEST(VutraSealVerify, NamesEachFaultOnItsOwnLine) {
    struct Case {
        const char* what;
        void (*spoil)(const std::string& folder, const std::string& parent);
        std::string line;  // after "vutra-seal: <folder>/"
    };
    const Case cases[] = {
        {"a file changed after signing, same size",
         [](const std::string& f, const std::string&) { writeFile(f + "/help.zip", "HELP files"); },
         "help.zip: its SHA-256 is not the listed one"},
        {"a file grown",
         [](const std::string& f, const std::string&) { writeFile(f + "/help.zip", "help files!"); },
         "help.zip: 11 bytes, listed with 10"},
        {"a file added",
         [](const std::string& f, const std::string&) { writeFile(f + "/core/extra.so", "x"); },
         "core/extra.so: not listed"},
        {"a file removed",
         [](const std::string& f, const std::string&) { ::unlink((f + "/help.zip").c_str()); },
         "help.zip: listed but missing"},
        {"a manifest changed after signing",
         [](const std::string& f, const std::string&) {
             std::string m = readFile(f + "/vutra-manifest.xml");
             m.replace(m.find("version=\"1\""), 11, "version=\"9\"");
             writeFile(f + "/vutra-manifest.xml", m);
         },
         "vutra-manifest.xml.sig: the signature does not verify with the key"},
        {"a missing signature",
         [](const std::string& f, const std::string&) { ::unlink((f + "/vutra-manifest.xml.sig").c_str()); },
         "vutra-manifest.xml.sig: missing"},
        {"an expired manifest, well signed",
         [](const std::string& f, const std::string& parent) {
             auto m = *vutra::manifest::parseManifest(readFile(f + "/vutra-manifest.xml"));
             m.expires = 1700000000;
             const std::string text = vutra::manifest::manifestText(m);
             writeFile(f + "/vutra-manifest.xml", text);
             writeFile(f + "/vutra-manifest.xml.sig",
                       vutra::crypto::signatureText(
                           *vutra::crypto::signEd25519(readFile(parent + "maker.pem"), text)));
         },
         "vutra-manifest.xml: expired at 2023-11-14T22:13:20Z (now "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        vutra::test::TempDir dir;
        const Key key = keygen(dir.path() + "maker.pem");
        const std::string folder = release(dir.path());
        ASSERT_EQ(seal({"sign", folder, "--key", key.file, "--manifest-version", "1"}).status, 0);
        c.spoil(folder, dir.path());
        const auto r = seal({"verify", folder, "--pub", key.pub});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        const auto got = lines(r.err);
        ASSERT_EQ(got.size(), 1u) << r.err;
        EXPECT_EQ(got[0].rfind("vutra-seal: " + folder + "/" + c.line, 0), 0u) << r.err;
    }
}

TEST(VutraSealVerify, AcceptsAnyOfTheKeysGiven) {
    vutra::test::TempDir dir;
    const Key oldKey = keygen(dir.path() + "old.pem"), newKey = keygen(dir.path() + "new.pem");
    const std::string folder = release(dir.path());
    ASSERT_EQ(seal({"sign", folder, "--key", newKey.file, "--manifest-version", "2"}).status, 0);
    EXPECT_EQ(seal({"verify", folder, "--pub", oldKey.pub, "--pub", newKey.pub}).status, 0);
    const auto r = seal({"verify", folder, "--pub", oldKey.pub});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vutra-seal: " + folder +
                         "/vutra-manifest.xml.sig: the signature does not verify with the key\n");
}

// What sign refuses: all of it before anything is written.
// A run of vutra-seal for each folder.
TEST(VutraSealSign, RefusesAFolderItCannotPublishSafely) {
    struct Case {
        const char* what;
        // Prepares the folder; returns the key file to sign with.
        std::string (*prepare)(const std::string& folder, const std::string& key);
        std::string err;  // what standard error begins with, after "vutra-seal: " and the folder
    };
    const Case cases[] = {
        {"a symlink leading out",
         [](const std::string& f, const std::string& key) {
             EXPECT_EQ(::symlink("../../maker.pem", (f + "/core/escape").c_str()), 0);
             return key;
         },
         "/core/escape: a symlink that leads out of the folder (to "},
        {"the key inside the folder",
         [](const std::string& f, const std::string& key) {
             const std::string inside = f + "/core/maker.pem";
             writeFile(inside, readFile(key));
             return inside;
         },
         ": the key file "},
        {"the key hard-linked into the folder",
         [](const std::string& f, const std::string& key) {
             EXPECT_EQ(::link(key.c_str(), (f + "/keys.txt").c_str()), 0);
             return key;
         },
         "/keys.txt: the signing key: it would be published with the update files"},
        {"a name no manifest may list",
         [](const std::string& f, const std::string& key) {
             writeFile(f + "/a\\b", "x");
             return key;
         },
         "/a\\b: a path a manifest cannot list"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        vutra::test::TempDir dir;
        const Key key = keygen(dir.path() + "maker.pem");
        const std::string folder = release(dir.path());
        const std::string keyFile = c.prepare(folder, key.file);
        const auto r = seal({"sign", folder, "--key", keyFile, "--manifest-version", "1"});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        const std::string begins = c.err[0] == ':' ? "vutra-seal" + c.err : "vutra-seal: " + folder + c.err;
        EXPECT_EQ(r.err.rfind(begins, 0), 0u) << r.err;
        EXPECT_FALSE(vutra::test::exists(folder + "/vutra-manifest.xml"));
        EXPECT_FALSE(vutra::test::exists(folder + "/vutra-manifest.xml.sig"));
    }

    // A version lower than the one published: every client that has that one would refuse it.
    vutra::test::TempDir dir;
    const Key key = keygen(dir.path() + "maker.pem");
    const std::string folder = release(dir.path());
    ASSERT_EQ(seal({"sign", folder, "--key", key.file, "--manifest-version", "5"}).status, 0);
    const std::string published = readFile(folder + "/vutra-manifest.xml");
    const auto lower = seal({"sign", folder, "--key", key.file, "--manifest-version", "4"});
    EXPECT_EQ(lower.status, 2);
    EXPECT_EQ(lower.err,
              "vutra-seal: " + folder +
                  "/vutra-manifest.xml has version 5: version 4 would be refused by every client that "
                  "has it\n");
    EXPECT_EQ(readFile(folder + "/vutra-manifest.xml"), published);
    EXPECT_EQ(seal({"sign", folder, "--key", key.file, "--manifest-version", "5"}).status, 0);  // re-signed
}

// Private keys of other kinds, written by the library as other tools write them.
std::string pemOf(EVP_PKEY* key, bool traditional) {
    BIO* bio = BIO_new(BIO_s_mem());
    if (traditional) {
        PEM_write_bio_PrivateKey_traditional(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    } else {
        PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    }
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<size_t>(size));
    BIO_free(bio);
    return text;
}

std::string derOf(EVP_PKEY* key, bool pkcs8) {
    BIO* bio = BIO_new(BIO_s_mem());
    if (pkcs8) {
        i2d_PKCS8PrivateKey_bio(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    } else {
        i2d_PrivateKey_bio(bio, key);
    }
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    std::string bytes(data, static_cast<size_t>(size));
    BIO_free(bio);
    return bytes;
}

struct OtherKeys {
    std::string rsaPem, ecDer, rsaDer, publicPem;
    OtherKeys() {
        EVP_PKEY* rsa = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
        EVP_PKEY* ec = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
        rsaPem = pemOf(rsa, true);
        rsaDer = derOf(rsa, false);
        ecDer = derOf(ec, true);
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_PUBKEY(bio, rsa);
        char* data = nullptr;
        const long size = BIO_get_mem_data(bio, &data);
        publicPem.assign(data, static_cast<size_t>(size));
        BIO_free(bio);
        EVP_PKEY_free(rsa);
        EVP_PKEY_free(ec);
    }
};

// A key in the folder would be published with the release: sign refuses, writing nothing, and
// names the file; a file that only speaks of keys is signed. A run of vutra-seal for each file.
TEST(VutraSealSign, RefusesAFolderHoldingAPrivateKey) {
    const OtherKeys other;
    struct Case {
        const char* what;
        std::string name;
        std::string content;  // empty: a copy of the signing key
        bool refused;
    };
    const std::string ownPem = *vutra::crypto::newPrivateKeyPem();
    const std::string crlf = [&] {
        std::string t = "Release notes\r\n";
        for (const char c : ownPem) t += c == '\n' ? std::string("\r\n") : std::string(1, c);
        return t + "end of notes\r\n";
    }();
    const Case cases[] = {
        {"the next key of a rotation", "next.pem", ownPem, true},
        {"an enciphered key", "core/next.key", *vutra::crypto::newPrivateKeyPem("phrase"), true},
        {"an RSA key in the traditional form, with no final line feed", "id_rsa",
         other.rsaPem.substr(0, other.rsaPem.size() - 1), true},
        {"a key inside a text, with CRLF lines", "notes.txt", crlf, true},
        {"an EC key in PKCS#8 DER", "ec.der", other.ecDer, true},
        {"an RSA key in DER", "rsa.bin", other.rsaDer, true},
        {"a copy of the signing key", "copy.dat", "", true},
        {"a public key", "rsa.pub", other.publicPem, false},
        {"prose that mentions a private key", "README",
         "Never publish the key:\n-----BEGIN PRIVATE KEY-----\nis how its file begins, and\n"
         "-----END PRIVATE KEY-----\nhow it ends.\n",
         false},
        {"a DER sequence that is no key", "seq.bin", std::string("\x30\x03\x02\x01\x05", 5), false},
        {"a key's DER with a byte more", "more.der", other.ecDer + "x", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        vutra::test::TempDir dir;
        const Key key = keygen(dir.path() + "maker.pem");
        const std::string folder = release(dir.path());
        const std::string path = folder + "/" + c.name;
        writeFile(path, c.content.empty() ? readFile(key.file) : c.content);
        const auto r = seal({"sign", folder, "--key", key.file, "--manifest-version", "1"});
        if (!c.refused) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(seal({"verify", folder, "--pub", key.pub}).status, 0);
            continue;
        }
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "vutra-seal: " + path +
                             ": holds a private key; move it out of the folder or pass --allow " + path +
                             "\nvutra-seal: nothing was signed\n");
        EXPECT_FALSE(vutra::test::exists(folder + "/vutra-manifest.xml"));
        EXPECT_FALSE(vutra::test::exists(folder + "/vutra-manifest.xml.sig"));

        // Passed on purpose, it is signed like any file; verify still names it.
        const auto allowed =
            seal({"sign", folder, "--key", key.file, "--manifest-version", "1", "--allow", path});
        ASSERT_EQ(allowed.status, 0) << allowed.err;
        const auto m = vutra::manifest::parseManifest(readFile(folder + "/vutra-manifest.xml"));
        ASSERT_TRUE(m);
        EXPECT_EQ(m->files.count(c.name), 1u);
        const auto v = seal({"verify", folder, "--pub", key.pub});
        EXPECT_EQ(v.status, 1);
        EXPECT_EQ(v.err, "vutra-seal: " + path +
                             ": holds a private key: it would be published with the update files\n");
    }
}

// A key file that others may read is a key that may be out: sign refuses to use it.
TEST(VutraSealSign, UsesOnlyAKeyFileItsOwnerAloneMayRead) {
    vutra::test::TempDir dir;
    const Key key = keygen(dir.path() + "maker.pem");
    const std::string folder = release(dir.path());
    for (const mode_t mode : {0640u, 0644u, 0604u, 0600u, 0400u}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(::chmod(key.file.c_str(), mode), 0);
        const auto r = seal({"sign", folder, "--key", key.file, "--manifest-version", "1"});
        const bool readable = (mode & 044) != 0;
        EXPECT_EQ(r.status, readable ? 2 : 0) << r.err;
        EXPECT_EQ(r.err, readable ? "vutra-seal: " + key.file +
                                        ": group or others may read the private key; run chmod 600 " +
                                        key.file + " and consider the key seen\n"
                                  : "");
        EXPECT_EQ(vutra::test::exists(folder + "/vutra-manifest.xml"), !readable);
        ::unlink((folder + "/vutra-manifest.xml").c_str());
    }
}

// A file still being written would be listed with a size and digest no file has.
// Real time: a thread appends to a 32 MiB file every millisecond while sign hashes it (tens of
// milliseconds at the least), so at least one append falls inside the hashing.
TEST(VutraSealSign, RefusesAFileThatChangesWhileItIsRead) {
    vutra::test::TempDir dir;
    const Key key = keygen(dir.path() + "maker.pem");
    const std::string folder = release(dir.path());
    const std::string growing = folder + "/big.bin";
    writeFile(growing, std::string(32 << 20, 'b'));
    std::atomic<bool> stop{false};
    std::atomic<int> appended{0};
    std::thread writer([&] {
        std::ofstream out(growing, std::ios::binary | std::ios::app);
        while (!stop) {
            out << 'x' << std::flush;
            ++appended;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    while (appended == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto r = seal({"sign", folder, "--key", key.file, "--manifest-version", "1"});
    stop = true;
    writer.join();
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "vutra-seal: " + growing +
                         ": it changed while it was read; sign again once it is complete\n"
                         "vutra-seal: nothing was signed\n");
    EXPECT_FALSE(vutra::test::exists(folder + "/vutra-manifest.xml"));
    // Once it is still, it is signed.
    EXPECT_EQ(seal({"sign", folder, "--key", key.file, "--manifest-version", "1"}).status, 0);
}

// A torn manifest hides the version published: signing over it is asked for by name.
TEST(VutraSealSign, SignsOverAManifestThatDoesNotReadOnlyWhenAsked) {
    vutra::test::TempDir dir;
    const Key key = keygen(dir.path() + "maker.pem");
    const std::string folder = release(dir.path());
    ASSERT_EQ(seal({"sign", folder, "--key", key.file, "--manifest-version", "12"}).status, 0);
    const std::string manifest = folder + "/vutra-manifest.xml";
    const std::string torn = readFile(manifest).substr(0, 60);
    writeFile(manifest, torn);
    const auto r = seal({"sign", folder, "--key", key.file, "--manifest-version", "3"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "vutra-seal: " + manifest +
                         " does not read (it is not XML (at line 2)): the version it had is unknown; pass "
                         "--replace-unreadable to sign over it\n");
    EXPECT_EQ(readFile(manifest), torn);
    const auto replaced =
        seal({"sign", folder, "--key", key.file, "--manifest-version", "13", "--replace-unreadable"});
    EXPECT_EQ(replaced.status, 0) << replaced.err;
    EXPECT_EQ(seal({"verify", folder, "--pub", key.pub}).status, 0);
}

}  // namespace
