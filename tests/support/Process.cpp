#include "Process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>

extern char** environ;

namespace vutra::test {
namespace {

// The test's environment with the changes applied, as execve wants it. Built before the fork:
// between fork and exec only async-signal-safe calls are allowed, since other threads of the
// test (loopback servers) may hold the allocator's lock.
std::vector<std::string> environment(const std::map<std::string, std::string>& changes) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const auto eq = entry.find('=');
        if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [name, value] : changes) {
        if (value.empty()) {
            vars.erase(name);
        } else {
            vars[name] = value;
        }
    }
    std::vector<std::string> out;
    for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
    return out;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> p;
    for (auto& t : texts) p.push_back(t.data());
    p.push_back(nullptr);
    return p;
}

void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

Process::Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                 Stdio stdio) {
    std::vector<std::string> args = argv;
    std::vector<std::string> vars = environment(env);
    const std::vector<char*> argp = pointers(args);
    const std::vector<char*> envp = pointers(vars);
    start(
        [&] {
            ::execve(argp[0], argp.data(), envp.data());
            ::_exit(127);
        },
        stdio);
}

Process::Process(const std::function<int()>& body, Stdio stdio) {
    start([&] { ::_exit(body()); }, stdio);
}

void Process::start(const std::function<void()>& child, Stdio stdio) {
    // What the test has buffered would otherwise be written twice.
    std::fflush(nullptr);
    if (stdio == Stdio::Terminal) {
        m_pid = ::forkpty(&m_out, nullptr, nullptr, nullptr);
        if (m_pid < 0) throw std::runtime_error("forkpty failed");
        if (m_pid == 0) child();
        return;
    }
    int out[2] = {-1, -1}, err[2] = {-1, -1};
    if (::pipe2(out, O_CLOEXEC) != 0 || (stdio == Stdio::Pipes && ::pipe2(err, O_CLOEXEC) != 0)) {
        throw std::runtime_error("pipe failed");
    }
    m_pid = ::fork();
    if (m_pid < 0) throw std::runtime_error("fork failed");
    if (m_pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        if (err[1] >= 0) ::dup2(err[1], STDERR_FILENO);
        for (const int fd : {out[0], out[1], err[0], err[1]}) {
            if (fd >= 0) ::close(fd);
        }
        child();
    }
    ::close(out[1]);
    m_out = out[0];
    if (err[1] >= 0) {
        ::close(err[1]);
        m_err = err[0];
    }
}

Process::~Process() {
    if (!m_reaped && m_pid > 0) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
    closeFd(m_out);
    closeFd(m_err);
}

std::optional<std::string> Process::read(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (m_out >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        // Standard error is read alongside, so that a child writing much of it never blocks.
        pollfd fds[2] = {{m_out, POLLIN, 0}, {m_err, POLLIN, 0}};
        const int n = ::poll(fds, m_err >= 0 ? 2 : 1, static_cast<int>(left.count()));
        if (n < 0 && errno != EINTR) return std::nullopt;
        if (n <= 0) continue;
        char buf[4096];
        if (m_err >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            const ssize_t got = ::read(m_err, buf, sizeof buf);
            if (got <= 0) {
                closeFd(m_err);
            } else {
                m_result.err.append(buf, static_cast<size_t>(got));
            }
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            // A terminal whose last writer has gone reads as an error (EIO), not as an end.
            const ssize_t got = ::read(m_out, buf, sizeof buf);
            if (got <= 0) {
                closeFd(m_out);
                return std::nullopt;
            }
            std::string piece(buf, static_cast<size_t>(got));
            m_result.out += piece;
            return piece;
        }
    }
    return std::nullopt;
}

std::string Process::readLine(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (m_result.out.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !read(left)) return "";
    }
    return m_result.out.substr(0, m_result.out.find('\n'));
}

void Process::write(const std::string& text) {
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(m_out, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

void Process::kill(int signal) {
    if (!m_reaped && m_pid > 0) ::kill(m_pid, signal);
}

RunResult Process::wait(std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (m_out >= 0 || m_err >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            kill(SIGKILL);
            break;
        }
        if (m_out >= 0) {
            read(left);
            continue;
        }
        // Only standard error is left open.
        pollfd p{m_err, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[4096];
        const ssize_t got = ::read(m_err, buf, sizeof buf);
        if (got <= 0) {
            closeFd(m_err);
        } else {
            m_result.err.append(buf, static_cast<size_t>(got));
        }
    }
    closeFd(m_out);
    closeFd(m_err);
    if (!m_reaped && m_pid > 0) {
        int st = 0;
        while (::waitpid(m_pid, &st, 0) < 0 && errno == EINTR) {
        }
        m_reaped = true;
        if (WIFEXITED(st)) {
            m_result.status = WEXITSTATUS(st);
        } else if (WIFSIGNALED(st)) {
            m_result.signal = WTERMSIG(st);
            m_result.status = 128 + m_result.signal;
            m_result.coreDumped = WCOREDUMP(st);
        }
    }
    return m_result;
}

RunResult run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
              int timeoutSeconds) {
    return Process(argv, env).wait(std::chrono::seconds(timeoutSeconds));
}

}  // namespace vutra::test
