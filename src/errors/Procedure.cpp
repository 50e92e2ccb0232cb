#include "errors/Procedure.h"

#include "errors/Handler.h"

namespace vutra {
namespace {

// A scope that is not a trap is a procedure: only Procedure makes one.
[[noreturn]] void toHandler(Scope* handler, const ErrorInfo& error) {
    if (!handler) unhandledFailure(error);
    handleFailure(*static_cast<Procedure*>(handler), error);
}

const bool g_sinkInstalled = (setFailureSink(toHandler), true);

}  // namespace

Procedure::Procedure(const char* module, const char* name, DumpFn moduleVariables, DumpFn locals,
                     DumpFn parameters)
    : Scope(false),
      m_module(module),
      m_name(name),
      m_moduleVariables(std::move(moduleVariables)),
      m_locals(std::move(locals)),
      m_parameters(std::move(parameters)),
      m_uncaught(std::uncaught_exceptions()) {
    (void)g_sinkInstalled;
}

Procedure::~Procedure() noexcept(false) {
    // A foreign exception unwinding through a procedure is a failure of that procedure. Its
    // later locals are already gone, which is why locals are declared before the Procedure.
    if (std::uncaught_exceptions() > m_uncaught) {
        const int32_t number = errorNumber(takeOutOfMemory() ? RunError::OutOfMemory : RunError::Internal);
        handleFailure(*this, ErrorInfo{number, standardDescription(number), "vutra"});
    }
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
    for (Scope* s = Scope::innermost(); s; s = s->outer()) {
        if (!s->isTrap()) return static_cast<Procedure*>(s);
    }
    return nullptr;
}

}  // namespace vutra
