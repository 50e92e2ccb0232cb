#include "platform/crypto/Cipher.h"

namespace vutra::crypto {

std::optional<std::string> decipherText(const std::string&, const std::string&) { return std::nullopt; }

}  // namespace vutra::crypto
