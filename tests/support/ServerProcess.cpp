#include "ServerProcess.h"

#include <cstdlib>

namespace vutra::test {
namespace {

std::vector<std::string> command(const std::string& script, const std::vector<std::string>& args) {
    // -B: no byte-code cache of the shared module beside the sources.
    std::vector<std::string> argv{"/usr/bin/python3", "-B",
                                  std::string(VUTRA_TEST_SERVERS_DIR) + "/" + script};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

}  // namespace

// Its standard error stays the test's, so that what a server says on failing shows in the log.
ServerProcess::ServerProcess(const std::string& script, const std::vector<std::string>& args)
    : m_process(command(script, args), {}, Process::Stdio::OutOnly) {
    const std::string line = m_process.readLine(std::chrono::seconds(10));
    if (line.rfind("PORT ", 0) == 0) m_port = std::atoi(line.c_str() + 5);
}

}  // namespace vutra::test
