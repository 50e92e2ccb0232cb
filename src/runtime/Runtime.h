#pragma once
// The pieces that stand in for the language's run-time: error information, raising a failure, the
// scopes that catch one (a procedure's handler or a trap that passes failures over), and the
// descriptions the language gives its error numbers. Every layer may use it; it uses none.

#include <cstdint>
#include <exception>
#include <string>
#include <utility>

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

// The run-time error numbers the program raises, named after the descriptions the language gives
// them: reports and their readers know them by number.
enum class RunError : int32_t {
    InvalidCall = 5,
    Overflow = 6,
    OutOfMemory = 7,
    SubscriptOutOfRange = 9,
    DivisionByZero = 11,
    TypeMismatch = 13,
    Internal = 51,
    FileNotFound = 53,
    PathFileAccess = 75,
    PathNotFound = 76,
    ObjectNotSet = 91,
    CannotCreateObject = 429,
    NoSuchMember = 438,
};

constexpr int32_t errorNumber(RunError error) noexcept {
    return static_cast<int32_t>(error);
}

// The description the language gives a run-time error number ("Type mismatch" for 13).
std::string standardDescription(int32_t number);

// True when an allocation has failed since the last call: the exception on its way is out of memory.
bool takeOutOfMemory() noexcept;

// Raises a failure into the innermost running procedure's handler (or the innermost trap).
// An empty description takes the standard one.
[[noreturn]] void raiseError(int32_t number, std::string description = {}, std::string source = "vutra");
[[noreturn]] void raiseError(RunError error, std::string description = {}, std::string source = "vutra");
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

// Where a failure goes that no trap passes over: `handler` is the innermost running scope that is
// not a trap, or null when none runs. It must not return. The error-report layer installs it; until
// then such a failure is written to standard error and ends the program with status 1.
using FailureSink = void (*)(Scope* handler, const ErrorInfo& error);
void setFailureSink(FailureSink sink) noexcept;

}  // namespace vutra
