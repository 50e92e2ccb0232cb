#include "errors/Procedure.h"

#include <map>
#include <new>

#include "errors/Handler.h"

namespace vutra {
namespace {

Scope* g_top = nullptr;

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

Scope::Scope(bool isTrap) noexcept : m_isTrap(isTrap), m_outer(g_top) {
    g_top = this;
}

Scope::~Scope() {
    g_top = m_outer;
}

Scope* Scope::innermost() noexcept {
    return g_top;
}

Procedure::Procedure(const char* module, const char* name, DumpFn moduleVariables, DumpFn locals,
                     DumpFn parameters)
    : Scope(false),
      m_module(module),
      m_name(name),
      m_moduleVariables(std::move(moduleVariables)),
      m_locals(std::move(locals)),
      m_parameters(std::move(parameters)),
      m_uncaught(std::uncaught_exceptions()) {}

Procedure::~Procedure() noexcept(false) {
    // A foreign exception unwinding through a procedure is a failure of that procedure. Its
    // later locals are already gone, which is why locals are declared before the Procedure.
    if (std::uncaught_exceptions() > m_uncaught) {
        const int32_t number = takeOutOfMemory() ? 7 : 51;
        handleFailure(*this, ErrorInfo{number, standardDescription(number), "vutra"});
    }
}

bool takeOutOfMemory() noexcept {
    (void)g_newHandlerInstalled;
    const bool was = g_outOfMemory;
    g_outOfMemory = false;
    return was;
}

std::string Procedure::localsText() const {
    return m_locals ? m_locals() : "{None}";
}
std::string Procedure::moduleText() const {
    return m_moduleVariables ? m_moduleVariables() : "";
}
std::string Procedure::parametersText() const {
    return m_parameters ? m_parameters() : "{None}";
}

Procedure* Procedure::innermost() noexcept {
    for (Scope* s = g_top; s; s = s->outer()) {
        if (!s->isTrap()) return static_cast<Procedure*>(s);
    }
    return nullptr;
}

void raiseError(int32_t number, std::string description, std::string source) {
    if (description.empty()) description = standardDescription(number);
    raiseError(ErrorInfo{number, std::move(description), std::move(source)});
}

void raiseError(ErrorInfo info) {
    Scope* top = Scope::innermost();
    if (!top) unhandledFailure(info);
    if (top->isTrap()) throw TrappedError(std::move(info));
    handleFailure(*static_cast<Procedure*>(top), info);
}

}  // namespace vutra
