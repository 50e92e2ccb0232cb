#pragma once
// The value dump formatter of the error report.

#include <cstdint>
#include <string>

#include "platform/automation/Variant.h"

namespace vutra {

// One named value as tag-shaped text ending in CR LF; never fails.
std::string vbcsFormatVariable(const std::string& name, const automation::Variant& value, int32_t indent = 0);

// Shorthand for a top-level dump.
inline std::string dump(const std::string& name, const automation::Variant& value) {
    return vbcsFormatVariable(name, value, 0);
}

// The fixed text that stands for a local of a record type: <name>{TypeName}</name>, no line break.
std::string dumpRecordLocal(const std::string& name, const std::string& typeName);

// A variable that holds a password: its element with the mask in place of the value.
std::string dumpPassword(const std::string& name);

}  // namespace vutra
