#pragma once
// A number written as plain decimal digits and nothing else: no sign, no blank, no other base.
// Servers, settings and manifests write their counts this way, and anything more is refused.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace vutra {

// The value of `text`, or none when it is empty, holds anything but the digits 0-9, has more than
// `mostDigits` of them, or does not fit in T.
template <class T>
std::optional<T> decimalDigits(std::string_view text, size_t mostDigits = std::string_view::npos) {
    if (text.empty() || text.size() > mostDigits || text.front() < '0' || text.front() > '9')
        return std::nullopt;
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// A size as a setting writes it: with the largest of G, M and k that divides it exactly ("64M").
inline std::string sizeText(uint64_t bytes) {
    static const std::pair<uint64_t, char> kUnits[] = {
        {uint64_t{1} << 30, 'G'}, {uint64_t{1} << 20, 'M'}, {uint64_t{1} << 10, 'k'}};
    for (const auto& [unit, suffix] : kUnits) {
        if (bytes != 0 && bytes % unit == 0) return std::to_string(bytes / unit) + suffix;
    }
    return std::to_string(bytes);
}

}  // namespace vutra
