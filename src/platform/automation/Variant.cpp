#include "platform/automation/Variant.h"

namespace vutra::automation {

std::string Variant::toText() const {
    if (const auto* b = std::get_if<bool>(&m_value)) return *b ? "True" : "False";
    if (const auto* i = std::get_if<int64_t>(&m_value)) return std::to_string(*i);
    if (const auto* s = std::get_if<std::string>(&m_value)) return *s;
    return {};
}

}  // namespace vutra::automation
