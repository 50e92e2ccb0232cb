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
        {errorNumber(RunError::InvalidCall), "Invalid procedure call or argument"},
        {errorNumber(RunError::Overflow), "Overflow"},
        {errorNumber(RunError::OutOfMemory), "Out of memory"},
        {errorNumber(RunError::SubscriptOutOfRange), "Subscript out of range"},
        {errorNumber(RunError::DivisionByZero), "Division by zero"},
        {errorNumber(RunError::TypeMismatch), "Type mismatch"},
        {errorNumber(RunError::Internal), "Internal error"},
        {errorNumber(RunError::FileNotFound), "File not found"},
        {errorNumber(RunError::PathFileAccess), "Path/File access error"},
        {errorNumber(RunError::PathNotFound), "Path not found"},
        {errorNumber(RunError::ObjectNotSet), "Object variable or With block variable not set"},
        {errorNumber(RunError::CannotCreateObject), "Component can't create object"},
        {errorNumber(RunError::NoSuchMember), "Object doesn't support this property or method"},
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

void raiseError(RunError error, std::string description, std::string source) {
    raiseError(errorNumber(error), std::move(description), std::move(source));
}

void raiseError(ErrorInfo info) {
    Scope* top = Scope::innermost();
    if (top && top->isTrap()) throw TrappedError(std::move(info));
    if (g_sink) g_sink(top, info);
    std::fprintf(stderr, "vutra: unhandled failure: %s (%d)\n", info.description.c_str(), info.number);
    std::_Exit(1);
}

}  // namespace vutra
