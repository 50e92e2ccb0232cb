#pragma once
// The small object model that stands in for Automation: variants tagged with Automation type codes
// and objects that have a type name.

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

namespace vutra::automation {

enum VarType : uint16_t {
    vtEmpty = 0,
    vtNull = 1,
    vtI2 = 2,
    vtI4 = 3,
    vtBstr = 8,
    vtDispatch = 9,
    vtError = 10,
    vtBool = 11,
    vtUnknown = 13,
    vtRecord = 36,
    vtArray = 8192,
};

// An Automation object as far as a dump needs it.
class Object {
public:
    virtual ~Object() = default;
    virtual std::string typeName() const = 0;
};

class Variant {
public:
    Variant() = default;
    Variant(bool b) : m_type(vtBool), m_value(b) {}
    Variant(int16_t i) : m_type(vtI2), m_value(static_cast<int64_t>(i)) {}
    Variant(int32_t i) : m_type(vtI4), m_value(static_cast<int64_t>(i)) {}
    Variant(std::string s) : m_type(vtBstr), m_value(std::move(s)) {}
    Variant(const char* s) : Variant(std::string(s)) {}
    Variant(std::shared_ptr<Object> o) : m_type(vtDispatch), m_value(std::move(o)) {}

    VarType type() const { return m_type; }
    // The standard conversion of a scalar to text (numbers in decimal, True/False).
    std::string toText() const;
    const std::shared_ptr<Object>* object() const { return std::get_if<std::shared_ptr<Object>>(&m_value); }

private:
    VarType m_type = vtEmpty;
    std::variant<std::monostate, bool, int64_t, std::string, std::shared_ptr<Object>> m_value;
};

}  // namespace vutra::automation
