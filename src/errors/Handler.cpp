#include "errors/Handler.h"

#include <cstdio>

#include "platform/fs/Exit.h"

namespace vutra {

void handleFailure(Procedure& proc, const ErrorInfo& error) {
    std::fprintf(stderr, "vutra: %s.%s line %d: %s (%d)\n", proc.module(), proc.name(), proc.line(),
                 error.description.c_str(), error.number);
    endProgram(kExitError);
}

void unhandledFailure(const ErrorInfo& error) {
    std::fprintf(stderr, "vutra: unhandled failure: %s (%d)\n", error.description.c_str(), error.number);
    endProgram(kExitError);
}

}  // namespace vutra
