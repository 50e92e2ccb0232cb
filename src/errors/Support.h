#pragma once
// The error-reporting support module: the error state, the report and its hand-over to the
// error-report component, and the exception filter that turns crashes into failures.

#include <cstdint>
#include <string>

#include "errors/Procedure.h"

namespace vutra {

// The error state, written by vbcsStoreError (vbcsHasInitialised by vbcsInitialise).
extern std::string vbcsComponentID;  // nothing assigns it
extern bool vbcsHasInitialised;
extern int32_t vbcsErrorNumber;
extern std::string vbcsErrorDescription;
extern int32_t vbcsErrorLine;
extern std::string vbcsErrorSource;

// Captures a failure and the statement number at which it happened.
void vbcsStoreError(const ErrorInfo& error, int32_t line);

// The dumps of the program's globals, then of the six error-state variables.
std::string vbcsGlobalVariables();

// Hands down the dumps of the program's globals, which live above this layer; until then a
// report shows the error state alone.
void setProgramGlobals(std::string (*dumpGlobals)());

// The program's version as major.minor.revision.
std::string versionText();

// The report text around the locals, module and parameters texts (CR LF line ends, no line break
// after the closing tag).
std::string reportText(const std::string& locals, const std::string& moduleText,
                       const std::string& parameters);

// The text of the message box shown when the error-report component cannot be created.
std::string fallbackMessage(const std::string& module, const std::string& procedure, int32_t line,
                            const std::string& description, int32_t number);

// Hands the report to a new "errs.Error" component and gives its Action text; without the
// component it shows the "Application Error" box instead and gives empty text. A failure of the
// component is raised as a failure of the caller.
std::string vbcsHandleError(int32_t& number, std::string& module, std::string& procedure,
                            std::string& description, int32_t& line, std::string& locals,
                            std::string& moduleText, std::string& parameters);

// How the last hand-over ended, for the run's log: the fallback box, or the component's Action.
struct HandOver {
    bool boxShown = false;
    std::string action;
};
const HandOver& lastHandOver();

// Installs the exception filter once (signals stand in for the platform's exceptions).
void vbcsInitialise();

// The platform's exception record: its code and the record of a nested exception.
struct ExceptionRecord {
    uint32_t code = 0;
    const ExceptionRecord* next = nullptr;
};
struct ExceptionPointers {
    const ExceptionRecord* record = nullptr;
    void* context = nullptr;
};

// Raises the last record of the chain as failure 10000 OR (code AND 0x8EF), source
// "vbcsExceptionFilter", into the innermost running procedure's handler; without one the
// program ends with no report. Returns 0 only if control ever came back.
int32_t vbcsExceptionFilter(const ExceptionPointers* pointers);

// The exception's name, or "Unknown (&HXXXXXXXX)".
std::string vbcsExceptionName(uint32_t code);

}  // namespace vutra
