#pragma once
// Running a built program, a shell script or a tool as a child process: the one way the tests
// start another program.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vutra::test {

struct RunResult {
    int status = -1;          // exit status, or 128 + signal
    int signal = 0;           // the signal that ended it; 0 when it exited
    bool coreDumped = false;  // it left a core file
    std::string out, err;
    bool exited() const { return signal == 0; }
};

// A running child. Its environment is the test's, changed by `env` (an empty value removes the
// variable). Whatever is left running when the object goes is killed and reaped.
class Process {
  public:
    enum class Stdio {
        Pipes,     // standard output and error each into a pipe, read by read() and wait()
        OutOnly,   // standard output into a pipe; standard error stays the test's
        Terminal,  // a pseudo-terminal for input and output, as a user at a terminal
    };

    explicit Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                     Stdio stdio = Stdio::Pipes);
    // Runs `body` in a forked copy of the test process, for code that ends its process or changes
    // it for good; the child ends with the status `body` returns, unless `body` ends it first.
    explicit Process(const std::function<int()>& body, Stdio stdio = Stdio::Pipes);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return m_pid; }
    // What standard output (or the terminal) gives next, waiting at most `timeout` for it;
    // nullopt at its end or on time-out. What is read is kept for wait()'s result too.
    std::optional<std::string> read(std::chrono::milliseconds timeout);
    // The first line of standard output without its line end; "" when none came within `timeout`.
    std::string readLine(std::chrono::milliseconds timeout);
    // Types on the terminal (Stdio::Terminal only).
    void write(const std::string& text);
    void kill(int signal);
    // Reads what is left of the output and waits for the end; kills the child at the deadline.
    RunResult wait(std::chrono::seconds timeout = std::chrono::seconds(60));

  private:
    // Forks; the child sets up its standard streams and runs `child`, which must not return.
    void start(const std::function<void()>& child, Stdio stdio);

    pid_t m_pid = -1;
    int m_out = -1;  // standard output, or the terminal
    int m_err = -1;
    RunResult m_result;
    bool m_reaped = false;
};

// Runs a program to its end, at most `timeoutSeconds`.
RunResult run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
              int timeoutSeconds = 60);

}  // namespace vutra::test
