#pragma once
// What a procedure's handler does with a failure: report it and end the program.

#include "errors/Procedure.h"

namespace vutra {

// Runs the handler of `proc` for `error`: capture, locals, module and parameters texts, the
// hand-over, then the end of the program (status 1). A failure while a handler already runs ends
// the program at once, without another report. Never returns.
[[noreturn]] void handleFailure(Procedure& proc, const ErrorInfo& error);

// A failure with no running handler: the program ends without a report.
[[noreturn]] void unhandledFailure(const ErrorInfo& error);

// True once a handler has begun.
bool handlerRunning() noexcept;

}  // namespace vutra
