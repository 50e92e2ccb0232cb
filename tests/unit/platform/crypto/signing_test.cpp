// Ed25519 keys and signatures, the signed manifest, its acceptance and the state file.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "platform/crypto/Ed25519.h"
#include "platform/settings/Settings.h"
#include "platform/xml/Manifest.h"

using namespace vutra;
using namespace vutra::crypto;
using namespace vutra::manifest;

namespace {

std::string fromHex(std::string_view hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return out;
}

template <class Array>
Array arrayOfHex(std::string_view hex) {
    const std::string bytes = fromHex(hex);
    Array a{};
    EXPECT_EQ(bytes.size(), a.size());
    std::copy(bytes.begin(), bytes.end(), a.begin());
    return a;
}

// The PKCS#8 PEM text of a private key given by its 32 raw bytes, as a maker's key file holds it.
std::string pemOfSecret(std::string_view secretHex) {
    const std::string secret = fromHex(secretHex);
    EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(secret.data()), secret.size());
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, pkey, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<size_t>(size));
    BIO_free(bio);
    EVP_PKEY_free(pkey);
    return pem;
}

struct Rfc8032Case {
    const char* name;
    const char* secret;
    const char* publicKey;
    const char* message;
    const char* signature;
};

void PrintTo(const Rfc8032Case& c, std::ostream* os) {
    *os << c.name;
}

// RFC 8032, section 7.1.
const Rfc8032Case kRfc8032[] = {
    {"Test1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f"
     "0595bbe24"
     "655141438e7a100b"},
    {"Test2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2ea"
     "eb4302aee"
     "b00d291612bb0c00"},
    {"Test3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e"
     "9716ed28d"
     "c027beceea1ec40a"},
    {"ShaAbc", "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
     "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d442"
     "3643ce80e"
     "2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0303dca179"
     "c138ac17a"
     "d9bef1177331a704"},
};

class Rfc8032 : public ::testing::TestWithParam<Rfc8032Case> {};

// The maker's side makes the published signature (Ed25519 is deterministic) and public key, the
// verifier accepts it over the exact message and refuses it over a message one bit off.
TEST_P(Rfc8032, SignAndVerify) {
    const Rfc8032Case& c = GetParam();
    const auto key = arrayOfHex<Ed25519Key>(c.publicKey);
    const auto sig = arrayOfHex<Ed25519Signature>(c.signature);
    const std::string message = fromHex(c.message);
    const std::string pem = pemOfSecret(c.secret);

    const auto derived = publicKeyOfPem(pem);
    ASSERT_TRUE(derived) << derived.error();
    EXPECT_EQ(*derived, key);
    const auto made = signEd25519(pem, message);
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(*made, sig);

    EXPECT_TRUE(verifyEd25519(key, message, sig));
    std::string changed = message.empty() ? std::string(1, '\0') : message;
    changed.back() = static_cast<char>(changed.back() ^ 1);
    EXPECT_FALSE(verifyEd25519(key, changed, sig));
    auto otherSig = sig;
    otherSig[0] ^= 1;
    EXPECT_FALSE(verifyEd25519(key, message, otherSig));

    // Both texts read back.
    EXPECT_EQ(*parsePublicKey(publicKeyText(key)), key);
    EXPECT_EQ(*parseSignature(signatureText(sig)), sig);
}

INSTANTIATE_TEST_SUITE_P(Vectors, Rfc8032, ::testing::ValuesIn(kRfc8032),
                         [](const auto& p) { return std::string(p.param.name); });

const std::string kZeros32 = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";  // 32 zero bytes

// A key text is "ed25519:" in any case and the one exact base64 of 32 bytes; the failure says why
// not, in a clause that follows the text it names.
const std::pair<std::string, const char*> kKeyTexts[] = {
    {"ed25519:" + kZeros32, nullptr},
    {"ED25519:" + kZeros32, nullptr},
    {"Ed25519:" + kZeros32, nullptr},
    {"ed25519:" + std::string(42, '/') + "8=", nullptr},
    {"ed25519 " + kZeros32, "does not begin with \"ed25519:\""},
    {kZeros32, "does not begin with \"ed25519:\""},
    {"ed25519:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==", "is 31 bytes, not 32"},
    {"ed25519:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "is 33 bytes, not 32"},
    {"ed25519:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "is 36 bytes, not 32"},
    {"ed25519:", "is 0 bytes, not 32"},
    // Stray bits after the last byte: the same bytes, but not as the key was written.
    {"ed25519:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAB=", "is not base64 after \"ed25519:\""},
    {"ed25519:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAB==", "is not base64 after \"ed25519:\""},
    {"ed25519:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "is not base64 after \"ed25519:\""},
    {"ed25519:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA===", "is not base64 after \"ed25519:\""},
    {"ed25519:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=AAA", "is not base64 after \"ed25519:\""},
    {"ed25519:" + kZeros32 + " ", "is not base64 after \"ed25519:\""},
    {"ed25519: " + kZeros32, "is not base64 after \"ed25519:\""},
    {"ed25519:-_AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", "is not base64 after \"ed25519:\""},
};

TEST(Ed25519Texts, PublicKeys) {
    for (const auto& [text, why] : kKeyTexts) {
        const auto key = parsePublicKey(text);
        EXPECT_EQ(bool(key), why == nullptr) << text;
        if (why && !key) {
            EXPECT_EQ(key.error(), why) << text;
        }
    }
    const auto keys = parsePublicKeys({"ed25519:" + kZeros32, "ed25519:AAAA"});
    ASSERT_FALSE(keys);
    EXPECT_EQ(keys.error(), "\"ed25519:AAAA\" is 3 bytes, not 32");
}

// The settings check update_keys below the verifier, on their own: they must take exactly the
// texts it takes, so that a key they let through never fails later, and say the same why.
TEST(Ed25519Texts, SettingsTakeTheKeysTheVerifierTakes) {
    for (const auto& [text, why] : kKeyTexts) {
        if (text.find_first_of(" ,") != std::string::npos) continue;  // more keys, or none
        ::setenv("VUTRA_UPDATE_KEYS", text.c_str(), 1);
        const SettingsRead r = readSettings({}, "/p/");
        ::unsetenv("VUTRA_UPDATE_KEYS");
        EXPECT_EQ(r.valid, why == nullptr) << text;
        if (r.valid) {
            EXPECT_EQ(r.settings.updateKeys, std::vector<std::string>{text});
            EXPECT_TRUE(parsePublicKeys(r.settings.updateKeys));
        } else {
            ASSERT_FALSE(r.messages.empty());
            const std::string tail = "(\"" + text + "\" " + (why ? why : "") + ")";
            EXPECT_EQ(r.messages.back().substr(r.messages.back().size() -
                                               std::min(tail.size(), r.messages.back().size())),
                      tail);
        }
    }
}

// The signature file: exactly "ed25519:" and 88 base64 characters, and at most one LF.
TEST(Ed25519Texts, SignatureFiles) {
    Ed25519Signature sig{};
    for (size_t i = 0; i < sig.size(); ++i) sig[i] = static_cast<unsigned char>(i * 7);
    const std::string good = signatureText(sig);
    ASSERT_EQ(good.size(), 8u + 88u + 1u);
    ASSERT_EQ(good.back(), '\n');
    const std::string body = good.substr(8, 88);
    const char* const notSignature =
        "is not \"ed25519:\" and the 88 base64 characters of a 64-byte signature";
    const std::pair<std::string, const char*> cases[] = {
        {good, nullptr},
        {"ed25519:" + body, nullptr},
        {"ED25519:" + body + "\n", "does not begin with \"ed25519:\""},
        {body, "does not begin with \"ed25519:\""},
        {"ed25519:" + body + "\n\n", notSignature},
        {"ed25519:" + body + "\r\n", notSignature},
        {"ed25519:" + body + " ", notSignature},
        {"ed25519:" + body.substr(0, 84), notSignature},
        {"ed25519:" + body.substr(0, 86), notSignature},
        {"ed25519:" + body.substr(0, 86) + "A=", notSignature},
    };
    for (const auto& [text, why] : cases) {
        const auto read = parseSignature(text);
        EXPECT_EQ(bool(read), why == nullptr) << text;
        if (read) {
            EXPECT_EQ(*read, sig);
        } else if (why) {
            EXPECT_EQ(read.error(), why) << text;
        }
    }
}

const std::string kSha = std::string(64, 'a');
const std::string kShaUpper = std::string(32, 'A') + std::string(32, 'b');

std::string manifestOf(const std::string& rootAttributes, const std::string& files) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<manifest " + rootAttributes + ">" + files +
           "</manifest>\n";
}

std::string fileElement(const std::string& path, const std::string& size = "1",
                        const std::string& sha = kSha) {
    return "<file path=\"" + path + "\" size=\"" + size + "\" sha256=\"" + sha + "\"/>";
}

const std::string kHeader = "version=\"7\" expires=\"2026-01-01T00:00:00Z\"";

// The refusal of a path, which names the path itself.
const std::string kPathRefused = "the path ...";

struct ManifestCase {
    const char* name;
    std::string text;
    std::string why;  // empty: valid; kPathRefused: the path's refusal
};

void PrintTo(const ManifestCase& c, std::ostream* os) {
    *os << c.name;
}

const std::string kBadPath =
    "cannot be listed (it is empty, absolute, or has an empty, \".\" or \"..\" segment, a backslash or a "
    "control character)";

const ManifestCase kManifests[] = {
    {"NoFiles", manifestOf(kHeader, ""), ""},
    {"HighestVersion", manifestOf("version=\"9223372036854775807\" expires=\"2026-01-01T00:00:00Z\"", ""),
     ""},
    {"VersionZero", manifestOf("version=\"0\" expires=\"2026-01-01T00:00:00Z\"", ""),
     "version \"0\" is not a whole number from 1 to 9223372036854775807"},
    {"VersionTwoToThe63", manifestOf("version=\"9223372036854775808\" expires=\"2026-01-01T00:00:00Z\"", ""),
     "version \"9223372036854775808\" is not a whole number from 1 to 9223372036854775807"},
    {"VersionOverflowingUint64",
     manifestOf("version=\"18446744073709551617\" expires=\"2026-01-01T00:00:00Z\"", ""),
     "version \"18446744073709551617\" is not a whole number from 1 to 9223372036854775807"},
    {"VersionSigned", manifestOf("version=\"+7\" expires=\"2026-01-01T00:00:00Z\"", ""),
     "version \"+7\" is not a whole number from 1 to 9223372036854775807"},
    {"VersionBlank", manifestOf("version=\" 7\" expires=\"2026-01-01T00:00:00Z\"", ""),
     "version \" 7\" is not a whole number from 1 to 9223372036854775807"},
    {"NoVersion", manifestOf("expires=\"2026-01-01T00:00:00Z\"", ""), "it has no version"},
    {"NoExpires", manifestOf("version=\"7\"", ""), "it has no expires"},
    {"VersionTwice", manifestOf(kHeader + " version=\"8\"", ""),
     "the <manifest> element writes an attribute twice"},
    {"ExpiresNotALeapDay", manifestOf("version=\"7\" expires=\"2026-02-29T00:00:00Z\"", ""),
     "expires \"2026-02-29T00:00:00Z\" is not a UTC time of the form YYYY-MM-DDTHH:MM:SSZ"},
    {"ExpiresHour24", manifestOf("version=\"7\" expires=\"2026-01-01T24:00:00Z\"", ""),
     "expires \"2026-01-01T24:00:00Z\" is not a UTC time of the form YYYY-MM-DDTHH:MM:SSZ"},
    {"ExpiresLeapSecond", manifestOf("version=\"7\" expires=\"2026-12-31T23:59:60Z\"", ""),
     "expires \"2026-12-31T23:59:60Z\" is not a UTC time of the form YYYY-MM-DDTHH:MM:SSZ"},
    {"ExpiresWithOffset", manifestOf("version=\"7\" expires=\"2026-01-01T00:00:00+00:00\"", ""),
     "expires \"2026-01-01T00:00:00+00:00\" is not a UTC time of the form YYYY-MM-DDTHH:MM:SSZ"},
    {"ExpiresWithBlank", manifestOf("version=\"7\" expires=\"2026-01-01 00:00:00Z\"", ""),
     "expires \"2026-01-01 00:00:00Z\" is not a UTC time of the form YYYY-MM-DDTHH:MM:SSZ"},
    {"ExpiresDateOnly", manifestOf("version=\"7\" expires=\"2026-01-01\"", ""),
     "expires \"2026-01-01\" is not a UTC time of the form YYYY-MM-DDTHH:MM:SSZ"},
    {"OtherRoot", "<manifests version=\"7\" expires=\"2026-01-01T00:00:00Z\"/>",
     "its root element is <manifests>, not <manifest>"},
    {"TwoRoots", manifestOf(kHeader, "") + "<manifest " + kHeader + "/>",
     "it holds more than its one root element"},
    {"NotXml", manifestOf(kHeader, "\n<file path=\"a\""), "it is not XML (at line 3)"},
    {"Empty", " \n", "it is empty"},
    {"PathTwice", manifestOf(kHeader, fileElement("core/a.so") + fileElement("core/a.so", "2")),
     "file \"core/a.so\" is listed twice"},
    // Equal after XML decoding is the same path.
    {"PathTwiceOnceAsAReference", manifestOf(kHeader, fileElement("a") + fileElement("&#97;")),
     "file \"a\" is listed twice"},
    {"PathAbsolute", manifestOf(kHeader, fileElement("/etc/passwd")), kPathRefused},
    {"PathWithDotDot", manifestOf(kHeader, fileElement("core/../../x")), kPathRefused},
    {"PathWithDot", manifestOf(kHeader, fileElement("./x")), kPathRefused},
    {"PathWithEmptySegment", manifestOf(kHeader, fileElement("core//x")), kPathRefused},
    {"PathEndingInSlash", manifestOf(kHeader, fileElement("core/")), kPathRefused},
    {"PathEmpty", manifestOf(kHeader, fileElement("")), kPathRefused},
    {"PathWithBackslash", manifestOf(kHeader, fileElement("core\\x")), kPathRefused},
    {"PathWithLineFeed", manifestOf(kHeader, fileElement("core&#10;x")), kPathRefused},
    {"PathWithDelete", manifestOf(kHeader, fileElement("core\x7Fx")), kPathRefused},
    // The parser would end the value there: "a" would be listed.
    {"PathWithNulReference", manifestOf(kHeader, fileElement("a&#0;/b")), "it holds a NUL character"},
    {"PathWithHexNulReference", manifestOf(kHeader, fileElement("a&#x00;/b")), "it holds a NUL character"},
    {"PathWithNul", manifestOf(kHeader, fileElement(std::string("a\0/b", 4))), "it holds a NUL character"},
    {"SizeSigned", manifestOf(kHeader, fileElement("a", "-1")),
     "file \"a\": size \"-1\" is not a whole number of bytes"},
    {"SizeEmpty", manifestOf(kHeader, fileElement("a", "")),
     "file \"a\": size \"\" is not a whole number of bytes"},
    {"SizeBeyondAnyFile", manifestOf(kHeader, fileElement("a", "9223372036854775808")),
     "file \"a\": size \"9223372036854775808\" is not a whole number of bytes"},
    {"ShaShort", manifestOf(kHeader, fileElement("a", "1", kSha.substr(1))),
     "file \"a\": sha256 \"" + kSha.substr(1) + "\" is not 64 hexadecimal digits"},
    {"ShaNotHex", manifestOf(kHeader, fileElement("a", "1", kSha.substr(1) + "g")),
     "file \"a\": sha256 \"" + kSha.substr(1) + "g\" is not 64 hexadecimal digits"},
    {"NoPath", manifestOf(kHeader, "<file size=\"1\" sha256=\"" + kSha + "\"/>"),
     "a <file> element has no path"},
    {"NoSize", manifestOf(kHeader, "<file path=\"a\" sha256=\"" + kSha + "\"/>"), "file \"a\" has no size"},
    {"NoSha", manifestOf(kHeader, "<file path=\"a\" size=\"1\"/>"), "file \"a\" has no sha256"},
    {"PathWrittenTwice",
     manifestOf(kHeader, "<file path=\"a\" path=\"b\" size=\"1\" sha256=\"" + kSha + "\"/>"),
     "a <file> element writes an attribute twice"},
    {"OtherElement", manifestOf(kHeader, "<dir path=\"a\"/>"),
     "it holds an element <dir>, where only <file> elements may be"},
    // A later form may add to a file what this one does not know; text in it is no form.
    {"UnknownChildrenAndAttributesOfAFile",
     manifestOf(kHeader, "<file path=\"a\" size=\"1\" sha256=\"" + kSha + "\" delta=\"a.d\">" +
                             fileElement("b") + "<patch from=\"3\">x</patch><!-- c --></file>"),
     ""},
    {"TextInAFile", manifestOf(kHeader, "<file path=\"a\" size=\"1\" sha256=\"" + kSha + "\">a.so</file>"),
     "file \"a\" holds text"},
    {"Text", manifestOf(kHeader, "a.so"), "it holds text beside its <file> elements"},
};

class Manifests : public ::testing::TestWithParam<ManifestCase> {};

TEST_P(Manifests, ReadOrRefusedWithWhy) {
    const ManifestCase& c = GetParam();
    const auto m = parseManifest(c.text);
    if (c.why == kPathRefused) {
        ASSERT_FALSE(m);
        EXPECT_EQ(m.error().rfind("the path \"", 0), 0u) << m.error();
        EXPECT_NE(m.error().find(kBadPath), std::string::npos) << m.error();
        // On one line, whatever the path holds.
        EXPECT_EQ(m.error().find_first_of("\n\x7F"), std::string::npos) << m.error();
        return;
    }
    EXPECT_EQ(bool(m), c.why.empty());
    if (!m) {
        EXPECT_EQ(m.error(), c.why);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Manifests, ::testing::ValuesIn(kManifests),
                         [](const auto& p) { return std::string(p.param.name); });

// What a good manifest says: paths after XML decoding, digests in lower case, the expiry in UTC;
// an entity of a DTD is never expanded; and what the maker's tool writes reads back equal.
TEST(Manifest, ReadsWhatItListsAndWritesWhatItReads) {
    const auto m = parseManifest(
        "<!DOCTYPE manifest [<!ENTITY x \"evil/file\">]>\n"
        "<manifest version=\"12\" expires=\"2028-02-29T23:59:59Z\">\n"
        "  <file path=\"core/a&amp;b.so\" size=\"1234\" sha256=\"" +
        kShaUpper +
        "\"/>\n"
        "  <file path=\"&x;\" size=\"0\" sha256=\"" +
        kSha +
        "\"/>\n"
        "  <file path=\"d\xC3\xA9j\xC3\xA0/vu\" size=\"9223372036854775807\" sha256=\"" +
        kSha +
        "\"/>\n"
        "</manifest>\n");
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->version, 12u);
    EXPECT_EQ(m->expires, 1835481599);
    EXPECT_EQ(utcText(m->expires), "2028-02-29T23:59:59Z");
    const std::map<std::string, Listed> files = {
        {"core/a&b.so", {1234, std::string(32, 'a') + std::string(32, 'b')}},
        {"&x;", {0, kSha}},
        {"d\xC3\xA9j\xC3\xA0/vu", {9223372036854775807u, kSha}},
    };
    EXPECT_EQ(m->files, files);

    Manifest odd = *m;
    odd.files["q\"uote's <and> & more"] = {5, kSha};
    odd.files[" lead and trail /sp ace "] = {6, kSha};
    const auto back = parseManifest(manifestText(odd));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, odd);
    EXPECT_EQ(manifestText(*back), manifestText(odd));
}

TEST(Manifest, TimesInUtc) {
    const std::pair<int64_t, const char*> cases[] = {{0, "1970-01-01T00:00:00Z"},
                                                     {-1, "1969-12-31T23:59:59Z"},
                                                     {951868800, "2000-03-01T00:00:00Z"},
                                                     {253402300799, "9999-12-31T23:59:59Z"}};
    for (const auto& [t, text] : cases) {
        EXPECT_EQ(utcText(t), text);
        const auto m = parseManifest(manifestOf("version=\"1\" expires=\"" + std::string(text) + "\"", ""));
        ASSERT_TRUE(m) << text << ": " << m.error();
        EXPECT_EQ(m->expires, t) << text;
    }
}

// The limit is on the bytes: a manifest of exactly 16 MiB is read, one byte more is not.
TEST(Manifest, SixteenMebibytesAtMost) {
    const std::string head = "<manifest " + kHeader + ">" + fileElement("a");
    const std::string tail = "</manifest>";
    std::string text = head + std::string(kMaxManifestBytes - head.size() - tail.size(), ' ') + tail;
    ASSERT_EQ(text.size(), kMaxManifestBytes);
    EXPECT_TRUE(parseManifest(text));
    text.insert(head.size(), " ");
    const auto m = parseManifest(text);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error(), "it is larger than 16 MiB");
}

// A maker's key: its PEM text and public key.
struct MakerKey {
    std::string pem;
    Ed25519Key key{};
};

MakerKey newMakerKey() {
    MakerKey k;
    auto pem = newPrivateKeyPem();
    EXPECT_TRUE(pem);
    k.pem = pem ? *pem : "";
    auto key = publicKeyOfPem(k.pem);
    EXPECT_TRUE(key);
    if (key) k.key = *key;
    return k;
}

std::string signatureFileOf(const MakerKey& k, std::string_view bytes) {
    auto sig = signEd25519(k.pem, bytes);
    EXPECT_TRUE(sig);
    return sig ? signatureText(*sig) : "";
}

// The order matters: the signature over the exact bytes first (nothing of an unsigned
// text is read), then the manifest, its expiry, its version. Each refusal is the sentence shown.
TEST(Acceptance, SignatureThenManifestThenExpiryThenVersion) {
    const MakerKey maker = newMakerKey();
    const MakerKey other = newMakerKey();
    const int64_t expires = 1767225600;  // 2026-01-01T00:00:00Z
    Manifest m;
    m.version = 5;
    m.expires = expires;
    m.files["core/libcore.so"] = {1234, kSha};
    const std::string bytes = manifestText(m);
    const std::string sig = signatureFileOf(maker, bytes);
    const int64_t before = expires - 1;
    const std::string junk = "no manifest at all";
    // A signature refusal names the fingerprints of the keys it tried, in their order.
    const auto notBy = [](const std::string& fingerprints) {
        return "the update manifest's signature is not by any key of update_keys (keys tried: " +
               fingerprints + ")";
    };
    const std::string otherPrint = keyFingerprint(other.key), makerPrint = keyFingerprint(maker.key);
    EXPECT_EQ(otherPrint, publicKeyText(other.key).substr(0, 16) + "\u2026");
    const std::string expiredAndOlder =
        "the update manifest expired at 2026-01-01T00:00:00Z (the time here is 2026-01-01T00:00:00Z)";

    struct Case {
        const char* name;
        std::string bytes, sig;
        std::vector<Ed25519Key> keys;
        int64_t now;
        uint64_t last;
        std::string why;  // empty: accepted
    };
    const Case cases[] = {
        {"Good", bytes, sig, {maker.key}, before, 0, ""},
        {"SignatureWithoutItsLineFeed", bytes, sig.substr(0, sig.size() - 1), {maker.key}, before, 0, ""},
        {"OneOfTwoKeys", bytes, sig, {other.key, maker.key}, before, 0, ""},
        {"EqualVersion", bytes, sig, {maker.key}, before, 5, ""},
        {"OtherKey", bytes, sig, {other.key, other.key}, before, 0, notBy(otherPrint + ", " + otherPrint)},
        {"ByteAdded", bytes + " ", sig, {maker.key}, before, 0, notBy(makerPrint)},
        {"ByteChanged",
         std::string(bytes).replace(bytes.find("1234"), 1, "9"),
         sig,
         {maker.key},
         before,
         0,
         notBy(makerPrint)},
        {"SignatureNotBase64",
         bytes,
         "ed25519:" + std::string(88, '*'),
         {maker.key},
         before,
         0,
         "the update manifest's signature file is not \"ed25519:\" and the 88 base64 characters of a 64-byte "
         "signature"},
        {"EmptySignatureFile",
         bytes,
         "",
         {maker.key},
         before,
         0,
         "the update manifest's signature file does not begin with \"ed25519:\""},
        {"SignatureFileTooLarge",
         bytes,
         sig + std::string(1025 - sig.size(), '\n'),
         {maker.key},
         before,
         0,
         "the update manifest's signature file is larger than 1 KiB"},
        {"ManifestTooLarge",
         std::string(kMaxManifestBytes + 1, ' '),
         sig,
         {maker.key},
         before,
         0,
         "the update manifest is larger than 16 MiB"},
        {"SignedButNotAManifest",
         junk,
         signatureFileOf(maker, junk),
         {maker.key},
         before,
         0,
         "the update manifest is not valid: it is not XML (at line 1)"},
        {"ExpiredAtNow", bytes, sig, {maker.key}, expires, 0, expiredAndOlder},
        {"ExpiredAndOlder", bytes, sig, {maker.key}, expires, 6, expiredAndOlder},
        {"ExpiredLongAgo",
         bytes,
         sig,
         {maker.key},
         expires + 86400 * 350 + 43200,
         0,
         "the update manifest expired at 2026-01-01T00:00:00Z (the time here is 2026-12-17T12:00:00Z)"},
        {"Older",
         bytes,
         sig,
         {maker.key},
         before,
         6,
         "the update manifest's version 5 is older than version 6, accepted here before"},
        {"NoKeys",
         bytes,
         sig,
         {},
         before,
         0,
         "the update manifest's signature is not by any key of update_keys"},
    };
    for (const Case& c : cases) {
        const auto accepted = acceptManifest(c.bytes, c.sig, c.keys, c.now, c.last);
        EXPECT_EQ(bool(accepted), c.why.empty()) << c.name;
        if (accepted) {
            EXPECT_EQ(*accepted, m) << c.name;
        } else {
            EXPECT_EQ(accepted.error(), c.why) << c.name;
        }
        // The signature step alone fails exactly where acceptance fails for the signature or a size.
        const Status verified = verifyManifestSignature(c.bytes, c.sig, c.keys);
        const bool signatureStep = c.why.rfind("the update manifest's signature", 0) == 0 ||
                                   c.why.find("is larger than") != std::string::npos;
        EXPECT_EQ(bool(verified), !signatureStep) << c.name;
        if (!verified) {
            EXPECT_EQ(verified.error(), c.why) << c.name;
        }
    }
}

// The maker's key file: a pass phrase, when it has one, is needed; another kind of key is refused.
TEST(Acceptance, KeyFiles) {
    const auto pem = newPrivateKeyPem("Qx7-pL2!mZ9w");
    ASSERT_TRUE(pem) << pem.error();
    EXPECT_NE(pem->find("-----BEGIN ENCRYPTED PRIVATE KEY-----"), std::string::npos);
    const auto key = publicKeyOfPem(*pem, "Qx7-pL2!mZ9w");
    ASSERT_TRUE(key) << key.error();
    const auto sig = signEd25519(*pem, "message", "Qx7-pL2!mZ9w");
    ASSERT_TRUE(sig) << sig.error();
    EXPECT_TRUE(verifyEd25519(*key, "message", *sig));
    for (const char* wrong : {"", "Qx7-pL2!mZ9"}) {
        const auto refused = signEd25519(*pem, "message", wrong);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "the key file is not a PEM private key, or its pass phrase is wrong");
    }

    const auto plain = newPrivateKeyPem();
    ASSERT_TRUE(plain);
    EXPECT_NE(plain->find("-----BEGIN PRIVATE KEY-----"), std::string::npos);

    EVP_PKEY* p256 = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    ASSERT_NE(p256, nullptr);
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, p256, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const std::string ec(data, static_cast<size_t>(BIO_get_mem_data(bio, &data)));
    BIO_free(bio);
    EVP_PKEY_free(p256);
    const auto notEd = publicKeyOfPem(ec);
    ASSERT_FALSE(notEd);
    EXPECT_EQ(notEd.error(), "the key file holds a key that is not an Ed25519 key");
}

// The state file: the floor of each job, in the current form or the earlier one (the highest of
// a job's folders); a file that may not be trusted, or does not read, says why.
TEST(ManifestState, FloorsOfEachJob) {
    test::TempDir dir;
    const std::string path = dir.path() + kStateFileName;
    EXPECT_EQ(readStateFile(path).floors, Floors{});  // missing
    EXPECT_EQ(readStateFile(path).untrusted, "");

    const Floors floors{{"ftp", 8}, {"http", 9223372036854775807u}};
    const std::string text = stateText(floors);
    EXPECT_EQ(
        text,
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<manifest-state>\n  <job name=\"ftp\" version=\"8\" />\n"
        "  <job name=\"http\" version=\"9223372036854775807\" />\n</manifest-state>\n");
    const std::string earlier =
        "<manifest_state><manifest address=\"ftp:files\" version=\"5\"/><manifest address=\"ftp:pub\" "
        "version=\"3\"/><manifest address=\"http:h:8443/files/updates/\" version=\"2\"/></manifest_state>";
    const std::string bad = "does not read back";
    const struct {
        const char* name;
        std::string text;
        Floors floors;
        std::string untrusted;
    } cases[] = {
        {"Current", text, floors, ""},
        {"Earlier", earlier, {{"ftp", 5}, {"http", 2}}, ""},
        {"Empty", "", {}, bad},
        {"Torn", text.substr(0, text.size() / 2), {}, bad},
        {"OtherRoot", "<other><job name=\"ftp\" version=\"2\"/></other>", {}, bad},
        {"VersionZero", "<manifest-state><job name=\"ftp\" version=\"0\"/></manifest-state>", {}, bad},
        {"VersionNoNumber", "<manifest-state><job name=\"ftp\" version=\"+2\"/></manifest-state>", {}, bad},
        {"NoName", "<manifest-state><job version=\"2\"/></manifest-state>", {}, bad},
        {"OtherElement",
         "<manifest-state><manifest address=\"ftp:files\" version=\"2\"/></manifest-state>",
         {},
         bad},
        {"EarlierWithoutJob",
         "<manifest_state><manifest address=\"files\" version=\"2\"/></manifest_state>",
         {},
         bad},
    };
    for (const auto& c : cases) {
        test::writeFile(path, c.text);
        ::chmod(path.c_str(), 0600);
        const StateRead read = readStateFile(path);
        EXPECT_EQ(read.floors, c.floors) << c.name;
        EXPECT_EQ(read.untrusted, c.untrusted) << c.name;
        EXPECT_FALSE(read.modesUnkept) << c.name;
    }

    test::writeFile(path, text);
    ::chmod(path.c_str(), 0620);
    EXPECT_EQ(readStateFile(path).untrusted, "is writable by group or others");
    ::chmod(path.c_str(), 0644);  // readable by others is no harm
    EXPECT_EQ(readStateFile(path).floors, floors);
    ASSERT_EQ(::symlink(path.c_str(), (dir.path() + "link").c_str()), 0);
    EXPECT_EQ(readStateFile(dir.path() + "link").untrusted, "is a symbolic link");
    EXPECT_EQ(readStateFile(dir.path()).untrusted, "is not a regular file");
}

}  // namespace
