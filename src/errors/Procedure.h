#pragma once
// The handler every procedure carries. A procedure declares its locals, then one Procedure that
// names it and says how to dump its locals, parameters and module; it marks each numbered line
// with at(). A failure raised while it is the innermost running procedure goes straight to its
// handler, which reports and ends the program: nothing after the failing statement runs.
//
// Each module has a procedure() helper that supplies the module's name and variables, so a
// procedure gives only its own name and dumps (VUTRA_DUMP, errors/Dump.h):
//
//     int32_t hFile = 0;
//     auto proc = procedure("FileExists", [&] { return VUTRA_DUMP(hFile); },
//                           [&] { return VUTRA_DUMP(sSource); });
//     proc.at(285);
//
// A procedure long enough to have steps is an object: its locals are members, named as the report
// names them and declared before its Procedure member, and its steps are methods (window/UpdateJob.h).

#include <cstdint>
#include <functional>
#include <string>

#include "runtime/Runtime.h"

namespace vutra {

class Procedure : public Scope {
  public:
    using DumpFn = std::function<std::string()>;

    // Empty dump functions stand for a procedure without locals or parameters ("{None}").
    Procedure(const char* module, const char* name, DumpFn moduleVariables, DumpFn locals = {},
              DumpFn parameters = {});
    ~Procedure() noexcept(false);

    // Marks the start of a numbered line.
    void at(int32_t line) noexcept { m_line = line; }

    int32_t line() const noexcept { return m_line; }
    const char* module() const noexcept { return m_module; }
    const char* name() const noexcept { return m_name; }
    std::string localsText() const;  // "{None}" when it has no locals
    std::string moduleText() const;
    std::string parametersText() const;  // "{None}" when it has no parameters

    // The innermost running procedure, or null.
    static Procedure* innermost() noexcept;

  private:
    const char* m_module;
    const char* m_name;
    DumpFn m_moduleVariables, m_locals, m_parameters;
    volatile int32_t m_line = 0;  // read by the crash path, so every store must land
    int m_uncaught;
};

}  // namespace vutra
