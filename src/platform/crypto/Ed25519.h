#pragma once
// Ed25519 signatures (RFC 8032) over whole messages, and the texts that carry keys and
// signatures: "ed25519:" and the base64 of the raw bytes. The maker signs each release's manifest
// with a private key; the program carries the public keys and checks the signature.

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs/Result.h"

namespace vutra::crypto {

using Ed25519Key = std::array<unsigned char, 32>;  // a public key
using Ed25519Signature = std::array<unsigned char, 64>;

// "ed25519:" (in any letter case) and the base64 of exactly 32 bytes, as publicKeyText writes it
// and nothing else: no blank, no other padding. The failure says why the text is no key.
Result<Ed25519Key> parsePublicKey(std::string_view text);
// Each of `texts` as parsePublicKey reads it; fails at the first that is no key.
Result<std::vector<Ed25519Key>> parsePublicKeys(const std::vector<std::string>& texts);
std::string publicKeyText(const Ed25519Key& key);  // "ed25519:" + base64
// The short form a person can compare at a glance: "ed25519:", the first 8 base64 characters, "…".
std::string keyFingerprint(const Ed25519Key& key);

// A signature file's content: exactly "ed25519:" and the 88 base64 characters of 64 bytes,
// optionally followed by one LF. The failure says why the text is no signature.
Result<Ed25519Signature> parseSignature(std::string_view text);
std::string signatureText(const Ed25519Signature& sig);  // "ed25519:...\n"

// Whether `sig` is `key`'s signature of exactly `message`, checked in one call over the bytes
// (the library's Ed25519 reads no stream).
bool verifyEd25519(const Ed25519Key& key, std::string_view message, const Ed25519Signature& sig);

// The maker's side. A new private key as PKCS#8 PEM text, enciphered under `passphrase` when that
// is not empty; the public key of such a text; its signature of `message`. The PEM text is read
// without ever asking for a pass phrase: a wrong or missing one fails.
Result<std::string> newPrivateKeyPem(std::string_view passphrase = {});
Result<Ed25519Key> publicKeyOfPem(const std::string& pem, std::string_view passphrase = {});
Result<Ed25519Signature> signEd25519(const std::string& pem, std::string_view message,
                                     std::string_view passphrase = {});

// Whether `der` is, whole, a private key of any kind the library reads unprompted (PKCS#8 or a
// traditional RSA, EC or DSA key): the maker's tool keeps such files out of a release folder.
bool isPrivateKeyDer(std::string_view der);

}  // namespace vutra::crypto
