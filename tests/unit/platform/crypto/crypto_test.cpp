// The credentials cipher, DecipherContent, and the documents vutra-seal writes.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "platform/crypto/Cipher.h"
#include "platform/xml/XmlElement.h"

using vutra::crypto::decipherText;
using vutra::crypto::encipherText;

namespace {

const std::string kPhrase = "Qx7-pL2!mZ9w";  // 12 characters, as the job's pass phrase

std::string seal(const std::string& plain, const std::string& field = "host") {
    auto e = encipherText(field, plain, kPhrase);
    EXPECT_TRUE(e.has_value());
    return e.value_or("");
}

// A text in the document's layout made here with the library directly, for what the cipher
// itself refuses to make: another version byte (authenticated as `ad`) or a plain text with NUL.
std::string sealRaw(unsigned char version, const std::string& ad, const std::string& plain) {
    std::vector<unsigned char> out(1 + 16 + 12 + plain.size() + 16);
    out[0] = version;
    RAND_bytes(out.data() + 1, 28);
    unsigned char key[32];
    PKCS5_PBKDF2_HMAC(kPhrase.data(), static_cast<int>(kPhrase.size()), out.data() + 1, 16, 200000,
                      EVP_sha256(), 32, key);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    unsigned char* body = out.data() + 29;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, out.data() + 17);
    EVP_EncryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(ad.data()),
                      static_cast<int>(ad.size()));
    EVP_EncryptUpdate(ctx, body, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                      static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(ctx, body + len, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, body + plain.size());
    EVP_CIPHER_CTX_free(ctx);
    std::string b64(4 * ((out.size() + 2) / 3) + 1, '\0');
    b64.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), out.data(),
                                                   static_cast<int>(out.size()))));
    return b64;
}

// Replaces the base64 character at `pos` by another valid one, so that only the bytes change.
std::string flipAt(std::string text, size_t pos) {
    text[pos] = text[pos] == 'A' ? 'B' : 'A';
    return text;
}

// Each text costs two key derivations of 200,000 rounds, slow on purpose.
TEST(Cipher, RoundTripsTexts) {
    const std::string texts[] = {"ftp.example.com:2121", "", "p\xC3\xA4ssw\xC3\xB6rd \xE2\x82\xAC <&>\"'",
                                 std::string(10000, 'x')};
    for (const auto& plain : texts) {
        const auto sealed = seal(plain);
        // base64 of version, salt (16), nonce (12), ciphertext, tag (16)
        EXPECT_EQ(sealed.size(), 4 * ((1 + 16 + 12 + plain.size() + 16 + 2) / 3));
        EXPECT_EQ(decipherText("host", sealed, kPhrase), plain);
        // Blanks around the text, as an indented document may hold them, are not part of it.
        EXPECT_EQ(decipherText("host", "\n  " + sealed + " \n", kPhrase), plain);
    }
}

TEST(Cipher, UsesFreshSaltAndNonceEachTime) {
    const auto a = seal("same text");
    const auto b = seal("same text");
    EXPECT_NE(a, b);
    // Salt (bytes 1..16) and nonce (17..28) both differ: base64 characters 4..36 or so.
    EXPECT_NE(a.substr(0, 24), b.substr(0, 24));
    EXPECT_NE(a.substr(24, 14), b.substr(24, 14));
}

TEST(Cipher, TextsSealedTogetherShareTheSaltButNotTheNonce) {
    const auto sealed =
        vutra::crypto::encipherTexts({{"host", "host:21"}, {"userid", "user"}, {"pw", "same"}}, kPhrase);
    ASSERT_TRUE(sealed.has_value());
    ASSERT_EQ(sealed->size(), 3u);
    // Bytes 1..15 of the salt are base64 characters 1..20 (version and salt share the first).
    EXPECT_EQ((*sealed)[0].substr(1, 20), (*sealed)[2].substr(1, 20));
    EXPECT_NE((*sealed)[1].substr(24, 14), (*sealed)[2].substr(24, 14));
    EXPECT_EQ(decipherText("host", (*sealed)[0], kPhrase), "host:21");
    // The key kept from the last salt never serves another pass phrase.
    EXPECT_FALSE(decipherText("userid", (*sealed)[1], "Qx7-pL2!mZ9W").has_value());
    EXPECT_EQ(decipherText("userid", (*sealed)[1], kPhrase), "user");
    EXPECT_EQ(decipherText("pw", (*sealed)[2], kPhrase), "same");
}

TEST(Cipher, AKeyPreparedOnAnotherThreadServesTheTextsSealedWithIt) {
    const auto sealed = vutra::crypto::encipherTexts({{"host", "h:21"}, {"pw", "secret"}}, kPhrase);
    ASSERT_TRUE(sealed.has_value());
    // The deciphering may start while the key is still being derived: it waits, it never sees half
    // a key. A wrong phrase prepared in between never serves the right one, nor the other way.
    std::thread prepare([&] { vutra::crypto::prepareKey((*sealed)[0], kPhrase); });
    EXPECT_EQ(decipherText("pw", (*sealed)[1], kPhrase), "secret");
    prepare.join();
    vutra::crypto::prepareKey((*sealed)[0], "Qx7-pL2!mZ9W");
    EXPECT_EQ(decipherText("host", (*sealed)[0], kPhrase), "h:21");
    vutra::crypto::prepareKey("not enciphered", kPhrase);
    EXPECT_FALSE(decipherText("pw", (*sealed)[1], "Qx7-pL2!mZ9W").has_value());
}

TEST(Cipher, EmptyPassPhraseGivesNone) {
    EXPECT_FALSE(encipherText("host", "x", "").has_value());
    EXPECT_FALSE(decipherText("host", seal("x"), "").has_value());
    EXPECT_FALSE(encipherText("pw", std::string("pw\0tail", 7), kPhrase).has_value());
}

TEST(Cipher, RejectsWrongPhraseAlteredOrMalformedText) {
    const auto sealed = seal("ftpuser");  // 52 bytes: 72 base64 characters
    ASSERT_EQ(sealed.size(), 72u);
    struct Case {
        const char* what;
        std::string text;
        std::string phrase;
    };
    const Case cases[] = {
        {"wrong pass phrase", sealed, "Qx7-pL2!mZ9W"},
        {"pass phrase with a trailing blank", sealed, kPhrase + " "},
        {"version byte", flipAt(sealed, 0), kPhrase},
        {"salt", flipAt(sealed, 10), kPhrase},
        {"nonce", flipAt(sealed, 30), kPhrase},
        {"ciphertext", flipAt(sealed, 40), kPhrase},
        {"tag", flipAt(sealed, 60), kPhrase},
        {"cut short", sealed.substr(0, 68), kPhrase},
        {"only a header", sealed.substr(0, 40), kPhrase},
        {"extra block", sealed + "AAAA", kPhrase},
        {"not base64", "not base64 at all!", kPhrase},
        {"character outside base64", sealed.substr(0, 71) + "*", kPhrase},
        {"data after padding", "QQ==QUFB", kPhrase},
        {"empty", "", kPhrase},
    };
    for (const auto& c : cases) EXPECT_FALSE(decipherText("host", c.text, c.phrase).has_value()) << c.what;
}

// Each text costs a key derivation of 200,000 rounds, slow on purpose.
TEST(Cipher, RejectsTextsOfAnotherFieldOrVersionAndDecipheredNul) {
    // The layout itself is right: the same texts as version 2 of the right field decipher.
    ASSERT_EQ(decipherText("pw", sealRaw(2, std::string("\x02") + "pw", "secret"), kPhrase), "secret");
    struct Case {
        const char* what;
        std::string field, text;
    } const cases[] = {
        {"sealed for pw, read as host", "host", seal("secret", "pw")},
        {"sealed for host, read as userid", "userid", seal("ftp.example.com", "host")},
        {"the first version, bound to no field", "pw", sealRaw(1, "\x01", "secret")},
        {"a NUL inside", "pw", sealRaw(2, std::string("\x02") + "pw", std::string("pw\0tail", 7))},
    };
    for (const auto& c : cases) EXPECT_FALSE(decipherText(c.field, c.text, kPhrase).has_value()) << c.what;
}

TEST(DecipherContent, ReplacesTextOnlyWhenItDecipheredForItsTag) {
    const auto sealed = seal("ftp.example.com");
    auto doc = vutra::xml::XmlElement::create();
    // The host's text moved into <pw> as well: there it does not decipher.
    ASSERT_TRUE(doc->LoadFromText("<ftp><host>" + sealed + "</host><pw>" + sealed + "</pw></ftp>"));

    auto host = doc->ChildByTag("host");
    ASSERT_TRUE(host);
    EXPECT_EQ(host->DecipherContent(kPhrase), 1);
    EXPECT_EQ(host->GetContent(), "ftp.example.com");

    auto pw = doc->ChildByTag("pw");
    ASSERT_TRUE(pw);
    EXPECT_EQ(pw->DecipherContent("wrong phrase"), 0);
    EXPECT_EQ(pw->DecipherContent(kPhrase), 0);
    EXPECT_EQ(pw->GetContent(), sealed);
    EXPECT_EQ(pw->DecipherContent(""), 0);
}

// Runs a shell command line that starts vutra-seal, with `input` (printf's %b escapes) on its
// standard input.
vutra::test::RunResult runSeal(const std::string& envAndArgs, const std::string& input) {
    return vutra::test::run({"/bin/sh", "-c", "printf '%b' '" + input + "' | " + envAndArgs});
}

// Runs of vutra-seal, each deriving a key of 200,000 rounds.
TEST(VutraSeal, WritesADocumentThatDeciphersBack) {
    vutra::test::TempDir dir;
    vutra::test::writeFile(dir.path() + "phrase", kPhrase + "\r\nnot part of it\n");
    vutra::test::writeFile(dir.path() + "vutra.conf",
                           "credentials_passphrase_file = " + dir.path() + "phrase\n");
    // The pass phrase itself, or the first line of a file named in the environment or the settings;
    // the old form, and the subcommand.
    const std::pair<std::string, const char*> runs[] = {
        {"VUTRA_CREDENTIALS_PASSPHRASE='" + kPhrase + "'", ""},
        {"VUTRA_CREDENTIALS_PASSPHRASE_FILE='" + dir.path() + "phrase'", ""},
        {"VUTRA_CONFIG='" + dir.path() + "vutra.conf'", ""},
        {"VUTRA_CREDENTIALS_PASSPHRASE='" + kPhrase + "'", " seal"},
    };
    for (const auto& [given, word] : runs) {
        SCOPED_TRACE(given + word);
        const auto r = runSeal(given + " " VUTRA_SEAL_BIN + word + " ftp.example.com:2121 velmora-updates",
                               "s3cr\xC3\xA9t pw\\n");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n", 0), 0u) << r.out;
        EXPECT_EQ(r.out.find("s3cr"), std::string::npos);
        EXPECT_EQ(r.out.find(kPhrase), std::string::npos);

        auto doc = vutra::xml::XmlElement::create();
        ASSERT_TRUE(doc->LoadFromText(r.out));
        const std::pair<const char*, const char*> expected[] = {
            {"host", "ftp.example.com:2121"}, {"userid", "velmora-updates"}, {"pw", "s3cr\xC3\xA9t pw"}};
        for (const auto& [tag, plain] : expected) {
            auto node = doc->ChildByTag(tag);
            ASSERT_TRUE(node) << tag;
            EXPECT_EQ(node->DecipherContent(kPhrase), 1) << tag;
            EXPECT_EQ(node->GetContent(), plain);
        }
    }
}

TEST(VutraSeal, RefusesWithoutPassPhraseOrPassword) {
    const std::string cases[][2] = {
        {"env -u VUTRA_CREDENTIALS_PASSPHRASE " VUTRA_SEAL_BIN " host user", "pw\\n"},
        {"VUTRA_CREDENTIALS_PASSPHRASE= " VUTRA_SEAL_BIN " host user", "pw\\n"},
        {"VUTRA_CREDENTIALS_PASSPHRASE=abc " VUTRA_SEAL_BIN " host user", ""},
        {"VUTRA_CREDENTIALS_PASSPHRASE=abc " VUTRA_SEAL_BIN " host", "pw\\n"},
        {"VUTRA_CREDENTIALS_PASSPHRASE_FILE=/nonexistent/phrase " VUTRA_SEAL_BIN " host user", "pw\\n"},
        {"VUTRA_CREDENTIALS_PASSPHRASE_FILE=/ " VUTRA_SEAL_BIN " host user", "pw\\n"},
    };
    for (const auto& c : cases) {
        const auto r = runSeal(c[0], c[1]);
        EXPECT_NE(r.status, 0) << c[0];
        EXPECT_EQ(r.out, "") << c[0];
    }
}

TEST(VutraSeal, HelpAndVersionGoToStandardOutput) {
    const auto r = runSeal(VUTRA_SEAL_BIN " --help", "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("Usage: VUTRA_CREDENTIALS_PASSPHRASE=... vutra-seal HOST USER", 0), 0u) << r.out;
    for (const char* option : {" --version", " -V"}) {
        const auto v = runSeal(VUTRA_SEAL_BIN + std::string(option), "");
        EXPECT_EQ(v.status, 0) << option;
        EXPECT_EQ(v.out, "vutra-seal " VUTRA_VERSION_TEXT "\n") << option;
        EXPECT_EQ(v.err, "") << option;
    }
}

// Wrong usage: what is wrong in one line, then where to read more; nothing on standard output.
// A run of vutra-seal for each wrong usage.
TEST(VutraSeal, AUsageErrorIsOneLineAndAPointerToTheHelp) {
    for (const char* args : {"",
                             " host",
                             " host user extra",
                             " --versions",
                             " --version x",
                             " seal host",
                             " seal host user extra",
                             " keygen",
                             " keygen a b",
                             " keygen --force k",
                             " keygen k --passphrase=x",
                             " sign dir",
                             " sign dir --key k",
                             " sign dir --key k --manifest-version 0",
                             " sign dir --key k --manifest-version 9223372036854775808",
                             " sign dir --key k --manifest-version 1 --expires-days 3651",
                             " sign dir --key k --key k2",
                             " sign --manifest-version",
                             " verify dir",
                             " verify dir --pub ed25519:AAAA",
                             " verify a b --pub x"}) {
        const auto r =
            runSeal("VUTRA_CREDENTIALS_PASSPHRASE=abc " VUTRA_SEAL_BIN + std::string(args), "pw\\n");
        EXPECT_EQ(r.status, 2) << args;
        EXPECT_EQ(r.out, "") << args;
        const auto end = r.err.find('\n');
        ASSERT_NE(end, std::string::npos) << args;
        EXPECT_EQ(r.err.rfind("vutra-seal: ", 0), 0u) << r.err;
        EXPECT_EQ(r.err.substr(end + 1), "Try 'vutra-seal --help' for more information.\n") << args;
    }
}

// Everything the terminal showed until the program ended; `answers` are typed at each prompt.
struct TerminalRun {
    int status = -1;
    std::string screen;
};

TerminalRun sealOnATerminal(const std::vector<std::string>& answers) {
    vutra::test::Process seal({VUTRA_SEAL_BIN, "ftp.example.com", "velmora"},
                              {{"VUTRA_CREDENTIALS_PASSPHRASE", kPhrase}},
                              vutra::test::Process::Stdio::Terminal);
    TerminalRun run;
    size_t answered = 0;
    // Until the program ends and closes the terminal.
    while (const auto piece = seal.read(std::chrono::seconds(10))) {
        run.screen += *piece;
        // Answer each prompt once it is on the screen (a prompt ends in ": ").
        size_t prompts = 0;
        for (size_t at = 0; (at = run.screen.find(": ", at)) != std::string::npos; at += 2) ++prompts;
        while (answered < prompts && answered < answers.size()) seal.write(answers[answered++] + "\n");
    }
    run.status = seal.wait().status;
    return run;
}

TEST(VutraSeal, OnATerminalThePasswordIsAskedTwiceAndNeverShown) {
    const auto same = sealOnATerminal({"Terminal-pw-1", "Terminal-pw-1"});
    EXPECT_EQ(same.status, 0) << same.screen;
    EXPECT_NE(same.screen.find("<pw>"), std::string::npos) << same.screen;
    EXPECT_EQ(same.screen.find("Terminal-pw"), std::string::npos) << same.screen;
    const auto start = same.screen.find("<?xml");
    ASSERT_NE(start, std::string::npos);
    auto doc = vutra::xml::XmlElement::create();
    std::string xml = same.screen.substr(start);
    for (size_t cr; (cr = xml.find('\r')) != std::string::npos;)
        xml.erase(cr, 1);  // the terminal's line ends
    ASSERT_TRUE(doc->LoadFromText(xml)) << xml;
    auto pw = doc->ChildByTag("pw");
    ASSERT_TRUE(pw);
    EXPECT_EQ(pw->DecipherContent(kPhrase), 1);
    EXPECT_EQ(pw->GetContent(), "Terminal-pw-1");

    const auto differ = sealOnATerminal({"Terminal-pw-1", "Terminal-pw-2"});
    EXPECT_EQ(differ.status, 2) << differ.screen;
    EXPECT_EQ(differ.screen.find("<pw>"), std::string::npos);
    EXPECT_EQ(differ.screen.find("Terminal-pw"), std::string::npos) << differ.screen;
}

}  // namespace
