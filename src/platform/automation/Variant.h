#pragma once
// The small object model that stands in for Automation: variants tagged with Automation type codes,
// objects that have a type name and may have a default value and an enumeration, records and
// arrays of up to four dimensions.
//
// A failing request (a bound outside the array, a member the object lacks, a value that does not
// convert) throws automation::Error; the caller decides whether it is a failure of the program.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "runtime/Runtime.h"

namespace vutra::automation {

enum VarType : uint16_t {
    vtEmpty = 0,
    vtNull = 1,
    vtI2 = 2,
    vtI4 = 3,
    vtR8 = 5,
    vtCy = 6,
    vtDate = 7,
    vtBstr = 8,
    vtDispatch = 9,
    vtError = 10,
    vtBool = 11,
    vtVariant = 12,
    vtUnknown = 13,
    vtUI1 = 17,
    vtRecord = 36,
    vtArray = 8192,
};

// A failed request on the object model, carrying a run-time error number.
class Error : public std::runtime_error {
  public:
    Error(int32_t number, const std::string& description)
        : std::runtime_error(description), m_number(number) {}
    // With the description the language gives the number.
    explicit Error(int32_t number);
    explicit Error(RunError error) : Error(errorNumber(error)) {}
    Error(RunError error, const std::string& description) : Error(errorNumber(error), description) {}
    int32_t number() const noexcept { return m_number; }

  private:
    int32_t m_number;
};

class Variant;
class SafeArray;

// An Automation object as far as the program and its dumps need it.
class Object {
  public:
    virtual ~Object() = default;
    virtual std::string typeName() const = 0;

    // The default value member; none unless the object says so.
    virtual std::optional<Variant> defaultValue() const;
    // The evaluate member: "_NewEnum" gives an enumerator object when the object is a collection.
    // Throws RunError::NoSuchMember by default.
    virtual Variant evaluate(const std::string& expression) const;
    // The standard enumeration: every member in order. Throws RunError::NoSuchMember by default.
    virtual std::vector<Variant> enumerate() const;
};

using ObjectPtr = std::shared_ptr<Object>;

class Variant {
  public:
    Variant() = default;
    Variant(bool b) : m_type(vtBool), m_value(b) {}
    Variant(int16_t i) : m_type(vtI2), m_value(static_cast<int64_t>(i)) {}
    Variant(int32_t i) : m_type(vtI4), m_value(static_cast<int64_t>(i)) {}
    Variant(double d) : m_type(vtR8), m_value(d) {}
    Variant(std::string s) : m_type(vtBstr), m_value(std::move(s)) {}
    Variant(const char* s) : Variant(std::string(s)) {}
    Variant(std::shared_ptr<Object> o) : m_type(vtDispatch), m_value(std::move(o)) {}
    Variant(std::shared_ptr<SafeArray> a);

    static Variant null();
    static Variant byte(uint8_t b);
    // Currency: a fixed-point amount in ten-thousandths.
    static Variant currency(int64_t tenThousandths);
    // A date: days since 30 December 1899, the fraction being the time of day.
    static Variant date(double days);
    // An error value; a missing optional argument carries 0x80020004.
    static Variant error(int32_t code);
    // A reference reachable only through the base interface; null for an empty reference.
    static Variant dataObject(std::shared_ptr<Object> o);
    // A record (user-defined type), known by its type name only.
    static Variant record(std::string typeName);
    // A value of a type code this model does not convert (RunError::TypeMismatch on conversion).
    static Variant ofUnsupportedType(uint16_t code);

    VarType type() const { return m_type; }
    bool isArray() const { return (m_type & vtArray) != 0; }

    // The standard conversion to text: decimal numbers, True/False, dates as YYYY-MM-DD hh:mm:ss,
    // text unchanged, empty as "". An object converts through its default value. Throws Error.
    std::string toText() const;

    // Object references (dispatch and data object); null otherwise.
    const std::shared_ptr<Object>* object() const { return std::get_if<std::shared_ptr<Object>>(&m_value); }
    const std::shared_ptr<SafeArray>* array() const {
        return std::get_if<std::shared_ptr<SafeArray>>(&m_value);
    }
    // The type name of a record, the code of an error value.
    const std::string* recordType() const;
    std::optional<int32_t> errorCode() const;

  private:
    struct Record {
        std::string typeName;
    };
    struct ErrorCode {
        int32_t code;
    };

    VarType m_type = vtEmpty;
    std::variant<std::monostate, bool, int64_t, double, std::string, std::shared_ptr<Object>,
                 std::shared_ptr<SafeArray>, Record, ErrorCode>
        m_value;
};

// An array of up to four dimensions, each with its own bounds, elements stored with the first
// index varying slowest. An array never dimensioned has no dimensions; a dimension may also be
// left uninitialised, and asking for its bounds then fails as for one that does not exist.
class SafeArray {
  public:
    static constexpr int kMaxDimensions = 4;
    struct Bounds {
        int32_t lower = 0;
        int32_t upper = -1;
        bool initialised = true;
    };

    // A typed array never dimensioned.
    explicit SafeArray(VarType elementType = vtVariant) : m_elementType(elementType) {}
    // A typed array with these bounds, elements empty. Throws RunError::SubscriptOutOfRange for more than
    // four.
    SafeArray(VarType elementType, std::vector<Bounds> bounds);

    VarType elementType() const { return m_elementType; }
    int32_t rank() const { return static_cast<int32_t>(m_bounds.size()); }
    // Bounds of dimension d, counted from 1; RunError::SubscriptOutOfRange when it does not exist or is
    // uninitialised.
    int32_t lowerBound(int32_t d) const;
    int32_t upperBound(int32_t d) const;

    // The element at these indices (one per dimension); RunError::SubscriptOutOfRange when out of range.
    const Variant& at(const std::vector<int32_t>& indices) const;
    Variant& at(const std::vector<int32_t>& indices);

  private:
    size_t offset(const std::vector<int32_t>& indices) const;
    const Bounds& bounds(int32_t d) const;

    VarType m_elementType;
    std::vector<Bounds> m_bounds;
    std::vector<Variant> m_elements;
};

// A collection: an object whose members are walked by the standard enumeration.
class Collection : public Object {
  public:
    explicit Collection(std::vector<Variant> members = {}, std::string typeName = "Collection");
    std::string typeName() const override { return m_typeName; }
    Variant evaluate(const std::string& expression) const override;
    std::vector<Variant> enumerate() const override { return m_members; }
    void add(Variant v) { m_members.push_back(std::move(v)); }
    void clear() { m_members.clear(); }

  private:
    std::vector<Variant> m_members;
    std::string m_typeName;
};

}  // namespace vutra::automation
