#include "platform/settings/Settings.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include "platform/fs/Files.h"

namespace vutra {
namespace {

std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return {};
    const auto e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

struct Key {
    const char* conf;
    const char* env;
    std::string Settings::*field;
};

const Key kKeys[] = {
    {"site_host", "VUTRA_SITE_HOST", &Settings::siteHost},
    {"credentials_passphrase", "VUTRA_CREDENTIALS_PASSPHRASE", &Settings::credentialsPassphrase},
    {"support_email", "VUTRA_SUPPORT_EMAIL", &Settings::supportEmail},
    {"dev_env_path", "VUTRA_DEV_ENV_PATH", &Settings::devEnvPath},
    {"http_default_host", "VUTRA_HTTP_DEFAULT_HOST", &Settings::httpDefaultHost},
    {"challenge_account", "VUTRA_CHALLENGE_ACCOUNT", &Settings::challengeAccount},
    {"components_dir", "VUTRA_COMPONENTS_DIR", &Settings::componentsDir},
    {"site_scheme", "VUTRA_SITE_SCHEME", &Settings::siteScheme},
    {"ftp_tls", "VUTRA_FTP_TLS", &Settings::ftpTls},
    {"ca_file", "VUTRA_CA_FILE", &Settings::caFile},
    {"http_job", "VUTRA_HTTP_JOB", &Settings::httpJob},
};

std::optional<Settings>& current() {
    static std::optional<Settings> s;
    return s;
}

void setStall(Settings& s, const std::string& text) {
    try {
        const int v = std::stoi(text);
        if (v > 0) s.stallSeconds = v;
    } catch (...) {
        // A value that is not a number keeps the default.
    }
}

// Digits with an optional k, M or G (1024-based); anything else keeps the default.
void setMaxBody(Settings& s, const std::string& text) {
    if (text.empty() || text.size() > 19 || !std::isdigit(static_cast<unsigned char>(text[0]))) return;
    size_t used = 0;
    const unsigned long long n = std::stoull(text, &used);
    const std::string suffix = text.substr(used);
    const int shift = suffix.empty()                   ? 0
                      : suffix == "k" || suffix == "K" ? 10
                      : suffix == "m" || suffix == "M" ? 20
                      : suffix == "g" || suffix == "G" ? 30
                                                       : -1;
    if (shift < 0 || n == 0 || n > (UINT64_MAX >> shift)) return;
    s.httpMaxBody = n << shift;
}

}  // namespace

Settings parseSettings(const std::string& confText, const std::string& programFolder) {
    Settings s;
    s.componentsDir = programFolder + "components/";
    std::istringstream in(confText);
    std::string line;
    while (std::getline(in, line)) {
        // Only whole lines are comments, so a value may hold '#'.
        if (trim(line).rfind('#', 0) == 0) continue;
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = trim(line.substr(0, eq));
        const std::string value = trim(line.substr(eq + 1));
        if (key == "stall_seconds") setStall(s, value);
        if (key == "http_max_body") setMaxBody(s, value);
        for (const auto& k : kKeys) {
            if (key == k.conf) s.*k.field = value;
        }
    }
    for (const auto& k : kKeys) {
        if (const char* v = std::getenv(k.env)) s.*k.field = v;
    }
    if (const char* v = std::getenv("VUTRA_STALL_SECONDS")) setStall(s, v);
    if (const char* v = std::getenv("VUTRA_HTTP_MAX_BODY")) setMaxBody(s, v);
    if (!s.componentsDir.empty() && s.componentsDir.back() != '/') s.componentsDir += '/';
    return s;
}

const Settings& settings() {
    auto& s = current();
    if (!s) {
        const std::string folder = fs::programFolder();
        std::ifstream in(folder + "vutra.conf");
        std::stringstream text;
        text << in.rdbuf();
        s = parseSettings(text.str(), folder);
    }
    return *s;
}

void setSettings(const Settings& s) { current() = s; }

Version programVersion() { return {VUTRA_VERSION_MAJOR, VUTRA_VERSION_MINOR, VUTRA_VERSION_REVISION}; }

}  // namespace vutra
