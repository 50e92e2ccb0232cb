#pragma once
// Settings of the build: read once at start from up to three vutra.conf files (the program's
// folder, /etc/vutra/, the user's config folder; VUTRA_CONFIG names one file instead), each later
// one overriding the keys it sets, then one environment variable per key. Values are typed and
// checked; nothing here has a compiled-in value that is secret.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/fs/Result.h"
#include "platform/net/TransferOptions.h"

namespace vutra {

using net::FtpTls;

// The transfer settings' defaults are those of the options they feed: the clients and the part
// files below need them too, and cannot look up here. (A function, not a global, so that a
// Settings made during static initialisation still sees them.)
inline net::TransferOptions transferDefaults() {
    return {};
}

struct Settings {
    std::string siteHost;               // site_host: the maker's web site, host or host:port
    std::string credentialsPassphrase;  // credentials_passphrase
    std::string supportEmail;           // support_email
    std::string devEnvPath;             // dev_env_path
    std::string httpDefaultHost;        // http_default_host
    std::string challengeAccount;       // challenge_account
    std::string componentsDir;          // components_dir, ends in '/'
    // site_scheme: "https" or "http", always lower case
    std::string siteScheme = transferDefaults().siteScheme;
    FtpTls ftpTls = transferDefaults().ftpTls;           // ftp_tls
    std::string caFile;                                  // ca_file: extra trusted authorities (PEM)
    int stallSeconds = transferDefaults().stallSeconds;  // stall_seconds: 1 to 86400
    bool httpJob = false;                                // http_job: the window runs the HTTP update job
    int retries = transferDefaults().retries;            // retries: 0 to 100
    uint64_t maxRate = transferDefaults().maxRate;       // max_rate: bytes per second, 0 is no cap
    bool background = true;                              // background: low CPU and I/O priority
    uint64_t httpMaxBody = 256u << 20;                   // http_max_body: bytes of one answer kept in memory
    // min_free_space: bytes a download leaves free, 0 is no reserve
    uint64_t minFreeSpace = transferDefaults().minFreeSpace;
    int connections = transferDefaults().connections;  // connections: downloads under way at once, 1 to 8
    // busy_seconds: the job's waits on busy servers, 0 to 86400
    int busySeconds = transferDefaults().busySeconds;

    // credentials_passphrase_file: the file whose first line is the pass phrase when that is empty
    std::string credentialsPassphraseFile;

    // update_keys: the maker's Ed25519 public keys as written ("ed25519:" and base64), each checked
    // to be one; crypto::parsePublicKeys turns them into keys. Empty: no signature is asked for.
    std::vector<std::string> updateKeys;
};

// What a job's transfers follow, from these settings: each row of the settings table that feeds
// an option gives it.
net::TransferOptions transferOptionsOf(const Settings& s);

// A key of the settings table as the documents name it.
struct SettingKey {
    const char* key;
    const char* variable;  // its environment variable
    const char* what;      // one line on what it sets
};
std::vector<SettingKey> settingKeys();

// One settings file to read; a missing one is skipped unless it must exist.
struct SettingsFile {
    std::string path;
    bool mustExist = false;
};

// The files to read, in order: VUTRA_CONFIG alone when it is set, else vutra.conf in the program's
// folder, /etc/vutra/ and $XDG_CONFIG_HOME/vutra/ (default ~/.config). The program's folder gives
// none when it is a system folder of programs (/usr/bin/, /usr/local/bin/: the file there would
// be nobody's) or unknown (empty).
std::vector<SettingsFile> settingsFiles(const std::string& programFolder);

struct SettingsRead {
    Settings settings;
    std::vector<std::string> messages;  // lines for standard error: warnings, then the error if any
    bool valid = true;
    std::vector<std::string> filesRead;  // the settings files that were there and were read
};

// Reads the files in order over the defaults, then the environment. Stops at the first invalid
// line or variable.
SettingsRead readSettings(const std::vector<SettingsFile>& files, const std::string& programFolder);

// Reads the settings of this run. Warnings go to standard error; an invalid setting ends the
// program there with exit status 4 before it has done anything else.
void loadSettings();
// The lines naming each setting that the chosen job needs and that is empty (site_host; the pass
// phrase for the FTP job), each saying where to set it: in one of `where` (settings files) or its
// environment variable. Empty when nothing is missing.
std::vector<std::string> missingSettings(const Settings& s, const std::vector<std::string>& where);
// Ends the program with exit status 4 when a setting the chosen job needs is empty, having named
// it: the job could only fail, and would blame the network.
void requireJobSettings();
// The settings of this run; loads them on first use.
const Settings& settings();
// Replaces the settings of this run (tests).
void setSettings(const Settings& s);

// The pass phrase alone, as a tool that needs nothing else reads it: VUTRA_CREDENTIALS_PASSPHRASE,
// else credentials_passphrase from the settings files; when that is empty, the first line of the
// file that credentials_passphrase_file names (VUTRA_CREDENTIALS_PASSPHRASE_FILE first). Other
// keys are neither checked nor reported. Fails, with the line for standard error, when a file
// cannot be read.
Result<std::string> readPassphrase(const std::string& programFolder);

// From here on the process writes no core file and cannot be traced by other users: it holds the
// pass phrase and, later, the deciphered login.
void protectSecrets();

// With `background` set, the process yields to the user's work from here on: its CPU priority is
// lowered (nice +10) and its disk access takes the idle class. Threads started later inherit both,
// so call it before any. What the system refuses (a sandbox) is left as it was.
void applyBackgroundPriority();

struct Version {
    int major, minor, revision;
};
Version programVersion();

}  // namespace vutra
