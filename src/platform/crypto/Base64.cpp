#include "platform/crypto/Base64.h"

#include <openssl/evp.h>

#include <algorithm>

namespace vutra::crypto {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Whole quads per call, well within the int the library counts in.
constexpr size_t kQuadsPerBlock = size_t{1} << 20;

}  // namespace

std::string toBase64(const unsigned char* data, size_t size) {
    std::string out(4 * ((size + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
    out.resize(static_cast<size_t>(n));
    return out;
}

std::optional<std::vector<unsigned char>> fromBase64(std::string_view text) {
    // The library's block decoder passes over blanks at either end and reads "=" anywhere as zero
    // bits, so the form is checked here: whole quads of the alphabet, "=" only as the last one or
    // two characters.
    if (text.size() % 4 != 0) return std::nullopt;
    const size_t pad = text.size() >= 2 && text.substr(text.size() - 2) == "==" ? 2
                       : !text.empty() && text.back() == '='                    ? 1
                                                                                : 0;
    if (text.substr(0, text.size() - pad).find_first_not_of(kAlphabet) != std::string_view::npos)
        return std::nullopt;
    std::vector<unsigned char> out(text.size() / 4 * 3);
    for (size_t at = 0; at < text.size(); at += 4 * kQuadsPerBlock) {
        const size_t n = std::min(text.size() - at, 4 * kQuadsPerBlock);
        if (EVP_DecodeBlock(out.data() + at / 4 * 3, reinterpret_cast<const unsigned char*>(text.data() + at),
                            static_cast<int>(n)) < 0)
            return std::nullopt;
    }
    out.resize(out.size() - pad);  // the block decoder writes three bytes for every quad
    return out;
}

}  // namespace vutra::crypto
