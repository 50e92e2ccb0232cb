#include "errors/Dump.h"

namespace vutra {

std::string vbcsFormatVariable(const std::string& name, const automation::Variant& value, int32_t indent) {
    const std::string pad(static_cast<size_t>(indent < 0 ? 0 : indent), ' ');
    const std::string bare = name.substr(0, name.find(' '));
    std::string text;
    switch (value.type()) {
        case automation::vtEmpty: text = "{Empty}"; break;
        case automation::vtDispatch: {
            const auto* obj = value.object();
            text = (obj && *obj) ? "{" + (*obj)->typeName() + "}" : "{Nothing}";
            break;
        }
        default: text = value.toText();
    }
    return pad + "<" + name + ">" + text + "</" + bare + ">\r\n";
}

std::string dumpRecordLocal(const std::string& name, const std::string& typeName) {
    return "<" + name + ">{" + typeName + "}</" + name + ">";
}

std::string dumpPassword(const std::string& name) { return "<" + name + ">********</" + name + ">\r\n"; }

}  // namespace vutra
