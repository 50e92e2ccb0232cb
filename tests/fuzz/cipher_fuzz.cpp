// The credentials cipher's reader, as an element's DecipherContent reaches it, over any text under
// a fixed pass phrase. Deriving a key takes a deliberate fraction of a second, so every input
// keeps the salt of the texts below and the key is derived once: the first byte chooses what the
// rest is: the base64 text after the salt, or the raw bytes after it (nonce, cipher text, tag),
// for the field "password" or "user".

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/xml/XmlElement.h"
#include "runtime/Runtime.h"

namespace {

constexpr const char* kPassphrase = "fuzzing pass phrase";
// "s3cret-Pa55" for "password" under kPassphrase: version 2, salt 01..10 (hex).
constexpr std::string_view kSealed =
    "AgECAwQFBgcICQoLDA0ODxBkZWZnaGlqa2xtbm/YEl0iIC2SL+VyRGy5qobcFPk7cREEDph+bNE=";
// Base64 of the version byte, the salt and the nonce's first byte: 18 bytes, 24 characters.
constexpr size_t kPrefixChars = 24;
constexpr size_t kHeaderBytes = 1 + 16;  // version and salt

std::string base64(const std::vector<unsigned char>& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                  static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

std::vector<unsigned char> header() {
    std::vector<unsigned char> bytes(3 * kPrefixChars / 4);
    EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(kSealed.data()),
                    static_cast<int>(kPrefixChars));
    bytes.resize(kHeaderBytes);
    return bytes;
}

// 1 when the text deciphers as the field's.
int32_t decipher(const std::string& field, const std::string& text) {
    vutra::ErrorTrap trap;
    try {
        auto root = vutra::xml::XmlElement::create();
        return root->AddChild(field, text)->DecipherContent(kPassphrase);
    } catch (const vutra::TrappedError&) {
        return 0;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The key is derived here, once; a harness whose known text fails would fuzz nothing.
    if (decipher("password", std::string(kSealed)) != 1) __builtin_trap();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 3) {
        case 0:
            (void)decipher("password", std::string(kSealed.substr(0, kPrefixChars)) + std::string(rest));
            break;
        default: {
            std::vector<unsigned char> raw = header();
            raw.insert(raw.end(), data + 1, data + size);
            (void)decipher(data[0] % 3 == 1 ? "password" : "user", base64(raw));
            break;
        }
    }
    return 0;
}
