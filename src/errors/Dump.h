#pragma once
// The value dump formatter of the error report: one named value as tag-shaped text.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/automation/Variant.h"

namespace vutra {

// What a password variable shows in a report instead of its value.
inline constexpr const char* kPasswordMask = "********";

// Depth budgets: every top-level dump starts with kTopDepth; the members of a collection get at
// most kMemberDepth, the elements of an array one less than the array. A collection or array
// reached with no budget left is written as one line, <name>kDepthStop</name>, instead of its
// members.
inline constexpr int32_t kTopDepth = 99;
inline constexpr int32_t kMemberDepth = 3;
inline constexpr const char* kDepthStop = "{Dump truncated: nested too deep}";

// One named value as tag-shaped text ending in CR LF. Never fails: whatever goes wrong gives
// "{Error N formatting for output}" alone, without a line break.
std::string vbcsFormatVariable(const std::string& name, const automation::Variant& value, int32_t indent = 0,
                               int32_t depth = kTopDepth);

// True exactly when asking `array` for the lower bound of `dimension` fails with error 9.
bool vbcsIsUninitialisedDimension(const automation::Variant& array, int32_t dimension);

// Shorthand for a top-level dump.
inline std::string dump(const std::string& name, const automation::Variant& value) {
    return vbcsFormatVariable(name, value, 0);
}

// A reference to one of the program's objects: the object's dump, or {Nothing} when empty.
template <class T>
requires std::is_base_of_v<automation::Object, T> std::string dump(const std::string& name,
                                                                   const std::shared_ptr<T>& object) {
    return dump(name, automation::Variant(std::shared_ptr<automation::Object>(object)));
}

namespace detail {
// The name that starts at `pos` in a comma-separated list, blanks trimmed; moves `pos` past it.
std::string nextName(std::string_view names, size_t& pos);
}  // namespace detail

// Top-level dumps of `values`, in order, each under its name from `names` ("a, b, c").
template <class... T>
std::string dumpEach(std::string_view names, const T&... values) {
    std::string out;
    size_t pos = 0;
    ((out += dump(detail::nextName(names, pos), values)), ...);
    return out;
}

// Dumps variables under their own names: VUTRA_DUMP(strTmpDir, kxmlVars) is
// dump("strTmpDir", strTmpDir) + dump("kxmlVars", kxmlVars). The name is the report's, so a
// variable that a report shows is named as the report names it.
#define VUTRA_DUMP(...) ::vutra::dumpEach(#__VA_ARGS__, __VA_ARGS__)

// The fixed text that stands for a local of a record type: <name>{TypeName}</name>, no line break.
std::string dumpRecordLocal(const std::string& name, const std::string& typeName);

// A variable that holds a password: its element with the mask in place of the value.
std::string dumpPassword(const std::string& name);

}  // namespace vutra
