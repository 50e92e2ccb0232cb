#pragma once
// What a procedure's handler does with a failure: report it and end the program.

#include "errors/Procedure.h"

namespace vutra {

// Runs the handler of `proc` for `error`; never returns.
[[noreturn]] void handleFailure(Procedure& proc, const ErrorInfo& error);

// A failure with no running handler: the program ends without a report.
[[noreturn]] void unhandledFailure(const ErrorInfo& error);

}  // namespace vutra
