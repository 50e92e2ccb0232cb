#pragma once
// Helpers shared by the tests: temporary folders, files, loopback ports and a certificate.

#include <map>
#include <string>
#include <vector>

#include "Process.h"

namespace vutra::test {

// A fresh folder under /tmp, removed with everything in it at the end of the scope (by the
// process that made it, not by a forked child that ends).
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
    int m_owner;
};

// A file system of a fixed size (a tmpfs, "96m") mounted over the folder `path`, in a mount
// namespace of this process's own, so that nothing outside sees it and it goes with the process;
// unmounted at the end of the scope. Needs root, and a process that runs one thread.
class SmallDisk {
  public:
    SmallDisk(const std::string& path, const std::string& size);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    // Why none could be mounted; empty when it is.
    const std::string& failure() const { return m_failure; }

  private:
    std::string m_path;
    std::string m_failure;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);
bool exists(const std::string& path);
// Names in a folder, sorted; hidden names included.
std::vector<std::string> listFolder(const std::string& path);
// The lines of a file that are not empty (a transcript: each a JSON object as text).
std::vector<std::string> readLines(const std::string& path);

// A loopback port that nothing listens on: bound, then closed.
int deadPort();

// `env` with what a run of the program needs before it looks at its environment file, where `env`
// does not set it: a site host (a loopback port that nothing listens on) and a pass phrase.
std::map<std::string, std::string> withJobSettings(std::map<std::string, std::string> env = {});
// Returns once a server on this loopback port has taken a connection from its backlog, which
// it does only when its accepting loop runs; false when that takes more than 10 s.
bool awaitAccepting(int port);

// A self-signed certificate for 127.0.0.1 and its key, PEM files made once per test process.
// Throws when openssl fails.
struct Certificate {
    std::string cert, key;
};
const Certificate& certificate();

}  // namespace vutra::test
