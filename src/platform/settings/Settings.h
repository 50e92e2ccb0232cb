#pragma once
// Settings of the build: read from vutra.conf in the program's folder, each overridable by an
// environment variable. Nothing here has a compiled-in value that is secret.

#include <cstdint>
#include <string>

namespace vutra {

struct Settings {
    std::string siteHost;               // site_host: the maker's web site, host or host:port
    std::string credentialsPassphrase;  // credentials_passphrase
    std::string supportEmail;           // support_email
    std::string devEnvPath;             // dev_env_path
    std::string httpDefaultHost;        // http_default_host
    std::string challengeAccount;       // challenge_account
    std::string componentsDir;          // components_dir, ends in '/'
    std::string siteScheme = "https";   // site_scheme: https or http
    std::string ftpTls = "try";         // ftp_tls: try, require or off
    std::string caFile;                 // ca_file: extra trusted authorities (PEM)
    int stallSeconds = 30;              // stall_seconds
    uint64_t httpMaxBody = 256ull << 20;  // http_max_body: the most of one answer's body kept in memory
    std::string httpJob;                // http_job: "1" makes the window run the HTTP update job
};

// Parses `key = value` lines (a line starting with '#' is a comment) over the defaults, then applies the
// environment overrides. Unknown keys are ignored.
Settings parseSettings(const std::string& confText, const std::string& programFolder);

// The settings of this run, read on first use from the program's folder and the environment.
const Settings& settings();
// Replaces the settings of this run (tests).
void setSettings(const Settings& s);

struct Version {
    int major, minor, revision;
};
Version programVersion();

}  // namespace vutra
