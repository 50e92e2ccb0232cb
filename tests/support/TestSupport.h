#pragma once
// Helpers shared by the tests: temporary folders, files, and running a built program.

#include <map>
#include <string>
#include <vector>

namespace vutra::test {

// A fresh folder under /tmp, removed with everything in it at the end of the scope.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    // The folder's path, ending in '/'.
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);
bool exists(const std::string& path);
// Names in a folder, sorted; hidden names included.
std::vector<std::string> listFolder(const std::string& path);

// A loopback port that nothing listens on: bound, then closed.
int deadPort();

// Writes a self-signed certificate for 127.0.0.1 and its key into the folder (ending in '/') as
// cert.pem and key.pem; false when openssl fails.
bool makeCertificate(const std::string& folder);

struct RunResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out, err;
};

// Runs a program with extra environment variables (an empty value removes the variable) and
// waits for it, at most timeoutSeconds.
RunResult run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
              int timeoutSeconds = 60);

// The lines of a transcript file, each a JSON object as text.
std::vector<std::string> readLines(const std::string& path);

}  // namespace vutra::test
