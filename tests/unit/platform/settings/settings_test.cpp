// Settings: layered files, then the environment; typed values; an invalid one stops the program.

#include "platform/settings/Settings.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

#include "TestSupport.h"
#include "platform/fs/Digits.h"

using namespace vutra;

namespace {

// Sets (or, with nullopt, removes) one environment variable for the scope.
class EnvVar {
  public:
    EnvVar(const char* name, std::optional<std::string> value) : m_name(name) {
        if (const char* old = std::getenv(name)) m_old = old;
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~EnvVar() {
        if (m_old) {
            ::setenv(m_name, m_old->c_str(), 1);
        } else {
            ::unsetenv(m_name);
        }
    }
    EnvVar(const EnvVar&) = delete;
    EnvVar& operator=(const EnvVar&) = delete;

  private:
    const char* m_name;
    std::optional<std::string> m_old;
};

struct ValueCase {
    const char* name;
    const char* file;     // the text of the one settings file
    const char* envName;  // an environment variable to set, or nullptr
    const char* envValue;
    const char* message;  // the line on standard error, %F standing for the file; nullptr: valid
    std::function<void(const Settings&)> check;  // for a valid case
};

void PrintTo(const ValueCase& c, std::ostream* os) {
    *os << c.name;
}

const ValueCase kValueCases[] = {
    {"EveryTypedKey",
     "# comment\n\n  site_scheme = HTTP \nsite_host = [::1]:8443\nftp_tls = Require\nstall_seconds = "
     "86400\nhttp_job=1\nretries=0\n"
     "max_rate=512k\nbackground=0\nhttp_max_body=2G\ncredentials_passphrase = a#b\nmin_free_space = 0\n"
     "busy_seconds = 0\n",
     nullptr, nullptr, nullptr,
     [](const Settings& s) {
         EXPECT_EQ(s.siteScheme, "http");
         EXPECT_EQ(s.siteHost, "[::1]:8443");
         EXPECT_EQ(s.ftpTls, FtpTls::Require);
         EXPECT_EQ(s.stallSeconds, 86400);
         EXPECT_TRUE(s.httpJob);
         EXPECT_EQ(s.retries, 0);
         EXPECT_EQ(s.maxRate, 512u * 1024);
         EXPECT_FALSE(s.background);
         EXPECT_EQ(s.httpMaxBody, uint64_t{2} << 30);
         EXPECT_EQ(s.minFreeSpace, 0u);
         EXPECT_EQ(s.busySeconds, 0);
         EXPECT_EQ(s.credentialsPassphrase, "a#b");
     }},
    {"Defaults", "", nullptr, nullptr, nullptr,
     [](const Settings& s) {
         EXPECT_EQ(s.siteScheme, "https");
         EXPECT_EQ(s.ftpTls, FtpTls::Try);
         EXPECT_EQ(s.stallSeconds, 30);
         EXPECT_FALSE(s.httpJob);
         EXPECT_EQ(s.retries, 3);
         EXPECT_EQ(s.maxRate, 0u);
         EXPECT_TRUE(s.background);
         EXPECT_EQ(s.httpMaxBody, uint64_t{256} << 20);
         EXPECT_EQ(s.busySeconds, 600);
         EXPECT_TRUE(s.updateKeys.empty());
         // No components/ beside the program: the installed layout.
         EXPECT_EQ(s.componentsDir, "/opt/lib/vutra/components/");
     }},
    {"LastLineWinsAndUnknownKeyWarns", "ftp_tls = off\nftp_tlz = require\nftp_tls = require\n", nullptr,
     nullptr, "vutra: %F:2: unknown setting \"ftp_tlz\" ignored",
     [](const Settings& s) { EXPECT_EQ(s.ftpTls, FtpTls::Require); }},
    {"EnvironmentOverridesFile", "ftp_tls = off\nretries = 5\n", "VUTRA_FTP_TLS", "REQUIRE", nullptr,
     [](const Settings& s) {
         EXPECT_EQ(s.ftpTls, FtpTls::Require);
         EXPECT_EQ(s.retries, 5);
     }},
    {"EmptyVariableIsNotSet", "ftp_tls = require\n", "VUTRA_FTP_TLS", "", nullptr,
     [](const Settings& s) { EXPECT_EQ(s.ftpTls, FtpTls::Require); }},
    {"MisspeltWord", "ftp_tls = requre\n", nullptr, nullptr,
     "vutra: %F:1: ftp_tls = \"requre\": try, require or off", nullptr},
    {"YesIsNoWord", "\nftp_tls = yes\n", nullptr, nullptr,
     "vutra: %F:2: ftp_tls = \"yes\": try, require or off", nullptr},
    {"EmptyWord", "ftp_tls =\n", nullptr, nullptr, "vutra: %F:1: ftp_tls = \"\": try, require or off",
     nullptr},
    {"OtherScheme", "site_scheme = ftp\n", nullptr, nullptr,
     "vutra: %F:1: site_scheme = \"ftp\": https or http", nullptr},
    {"StallZero", "stall_seconds = 0\n", nullptr, nullptr,
     "vutra: %F:1: stall_seconds = \"0\": a whole number from 1 to 86400", nullptr},
    {"StallTooLong", "stall_seconds = 86401\n", nullptr, nullptr,
     "vutra: %F:1: stall_seconds = \"86401\": a whole number from 1 to 86400", nullptr},
    {"StallNotWhole", "stall_seconds = 1.5\n", nullptr, nullptr,
     "vutra: %F:1: stall_seconds = \"1.5\": a whole number from 1 to 86400", nullptr},
    {"RetriesNegative", "retries = -1\n", nullptr, nullptr,
     "vutra: %F:1: retries = \"-1\": a whole number from 0 to 100", nullptr},
    {"BusyTooLong", "busy_seconds = 86401\n", nullptr, nullptr,
     "vutra: %F:1: busy_seconds = \"86401\": a whole number from 0 to 86400", nullptr},
    {"HttpJobWord", "http_job = true\n", nullptr, nullptr, "vutra: %F:1: http_job = \"true\": 0 or 1",
     nullptr},
    {"SizeWithBlank", "max_rate = 10 M\n", nullptr, nullptr,
     "vutra: %F:1: max_rate = \"10 M\": a size in bytes: digits with an optional k, M or G", nullptr},
    {"SizeOverflows", "http_max_body = 99999999999999999999G\n", nullptr, nullptr,
     "vutra: %F:1: http_max_body = \"99999999999999999999G\": a size in bytes: digits with an optional k, M "
     "or G",
     nullptr},
    {"SiteHostWithAUser", "site_host = user:pw@example.com\n", nullptr, nullptr,
     "vutra: %F:1: site_host = \"user:pw@example.com\": a host name or host:port", nullptr},
    {"SiteHostWithAPath", "site_host = example.com/x\n", nullptr, nullptr,
     "vutra: %F:1: site_host = \"example.com/x\": a host name or host:port", nullptr},
    {"SiteHostPortOutOfRange", "site_host = example.com:65536\n", nullptr, nullptr,
     "vutra: %F:1: site_host = \"example.com:65536\": a host name or host:port", nullptr},
    {"LineWithoutEquals", "ftp_tls require\n", nullptr, nullptr,
     "vutra: %F:1: not a setting (expected key = value)", nullptr},
    // A pass phrase written without its key is not repeated on standard error.
    {"PassPhraseAloneOnALine", "# the pass phrase\nQx7-pL2!mZ9w\n", nullptr, nullptr,
     "vutra: %F:2: not a setting (expected key = value)", nullptr},
    // Neither a colon in place of '=' nor a pass phrase holding '=' brings the pass phrase out:
    // what stands left of '=' is repeated only when it can be a key.
    {"PassPhraseWithAColon", "credentials_passphrase: Qx7-pL2!mZ9w\n", nullptr, nullptr,
     "vutra: %F:1: not a setting (expected key = value)", nullptr},
    {"PassPhraseWithAColonAndAnEquals", "credentials_passphrase: Qx7=pL2\n", nullptr, nullptr,
     "vutra: %F:1: not a setting (expected key = value)", nullptr},
    {"ChallengeAccountWithABlank", "\nchallenge_account Qx7 = pL2\n", nullptr, nullptr,
     "vutra: %F:2: not a setting (expected key = value)", nullptr},
    {"ByteOrderMark",
     "\xEF\xBB\xBF"
     "ftp_tls = off\n",
     nullptr, nullptr, nullptr, [](const Settings& s) { EXPECT_EQ(s.ftpTls, FtpTls::Off); }},
    {"ByteOrderMarkOnlyAtTheStart", "ftp_tls = off\n\xEF\xBB\xBFretries = 1\n", nullptr, nullptr,
     "vutra: %F:2: not a setting (expected key = value)", nullptr},
    // Certificate authorities come from a regular file, or the program stops at once.
    {"CaFileMissing", "ca_file = /no/such/ca.pem\n", nullptr, nullptr,
     "vutra: %F:1: ca_file = \"/no/such/ca.pem\": a readable regular file of PEM certificates (No such file "
     "or directory)",
     nullptr},
    {"CaFileADevice", "", "VUTRA_CA_FILE", "/dev/null",
     "vutra: environment variable VUTRA_CA_FILE: ca_file = \"/dev/null\": a readable regular file of PEM "
     "certificates (not a regular file)",
     nullptr},
    {"CaFileAFolder", "ca_file = /\n", nullptr, nullptr,
     "vutra: %F:1: ca_file = \"/\": a readable regular file of PEM certificates (is a folder)", nullptr},
    {"UpdateKeysByCommasAndBlanks",
     "update_keys = ED25519:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=,ed25519:"
     "//////////////////////////////////////////8= \ted25519:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAE=,\n",
     nullptr, nullptr, nullptr,
     [](const Settings& s) {
         EXPECT_EQ(s.updateKeys,
                   (std::vector<std::string>{"ED25519:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",
                                             "ed25519:////////////////////////////////////////"
                                             "//8=",
                                             "ed25519:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAE="}));
     }},
    {"UpdateKeysShort", "update_keys = ed25519:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=, ed25519:AAAA\n",
     nullptr, nullptr,
     "vutra: %F:1: update_keys = \"ed25519:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=, ed25519:AAAA\": "
     "Ed25519 "
     "public keys, each ed25519: and the base64 of its 32 bytes, separated by commas or blanks "
     "(\"ed25519:AAAA\" is 3 bytes, not 32)",
     nullptr},
    {"UpdateKeysStrayBits", "", "VUTRA_UPDATE_KEYS", "ed25519:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAB=",
     "vutra: environment variable VUTRA_UPDATE_KEYS: update_keys = "
     "\"ed25519:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAB=\": Ed25519 public keys, each ed25519: and the "
     "base64 "
     "of its 32 bytes, separated by commas or blanks "
     "(\"ed25519:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAB=\" is "
     "not base64 after \"ed25519:\")",
     nullptr},
    {"UpdateKeysWithoutPrefix", "update_keys = AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\n", nullptr,
     nullptr,
     "vutra: %F:1: update_keys = \"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\": Ed25519 public keys, each "
     "ed25519: and the base64 of its 32 bytes, separated by commas or blanks "
     "(\"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\" does not begin with \"ed25519:\")",
     nullptr},
    // Keys once set are not emptied by a later line or layer, which says so.
    {"UpdateKeysNotEmptiedLater",
     "update_keys = ed25519:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\nupdate_keys =\n",
     "VUTRA_UPDATE_KEYS", " , ",
     "vutra: environment variable VUTRA_UPDATE_KEYS: update_keys is empty here: the keys set before it are "
     "kept",
     [](const Settings& s) {
         EXPECT_EQ(s.updateKeys,
                   std::vector<std::string>{"ed25519:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="});
     }},
    {"InvalidVariable", "", "VUTRA_STALL_SECONDS", "soon",
     "vutra: environment variable VUTRA_STALL_SECONDS: stall_seconds = \"soon\": a whole number from 1 to "
     "86400",
     nullptr},
};

class SettingsValues : public ::testing::TestWithParam<ValueCase> {};

TEST_P(SettingsValues, ReadFromOneFileAndTheEnvironment) {
    const ValueCase& c = GetParam();
    test::TempDir dir;
    const std::string file = dir.path() + "vutra.conf";
    test::writeFile(file, c.file);
    std::optional<EnvVar> env;
    if (c.envName) env.emplace(c.envName, c.envValue);
    const SettingsRead r = readSettings({{file, true}}, "/opt/vutra/");
    if (c.message) {
        std::string expected = c.message;
        if (const auto at = expected.find("%F"); at != std::string::npos) expected.replace(at, 2, file);
        ASSERT_FALSE(r.messages.empty());
        EXPECT_EQ(r.messages.back(), expected);
    }
    EXPECT_EQ(r.valid, c.check != nullptr);
    if (c.check && r.valid) c.check(r.settings);
}

INSTANTIATE_TEST_SUITE_P(Cases, SettingsValues, ::testing::ValuesIn(kValueCases),
                         [](const auto& p) { return std::string(p.param.name); });

// A size as the reserve's text names it: the largest unit that divides it exactly.
TEST(Settings, SizesAreWrittenWithTheirLargestExactUnit) {
    EXPECT_EQ(Settings{}.minFreeSpace, uint64_t{64} << 20);
    const std::pair<uint64_t, const char*> cases[] = {{0, "0"},
                                                      {1000, "1000"},
                                                      {1024, "1k"},
                                                      {uint64_t{64} << 20, "64M"},
                                                      {(uint64_t{1} << 30) + 1024, "1048577k"},
                                                      {uint64_t{1000000} << 30, "1000000G"}};
    for (const auto& [bytes, text] : cases) EXPECT_EQ(sizeText(bytes), text);
}

TEST(Settings, ComponentsBesideTheProgramWinOverTheInstalledLayout) {
    EnvVar unset("VUTRA_COMPONENTS_DIR", std::nullopt);
    // A system folder of programs gives the installed layout; a folder that cannot be known, none.
    EXPECT_EQ(readSettings({}, "/usr/local/bin/").settings.componentsDir, "/usr/local/lib/vutra/components/");
    EXPECT_EQ(readSettings({}, "").settings.componentsDir, "");
    test::TempDir dir;
    ASSERT_EQ(::mkdir((dir.path() + "bin").c_str(), 0700), 0);
    EXPECT_EQ(readSettings({}, dir.path() + "bin/").settings.componentsDir,
              dir.path() + "lib/vutra/components/");
    ASSERT_EQ(::mkdir((dir.path() + "bin/components").c_str(), 0700), 0);
    EXPECT_EQ(readSettings({}, dir.path() + "bin/").settings.componentsDir, dir.path() + "bin/components/");
}

TEST(Settings, LaterFilesOverrideEarlierOnesKeyByKey) {
    test::TempDir dir;
    test::writeFile(dir.path() + "a.conf", "site_host = a.example\nftp_tls = off\nretries = 7\n");
    test::writeFile(dir.path() + "c.conf", "ftp_tls = require\n");
    EnvVar env("VUTRA_RETRIES", "9");
    const SettingsRead r = readSettings(
        {{dir.path() + "a.conf"}, {dir.path() + "missing.conf"}, {dir.path() + "c.conf"}}, "/p/");
    ASSERT_TRUE(r.valid);
    EXPECT_TRUE(r.messages.empty());
    EXPECT_EQ(r.settings.siteHost, "a.example");
    EXPECT_EQ(r.settings.ftpTls, FtpTls::Require);
    EXPECT_EQ(r.settings.retries, 9);
}

// The maker's keys stay when a later file (the machine's, the user's) has an empty update_keys;
// other keys there still count, and a later file may name other keys.
TEST(Settings, AnEmptyUpdateKeysInALaterFileKeepsTheKeys) {
    test::TempDir dir;
    const std::string key = "ed25519:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
    const std::string other = "ed25519:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAE=";
    test::writeFile(dir.path() + "a.conf", "update_keys = " + key + "\n");
    test::writeFile(dir.path() + "b.conf", "\nupdate_keys =\nretries = 4\n");
    test::writeFile(dir.path() + "c.conf", "update_keys = " + other + "\n");
    SettingsRead r = readSettings({{dir.path() + "a.conf"}, {dir.path() + "b.conf"}}, "/p/");
    ASSERT_TRUE(r.valid);
    EXPECT_EQ(r.messages,
              std::vector<std::string>{"vutra: " + dir.path() +
                                       "b.conf:2: update_keys is empty here: the keys set before it are "
                                       "kept"});
    EXPECT_EQ(r.settings.updateKeys, std::vector<std::string>{key});
    EXPECT_EQ(r.settings.retries, 4);
    // Empty with nothing before it: no keys, and nothing to say.
    r = readSettings({{dir.path() + "b.conf"}, {dir.path() + "c.conf"}}, "/p/");
    EXPECT_TRUE(r.messages.empty());
    EXPECT_EQ(r.settings.updateKeys, std::vector<std::string>{other});
}

TEST(Settings, AFileThatCannotBeReadIsInvalid) {
    test::TempDir dir;
    // A folder where a file should be, and a file that must exist but does not.
    for (const SettingsFile& f :
         {SettingsFile{dir.path(), false}, SettingsFile{dir.path() + "none.conf", true}}) {
        const SettingsRead r = readSettings({f}, "/p/");
        EXPECT_FALSE(r.valid) << f.path;
        ASSERT_EQ(r.messages.size(), 1u);
        EXPECT_EQ(r.messages[0].rfind("vutra: " + f.path + ": the settings file cannot be read (", 0), 0u)
            << r.messages[0];
    }
}

TEST(Settings, FilesInOrderOrTheOneNamedByVutraConfig) {
    EnvVar home("HOME", "/home/ann");
    {
        EnvVar config("VUTRA_CONFIG", "/x/my.conf");
        const auto files = settingsFiles("/opt/vutra/bin/");
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(files[0].path, "/x/my.conf");
        EXPECT_TRUE(files[0].mustExist);
    }
    EnvVar config("VUTRA_CONFIG", "");  // empty: not set
    for (const auto& [xdg, user] : {std::pair<const char*, const char*>{"/cfg", "/cfg/vutra/vutra.conf"},
                                    {"", "/home/ann/.config/vutra/vutra.conf"}}) {
        EnvVar x("XDG_CONFIG_HOME", xdg);
        const auto files = settingsFiles("/opt/vutra/bin/");
        ASSERT_EQ(files.size(), 3u);
        EXPECT_EQ(files[0].path, "/opt/vutra/bin/vutra.conf");
        EXPECT_EQ(files[1].path, "/etc/vutra/vutra.conf");
        EXPECT_EQ(files[2].path, user);
        for (const auto& f : files) EXPECT_FALSE(f.mustExist);
    }
    // Beside an installed program the file would be any program's (/usr/bin/vutra.conf); where
    // the program's folder cannot be known there is no such layer either.
    EnvVar x("XDG_CONFIG_HOME", "/cfg");
    for (const char* folder : {"/usr/bin/", "/usr/local/bin/", ""}) {
        const auto files = settingsFiles(folder);
        ASSERT_EQ(files.size(), 2u) << folder;
        EXPECT_EQ(files[0].path, "/etc/vutra/vutra.conf");
        EXPECT_EQ(files[1].path, "/cfg/vutra/vutra.conf");
    }
}

// Settings choose the code that is loaded: a settings file or components folder that someone other
// than root and the running user could have written is refused, as ssh refuses such files. So is
// a settings file over 1 MiB, before it is read.
TEST(Settings, AFileOthersCouldHaveWrittenOrTooLargeIsInvalid) {
    EnvVar unset("VUTRA_COMPONENTS_DIR", std::nullopt);
    test::TempDir dir;
    const std::string conf = dir.path() + "vutra.conf", components = dir.path() + "components";
    const bool root = ::geteuid() == 0;
    struct Case {
        const char* what;
        std::function<bool()> make;  // false: this case cannot be made by this user
        std::string error;           // empty: valid
    } const cases[] = {
        {"mode 0644", [&] { return ::chmod(conf.c_str(), 0644) == 0; }, ""},
        {"mode 0666", [&] { return ::chmod(conf.c_str(), 0666) == 0; },
         "vutra: " + conf + ": the settings file is not used: it is writable by every user"},
        {"another user's", [&] { return root && ::chown(conf.c_str(), 65534, 65534) == 0; },
         "vutra: " + conf +
             ": the settings file is not used: it is owned by user nobody, neither root nor the "
             "running user"},
        // nogroup is no one's own group.
        {"a shared group may write it",
         [&] { return root && ::chown(conf.c_str(), 0, 65534) == 0 && ::chmod(conf.c_str(), 0664) == 0; },
         "vutra: " + conf +
             ": the settings file is not used: it is writable by the group nogroup, not the "
             "owner's own"},
        // Blank lines after the setting.
        {"exactly 1 MiB",
         [&] {
             test::writeFile(conf, "retries = 1\n" + std::string((1 << 20) - 12, '\n'));
             return true;
         },
         ""},
        {"over 1 MiB",
         [&] {
             test::writeFile(conf, "retries = 1\n" + std::string((1 << 20) - 11, '\n'));
             return true;
         },
         "vutra: " + conf + ": the settings file is larger than 1 MiB"},
        {"components anyone may write",
         [&] {
             return ::setenv("VUTRA_COMPONENTS_DIR", components.c_str(), 1) == 0 &&
                    ::chmod(components.c_str(), 01777) == 0;
         },
         "vutra: " + components + "/: the components folder is not used: it is writable by every user"},
        {"components of the running user", [&] { return ::chmod(components.c_str(), 0755) == 0; }, ""},
    };
    ASSERT_EQ(::mkdir(components.c_str(), 0755), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink(conf.c_str());
        test::writeFile(conf, "retries = 1\n");
        if (!c.make()) {
            std::cout << "not tried here: " << c.what << "\n";
            continue;
        }
        const SettingsRead r = readSettings({{conf, true}}, "/opt/vutra/");
        EXPECT_EQ(r.valid, c.error.empty());
        EXPECT_EQ(r.messages,
                  c.error.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.error});
    }
}

// credentials_passphrase_file: the first line of a regular file, read without waiting, when the
// pass phrase itself is not set; a file that cannot be read is an invalid setting.
TEST(Settings, PassPhraseFile) {
    EnvVar phrase("VUTRA_CREDENTIALS_PASSPHRASE", std::nullopt);
    EnvVar phraseFile("VUTRA_CREDENTIALS_PASSPHRASE_FILE", std::nullopt);
    test::TempDir dir;
    const std::string d = dir.path();
    test::writeFile(d + "crlf", "first line \r\nsecond\n");
    test::writeFile(d + "bare", "no line end");
    test::writeFile(d + "empty", "");
    test::writeFile(d + "bom", "\xEF\xBB\xBFphrase\n");
    ASSERT_EQ(::mkfifo((d + "fifo").c_str(), 0600), 0);
    struct Case {
        std::string settings;
        std::string variable;  // VUTRA_CREDENTIALS_PASSPHRASE_FILE; empty: not set
        std::string passphrase;
        std::string error;  // the line on standard error when the settings are invalid
    };
    const Case cases[] = {
        {"credentials_passphrase_file = " + d + "crlf\n", "", "first line ", ""},
        {"credentials_passphrase_file = " + d + "bare\n", "", "no line end", ""},
        {"credentials_passphrase_file = " + d + "empty\n", "", "", ""},
        {"credentials_passphrase_file = " + d + "bom\n", "", "phrase", ""},
        // The variable overrides the file's key, as every variable does.
        {"credentials_passphrase_file = " + d + "missing\n", d + "crlf", "first line ", ""},
        // The pass phrase itself wins, and the file is then not read.
        {"credentials_passphrase = given\ncredentials_passphrase_file = " + d + "missing\n", "", "given", ""},
        {"credentials_passphrase_file = " + d + "missing\n", "", "",
         "vutra: " + d + "missing: the pass phrase file cannot be read (No such file or directory)"},
        {"", d, "", "vutra: " + d + ": the pass phrase file cannot be read (is a folder)"},
        {"credentials_passphrase_file = " + d + "fifo\n", "", "",
         "vutra: " + d + "fifo: the pass phrase file cannot be read (not a regular file)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings + " and " + c.variable);
        test::writeFile(d + "vutra.conf", c.settings);
        EnvVar variable("VUTRA_CREDENTIALS_PASSPHRASE_FILE", c.variable);
        const SettingsRead r = readSettings({{d + "vutra.conf", true}}, "/opt/vutra/");
        if (!c.error.empty()) {
            EXPECT_FALSE(r.valid);
            EXPECT_EQ(r.messages, std::vector<std::string>{c.error});
            continue;
        }
        ASSERT_TRUE(r.valid) << (r.messages.empty() ? "" : r.messages.back());
        EXPECT_EQ(r.settings.credentialsPassphrase, c.passphrase);
    }
}

// What the chosen job needs and is empty is named with where to set it: the files read, else the
// variable alone.
TEST(Settings, MissingSettingsNameTheKeyAndWhereToSetIt) {
    const std::string site = "vutra: site_host is not set (set it in /a.conf, /b.conf or VUTRA_SITE_HOST)";
    const std::string phrase =
        "vutra: credentials_passphrase is not set (set it in /a.conf, /b.conf or "
        "VUTRA_CREDENTIALS_PASSPHRASE, "
        "or name a file holding it in credentials_passphrase_file or VUTRA_CREDENTIALS_PASSPHRASE_FILE)";
    struct Case {
        const char* host;
        const char* passphrase;
        bool httpJob;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"", "", false, {site, phrase}}, {"example.com", "", false, {phrase}},
        {"", "p", false, {site}},        {"example.com", "p", false, {}},
        {"", "", true, {site}},          {"example.com", "", true, {}},
    };
    for (const auto& c : cases) {
        Settings s;
        s.siteHost = c.host;
        s.credentialsPassphrase = c.passphrase;
        s.httpJob = c.httpJob;
        EXPECT_EQ(missingSettings(s, {"/a.conf", "/b.conf"}), c.lines)
            << c.host << "|" << c.passphrase << c.httpJob;
    }
    EXPECT_EQ(missingSettings(Settings{}, {}).front(),
              "vutra: site_host is not set (set it in VUTRA_SITE_HOST)");
}

// The program itself: an invalid setting stops it before any window or file, with status 4.
TEST(Settings, TheProgramStopsOnAnInvalidSettingAndWarnsOfAnUnknownOne) {
    test::TempDir dir;
    const std::string conf = dir.path() + "vutra.conf", transcript = dir.path() + "t.jsonl";
    ASSERT_EQ(::mkfifo((dir.path() + "fifo").c_str(), 0600), 0);
    struct Case {
        std::optional<std::string> text;  // nullopt: no file
        std::map<std::string, std::string> env;
        int status;
        std::string err;
    } cases[] = {
        {"ftp_tls = requre\n", {}, 4, "vutra: " + conf + ":1: ftp_tls = \"requre\": try, require or off\n"},
        {"",
         {{"VUTRA_HTTP_JOB", "yes"}},
         4,
         "vutra: environment variable VUTRA_HTTP_JOB: http_job = \"yes\": 0 or 1\n"},
        {std::nullopt,
         {},
         4,
         "vutra: " + conf + ": the settings file cannot be read (No such file or directory)\n"},
        // Valid: the run goes on and finds no environment file (status 3).
        {"colour = blue\n",
         {},
         3,
         "vutra: " + conf + ":1: unknown setting \"colour\" ignored\nvutra: the environment file \"" +
             dir.path() + "no-env.xml\" was not found. Try 'vutra --help'.\n"},
        // A pass phrase written without its key is not repeated.
        {"Qx7-pL2!mZ9w\n", {}, 4, "vutra: " + conf + ":1: not a setting (expected key = value)\n"},
        // Missing for the FTP job (the default): named before the missing environment file is.
        {"site_host = example.com\n",
         {{"VUTRA_SITE_HOST", ""}, {"VUTRA_CREDENTIALS_PASSPHRASE", ""}},
         4,
         "vutra: credentials_passphrase is not set (set it in " + conf +
             " or VUTRA_CREDENTIALS_PASSPHRASE, or name a file holding it in credentials_passphrase_file or "
             "VUTRA_CREDENTIALS_PASSPHRASE_FILE)\n"},
        // A FIFO of authorities would hold the credentials fetch for ever: refused at start.
        {"ca_file = " + dir.path() + "fifo\n",
         {},
         4,
         "vutra: " + conf + ":1: ca_file = \"" + dir.path() +
             "fifo\": a readable regular file of PEM certificates (not a regular file)\n"},
        {"credentials_passphrase_file = " + dir.path() + "\n",
         {{"VUTRA_CREDENTIALS_PASSPHRASE", ""}},
         4,
         "vutra: " + dir.path() + ": the pass phrase file cannot be read (is a folder)\n"},
    };
    for (const auto& c : cases) {
        ::unlink(conf.c_str());
        ::unlink(transcript.c_str());
        if (c.text) test::writeFile(conf, *c.text);
        auto env = c.env;
        env["VUTRA_CONFIG"] = conf;
        env["VUTRA_UI"] = "headless";
        env["VUTRA_TRANSCRIPT"] = transcript;
        const auto r = test::run({VUTRA_BIN, dir.path() + "no-env.xml"}, test::withJobSettings(env));
        EXPECT_EQ(r.status, c.status) << c.err;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
        // No window operation happened before an invalid setting was found.
        EXPECT_EQ(test::exists(transcript), c.status != 4) << c.err;
    }
}

// No core file and no tracing by other users once the program holds secrets (in a child, so that
// this test process stays as it was).
TEST(Settings, ProtectSecretsMakesTheProcessUndumpable) {
    const auto child = [] {
        protectSecrets();
        rlimit core{};
        ::getrlimit(RLIMIT_CORE, &core);
        return ::prctl(PR_GET_DUMPABLE) == 0 && core.rlim_cur == 0 && core.rlim_max == 0 ? 0 : 1;
    };
    const test::RunResult r = test::Process(child).wait();
    EXPECT_TRUE(r.exited() && r.status == 0);
}

// Every transfer setting reaches the options the job's transfers follow: a row that forgets what
// it feeds would leave its option at the default whatever the file says.
TEST(Settings, TransferSettingsFeedTheirOptions) {
    Settings s;
    s.stallSeconds = 7;
    s.retries = 9;
    s.maxRate = 12345;
    s.caFile = "/ca.pem";
    s.ftpTls = FtpTls::Off;
    s.siteScheme = "http";
    s.minFreeSpace = 4096;
    s.credentialsPassphrase = "secret";
    s.connections = 5;
    s.busySeconds = 11;
    const net::TransferOptions o = transferOptionsOf(s);
    EXPECT_EQ(o.stallSeconds, 7);
    EXPECT_EQ(o.retries, 9);
    EXPECT_EQ(o.maxRate, 12345u);
    EXPECT_EQ(o.caFile, "/ca.pem");
    EXPECT_EQ(o.ftpTls, net::FtpTls::Off);
    EXPECT_EQ(o.siteScheme, "http");
    EXPECT_EQ(o.minFreeSpace, 4096u);
    EXPECT_EQ(o.credentialsPassphrase, "secret");
    EXPECT_EQ(o.connections, 5);
    EXPECT_EQ(o.busySeconds, 11);
}

std::string sourceFile(const std::string& path) {
    std::ifstream in(std::string(VUTRA_SOURCE_DIR) + "/" + path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Each match's first group, over the whole text.
std::set<std::string> matches(const std::string& text, const std::regex& pattern) {
    std::set<std::string> found;
    for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it)
        found.insert((*it)[1].str());
    return found;
}

// The example file: a key set or shown commented out at the start of a line ("#key = value").
std::set<std::string> confKeys(const std::string& text) {
    return matches(text, std::regex(R"(^#?([a-z_]+) =)", std::regex::multiline));
}

// The manual page: the words of each tagged item's tag in its SETTINGS section.
std::set<std::string> manKeys(const std::string& text) {
    const size_t from = text.find("\n.SH SETTINGS\n");
    const size_t to = text.find("\n.SH ", from + 1);
    if (from == std::string::npos) return {};
    const std::string section = text.substr(from, to == std::string::npos ? to : to - from);
    std::set<std::string> keys;
    for (const std::string& tag : matches(section, std::regex(R"(\n\.TP\n\.BR? ([^\n]*))"))) {
        std::istringstream words(tag);
        for (std::string w; words >> w;) {
            if (w.find('"') == std::string::npos) keys.insert(w);
        }
    }
    return keys;
}

// The settings page: the key and its variable in each row of its table.
std::set<std::string> pageKeys(const std::string& text) {
    return matches(text, std::regex(R"(\n\| `([a-z_]+` \| `VUTRA_[A-Z_]+)` \|)"));
}

// The documents name exactly the keys of the table: none missing, none that is not one.
TEST(Settings, TheDocumentsListTheKeysOfTheTable) {
    std::set<std::string> keys, rows;
    for (const SettingKey& k : settingKeys()) {
        keys.insert(k.key);
        rows.insert(std::string(k.key) + "` | `" + k.variable);
    }
    const struct {
        const char* path;
        std::set<std::string> (*keysOf)(const std::string&);
        const std::set<std::string>& expected;
    } documents[] = {
        {"packaging/vutra.conf", confKeys, keys},
        {"packaging/vutra.1", manKeys, keys},
        {"docs/settings.md", pageKeys, rows},
    };
    for (const auto& d : documents) {
        const std::string text = sourceFile(d.path);
        ASSERT_FALSE(text.empty()) << d.path;
        const std::set<std::string> named = d.keysOf(text);
        for (const auto& k : d.expected) EXPECT_TRUE(named.count(k)) << d.path << " lacks " << k;
        for (const auto& k : named) EXPECT_TRUE(d.expected.count(k)) << d.path << " names " << k;
    }
}

// The documents' key lists, read as the check above reads them.
TEST(Settings, TheDocumentReadersFindTheKeysAsWritten) {
    EXPECT_EQ(confKeys("# prose = not a key\n#retries = 3\nmax_rate = 0\n  #ca_file = x\n"),
              (std::set<std::string>{"retries", "max_rate"}));
    EXPECT_EQ(manKeys(".SH OPTIONS\n.TP\n.B help\n.SH SETTINGS\n.TP\n.B retries\nText.\n.TP\n"
                      ".BR dev_env_path \", \" http_job\n.SH ENVIRONMENT\n.TP\n.B HOME\n"),
              (std::set<std::string>{"retries", "dev_env_path", "http_job"}));
    EXPECT_EQ(pageKeys("| key | environment variable | what |\n| `retries` | `VUTRA_RETRIES` | times |\n"),
              (std::set<std::string>{"retries` | `VUTRA_RETRIES"}));
}

}  // namespace
