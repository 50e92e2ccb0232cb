#pragma once
// Base64 as the house writes it (RFC 4648's alphabet, with padding) and reads it strictly: a text
// that is anything but such base64 has been altered, so it does not decode at all.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vutra::crypto {

std::string toBase64(const unsigned char* data, size_t size);

// The bytes of `text`, or none when it is not padded base64 of the standard alphabet with nothing
// else (no blank, no line break, no data after the padding).
std::optional<std::vector<unsigned char>> fromBase64(std::string_view text);

}  // namespace vutra::crypto
