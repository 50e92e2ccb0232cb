// Ed25519 keys and signatures, the signed manifest, its acceptance and the state file.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "TestSupport.h"
#include "platform/crypto/Ed25519.h"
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

}  // namespace
