// The XML loader over any text, as the instructions and credentials documents reach it: a text
// that loads is walked as the jobs walk it and written back, and what is written must load again.

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/xml/XmlElement.h"
#include "runtime/Runtime.h"

using vutra::xml::XmlElement;

namespace {

void walk(XmlElement& element) {
    (void)element.GetTag();
    (void)element.GetContent();
    (void)element.ChildCount();
    (void)element.GetItem("name");
    (void)element.GetValue("name");
    (void)element.HasValue("pname");
    for (auto child = element.GetFirstChild(); child;) {
        walk(*child);
        if (!child->MoveToNextSibling()) break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    // A failing call raises a run-time error, which a script handler would take.
    vutra::ErrorTrap trap;
    try {
        auto doc = XmlElement::create();
        if (!doc->LoadFromText(text)) return 0;
        walk(*doc);
        for (auto file = doc->NextWithTag(nullptr, "file"); file; file = doc->NextWithTag(file, "file"))
            (void)file->GetValue("name");
        // Writing is stable from the first text written on: a text may change once (a carriage
        // return written as such reads back as a line feed), never again.
        auto again = XmlElement::create();
        if (!again->LoadFromText(doc->GetXml())) __builtin_trap();
        const std::string written = again->GetXml();
        auto third = XmlElement::create();
        if (!third->LoadFromText(written) || third->GetXml() != written) __builtin_trap();
    } catch (const vutra::TrappedError&) {
    }
    return 0;
}
