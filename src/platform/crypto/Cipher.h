#pragma once
// The credentials cipher: AES-256-GCM under a key derived from a pass phrase. Each text is bound
// to the name of the field it belongs to (authenticated with it), so a text moved to another
// field does not decipher.

#include <optional>
#include <string>
#include <vector>

namespace vutra::crypto {

// PBKDF2-HMAC-SHA256 rounds that turn a pass phrase into the key. Costly on purpose: the pass
// phrase is short and the enciphered texts are public on the web site.
inline constexpr int kKeyDerivationRounds = 200000;

// One text of a document and the field (element tag) it belongs to.
struct FieldText {
    std::string field;
    std::string text;
};

// `plain` of `field` enciphered under `passphrase` with a fresh random salt and nonce: base64 of
// version byte 2, 16-byte salt, 12-byte nonce, ciphertext, 16-byte tag; the version byte and the
// field name are authenticated with it. None for an empty pass phrase, a plain text holding NUL,
// or when the system gives no random bytes.
std::optional<std::string> encipherText(const std::string& field, const std::string& plain,
                                        const std::string& passphrase);

// Several texts under one salt (so one key derivation), each with its own nonce: the texts of
// one credentials document. None as for encipherText.
std::optional<std::vector<std::string>> encipherTexts(const std::vector<FieldText>& plains,
                                                      const std::string& passphrase);

// The plain text of `enciphered` as `field` (as encipherText makes it; blanks around it are
// ignored); none when the pass phrase is wrong or empty, the text was altered, belongs to
// another field, has another version, is not base64, or deciphers to text holding NUL. The key of
// the last salt is kept, so texts sealed together are deciphered for the cost of one derivation.
std::optional<std::string> decipherText(const std::string& field, const std::string& enciphered,
                                        const std::string& passphrase);

// Derives and keeps the key of `enciphered` (as decipherText would), so that a later decipherText
// of a text sealed with it costs no derivation. May run on another thread while the caller waits
// for something else; a decipherText meanwhile waits for it rather than deriving twice.
void prepareKey(const std::string& enciphered, const std::string& passphrase);

}  // namespace vutra::crypto
