#include "errors/Handler.h"

#include <csignal>
#include <cstdio>
#include <new>

#include "errors/Support.h"
#include "platform/fs/Exit.h"

namespace vutra {
namespace {

volatile std::sig_atomic_t g_handling = 0;

// One dump text of the handler; a dump that fails in a way its formatter could not catch still
// leaves the error text in its place.
template <class F>
std::string dumpText(F&& f) {
    ErrorTrap trap;
    try {
        return f();
    } catch (const TrappedError& e) {
        return "{Error " + std::to_string(e.info().number) + " formatting for output}";
    } catch (const std::bad_alloc&) {
        takeOutOfMemory();
        return "{Error 7 formatting for output}";
    } catch (...) {
        return "{Error 51 formatting for output}";
    }
}

}  // namespace

bool handlerRunning() noexcept {
    return g_handling != 0;
}

void handleFailure(Procedure& proc, const ErrorInfo& error) {
    if (g_handling) endProgram(kExitError);
    g_handling = 1;
    try {
        vbcsStoreError(error, proc.line());
        std::string locals = dumpText([&] { return proc.localsText(); });
        std::string moduleText = dumpText([&] { return proc.moduleText(); });
        std::string parameters = dumpText([&] { return proc.parametersText(); });
        std::string module = proc.module();
        std::string procedure = proc.name();
        vbcsHandleError(vbcsErrorNumber, module, procedure, vbcsErrorDescription, vbcsErrorLine, locals,
                        moduleText, parameters);
    } catch (...) {
        // Whatever went wrong in the hand-over, the program ends here.
    }
    endProgram(kExitError);
}

void unhandledFailure(const ErrorInfo& error) {
    std::fprintf(stderr, "vutra: unhandled failure: %s (%d)\n", error.description.c_str(), error.number);
    endProgram(kExitError);
}

}  // namespace vutra
