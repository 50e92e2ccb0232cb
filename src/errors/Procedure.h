#pragma once
// The handler every procedure carries. A procedure declares its locals, then one Procedure that
// names it and says how to dump its locals, parameters and module; it marks each numbered line
// with at(). A failure raised while it is the innermost running procedure goes straight to its
// handler, which reports and ends the program: nothing after the failing statement runs.
//
//     int32_t hFile = 0;
//     Procedure proc{"modGlobal", "FileExists", modGlobalVariables,
//                    [&] { return dump("hFile", hFile); }, [&] { return dump("sSource", sSource); }};
//     proc.at(285);

#include <cstdint>
#include <exception>
#include <functional>
#include <string>

namespace vutra {

// A run-time error: number, description and source.
struct ErrorInfo {
    int32_t number = 0;
    std::string description;
    std::string source;
};

// Thrown only while an ErrorTrap is the innermost scope; everywhere else a failure goes to the
// handler at the point where it is raised.
class TrappedError : public std::exception {
  public:
    explicit TrappedError(ErrorInfo info) : m_info(std::move(info)) {}
    const ErrorInfo& info() const noexcept { return m_info; }
    const char* what() const noexcept override { return m_info.description.c_str(); }

  private:
    ErrorInfo m_info;
};

// The description the language gives a run-time error number ("Type mismatch" for 13).
std::string standardDescription(int32_t number);

// True when an allocation has failed since the last call: the exception on its way is out of memory.
bool takeOutOfMemory() noexcept;

// Raises a failure into the innermost running procedure's handler (or the innermost trap).
// An empty description takes the standard one.
[[noreturn]] void raiseError(int32_t number, std::string description = {}, std::string source = "vutra");
[[noreturn]] void raiseError(ErrorInfo info);

// One running scope that catches failures: a procedure's handler or a trap.
class Scope {
  protected:
    explicit Scope(bool isTrap) noexcept;
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

  public:
    bool isTrap() const noexcept { return m_isTrap; }
    Scope* outer() const noexcept { return m_outer; }
    static Scope* innermost() noexcept;

  private:
    bool m_isTrap;
    Scope* m_outer;
};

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

// A scope in which failures are passed over: raiseError throws TrappedError for the code inside
// to catch.
class ErrorTrap : public Scope {
  public:
    ErrorTrap() noexcept : Scope(true) {}
};

// Runs one statement with failures passed over; false when it failed.
template <class F>
bool resumeNext(F&& statement) {
    ErrorTrap trap;
    try {
        statement();
        return true;
    } catch (const TrappedError&) {
        return false;
    }
}

}  // namespace vutra
