#pragma once
// The rows both update jobs run with update_keys set: the good path and each attack on a signed
// release, with what the run must show. Each job's suite runs them against its own server.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Process.h"
#include "TestSupport.h"

namespace vutra::test {

struct SigningKey {
    std::string pem;
    std::string pub;  // as update_keys takes it: "ed25519:" + base64
};
SigningKey newSigningKey();

// The remote folder of a job, signed, and what a row may change in it before the run.
struct SignedScene {
    std::string folder;     // the remote folder on disk, ending in '/'
    std::string statePath;  // the state file in the data folder
    std::string job;        // the job as the state file names it: "ftp" or "http"
    std::string address;    // the address of the folder in the state file's earlier form
    SigningKey key, other;  // the maker's key, and one the program does not know
    std::string keys;       // the update_keys of the run
    uint64_t version = 3;
    int64_t expires = 0;
    std::vector<std::string> listed;  // the paths the manifest lists

    // Files the folder holds; all but "extra.txt" are listed. The folder is then signed by `key`.
    SignedScene(std::string folder, std::string statePath, std::string job, std::string address);
    // Writes vutra-manifest.xml and vutra-manifest.xml.sig for the files as they are now.
    void sign(const SigningKey& by) const;
    // Writes `text` as the manifest, and its signature by `by`.
    void signText(const std::string& text, const SigningKey& by) const;
};

struct SignedCase {
    const char* name;
    std::function<void(SignedScene&)> arrange;   // after the folder is signed
    std::vector<std::string> entries;            // the instructions' entries, by path
    std::map<std::string, std::string> failing;  // entry path -> a fragment of its error text
    std::string refusal;                         // a fragment of the manifest's refusal; empty: accepted
    uint64_t stateAfter = 3;                     // the version the state file holds for the job after
    int manifestFetches = 1;                     // times the job asks for the manifest
    std::vector<std::string> neverAsked = {};    // entries the job must not ask the server for
    std::map<std::string, std::string> entrySha256 = {};  // an entry's own "sha256", by path
};
void PrintTo(const SignedCase& c, std::ostream* os);

std::vector<SignedCase> signedCases();

// The instructions' entry of `path` for a row: title "Entry <path>", `pathAttributes` naming the
// path (pname and name, or name alone), and the row's own "sha256" for it, if any.
std::string signedEntry(const SignedCase& c, const std::string& path, const std::string& pathAttributes);

// What a run of `c` must have left and said. `timesAsked(path)`: how often the server was asked
// for the file at that path of the remote folder.
void checkSignedRun(const SignedCase& c, const SignedScene& scene, const RunResult& r, const std::string& dd,
                    const std::function<int(const std::string&)>& timesAsked);

}  // namespace vutra::test
