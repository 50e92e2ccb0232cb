#pragma once
// The credentials cipher: AES-256-GCM under a key derived from a pass phrase.

#include <optional>
#include <string>

namespace vutra::crypto {

// The plain text of `enciphered` (base64 of version, salt, nonce, ciphertext, tag); none when the
// pass phrase is wrong, the text was altered or the pass phrase is empty.
std::optional<std::string> decipherText(const std::string& enciphered, const std::string& passphrase);

}  // namespace vutra::crypto
