#include "runtime/Runtime.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>

namespace vutra {
namespace {

Scope* g_top = nullptr;
FailureSink g_sink = nullptr;

// An exception unwinding through a procedure cannot be inspected there; a failed allocation marks
// itself so that the handler reports it as out of memory.
volatile bool g_outOfMemory = false;

void onOutOfMemory() {
    g_outOfMemory = true;
    throw std::bad_alloc();
}

const bool g_newHandlerInstalled = (std::set_new_handler(onOutOfMemory), true);

}  // namespace

std::string standardDescription(int32_t number) {
    static const std::map<int32_t, std::string> kTexts = {
        {5, "Invalid procedure call or argument"},
        {6, "Overflow"},
        {7, "Out of memory"},
        {9, "Subscript out of range"},
        {11, "Division by zero"},
        {13, "Type mismatch"},
        {51, "Internal error"},
        {53, "File not found"},
        {75, "Path/File access error"},
        {76, "Path not found"},
        {91, "Object variable or With block variable not set"},
        {429, "Component can't create object"},
        {438, "Object doesn't support this property or method"},
    };
    const auto it = kTexts.find(number);
    return it != kTexts.end() ? it->second : "Application-defined or object-defined error";
}

bool takeOutOfMemory() noexcept {
    (void)g_newHandlerInstalled;
    const bool was = g_outOfMemory;
    g_outOfMemory = false;
    return was;
}

Scope::Scope(bool isTrap) noexcept : m_isTrap(isTrap), m_outer(g_top) {
    g_top = this;
}

Scope::~Scope() {
    g_top = m_outer;
}

Scope* Scope::innermost() noexcept {
    return g_top;
}

void setFailureSink(FailureSink sink) noexcept {
    g_sink = sink;
}

void raiseError(int32_t number, std::string description, std::string source) {
    if (description.empty()) description = standardDescription(number);
    raiseError(ErrorInfo{number, std::move(description), std::move(source)});
}

void raiseError(ErrorInfo info) {
    Scope* top = Scope::innermost();
    if (top && top->isTrap()) throw TrappedError(std::move(info));
    if (g_sink) g_sink(top, info);
    std::fprintf(stderr, "vutra: unhandled failure: %s (%d)\n", info.description.c_str(), info.number);
    std::_Exit(1);
}

}  // namespace vutra
