#include "errors/Handler.h"

#include <csignal>
#include <cstdio>
#include <new>

#include "errors/Support.h"
#include "platform/fs/Exit.h"
#include "platform/ui/FrontEnd.h"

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
    std::string where;
    bool handedOver = false;
    try {
        where = "error " + std::to_string(error.number) + " (" + error.description + ") in " + proc.module() +
                "." + proc.name() + " at line " + std::to_string(proc.line());
        vbcsStoreError(error, proc.line());
        std::string locals = dumpText([&] { return proc.localsText(); });
        std::string moduleText = dumpText([&] { return proc.moduleText(); });
        std::string parameters = dumpText([&] { return proc.parametersText(); });
        std::string module = proc.module();
        std::string procedure = proc.name();
        vbcsHandleError(vbcsErrorNumber, module, procedure, vbcsErrorDescription, vbcsErrorLine, locals,
                        moduleText, parameters);
        handedOver = true;
    } catch (...) {
        // Whatever went wrong in the hand-over, the program ends here.
    }
    try {
        const HandOver& h = lastHandOver();
        std::string outcome;
        if (!handedOver) {
            outcome = "the report could not be handed to errs.Error";
        } else if (h.boxShown) {
            outcome = "no errs.Error component: the \"Application Error\" box was shown";
        } else if (!h.action.empty()) {
            outcome = "report saved as " + h.action;
        } else {
            outcome = "the report was handed to errs.Error";
        }
        ui::frontEnd().notice(where + "; " + outcome);
    } catch (...) {
        // The log line is a courtesy; the exit status still tells.
    }
    endProgram(kExitError);
}

void unhandledFailure(const ErrorInfo& error) {
    std::fprintf(stderr, "vutra: unhandled failure: %s (%d)\n", error.description.c_str(), error.number);
    endProgram(kExitError);
}

}  // namespace vutra
