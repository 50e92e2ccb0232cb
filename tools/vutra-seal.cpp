// vutra-seal HOST USER: prints a credentials document for the web site. The pass phrase comes
// from VUTRA_CREDENTIALS_PASSPHRASE (else credentials_passphrase in the settings files, else the
// first line of the file credentials_passphrase_file names, as vutra takes it) and the
// password from the terminal (asked twice, not echoed) or from the first line of standard input,
// so that neither appears in the process list or the shell's history; neither is ever printed.

#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

#include "platform/crypto/Cipher.h"
#include "platform/fs/Files.h"
#include "platform/fs/Result.h"
#include "platform/settings/Settings.h"
#include "platform/xml/XmlElement.h"

namespace {

constexpr const char* kUsage =
    "Usage: VUTRA_CREDENTIALS_PASSPHRASE=... vutra-seal HOST USER [< password-file]\n"
    "       vutra-seal --help | -h | --version | -V\n"
    "\n"
    "Prints the credentials document that the web site serves at /oth/sec/ftp.xml: the update\n"
    "server HOST (host or host:port), its USER and password, each enciphered with the pass phrase\n"
    "that vutra is given as its credentials_passphrase setting. The pass phrase comes from\n"
    "VUTRA_CREDENTIALS_PASSPHRASE, else from credentials_passphrase in vutra's settings files,\n"
    "else from the first line of the file named by VUTRA_CREDENTIALS_PASSPHRASE_FILE or by\n"
    "credentials_passphrase_file in those files.\n"
    "\n"
    "On a terminal the password is asked for twice and not shown; otherwise it is the first line\n"
    "of standard input.\n"
    "\n"
    "Exit status: 0 printed, 1 enciphering or writing failed, 2 wrong usage or input.\n"
    "See vutra-seal(1).\n";

// One line that says what is wrong, and where to read how it is used.
int usage(const char* message) {
    std::cerr << "vutra-seal: " << message << "\nTry 'vutra-seal --help' for more information.\n";
    return 2;
}

// Input that cannot be sealed: the command itself was right.
int badInput(const char* message) {
    std::cerr << "vutra-seal: " << message << "\n";
    return 2;
}

bool hasControl(const std::string& s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

// The terminal's settings while echo is off, so that a signal can put them back.
termios g_savedTerminal{};
volatile std::sig_atomic_t g_echoOff = 0;

void restoreEcho() {
    if (g_echoOff) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_savedTerminal);
        g_echoOff = 0;
    }
}

void onSignal(int sig) {
    restoreEcho();
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

// One line from the terminal with echo off; nullopt at end of input.
std::optional<std::string> askHidden(const char* prompt) {
    if (::tcgetattr(STDIN_FILENO, &g_savedTerminal) != 0) return std::nullopt;
    termios quiet = g_savedTerminal;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::sigaction(sig, &sa, nullptr);
    g_echoOff = 1;
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    // Only now the prompt: nothing typed in answer to it can be shown.
    std::fputs(prompt, stderr);
    std::fflush(stderr);
    std::string line;
    const bool got = static_cast<bool>(std::getline(std::cin, line));
    restoreEcho();
    if (!got) return std::nullopt;
    return line;
}

// The password: asked twice on a terminal, else the first line of standard input.
vutra::Result<std::string> readPassword() {
    if (::isatty(STDIN_FILENO)) {
        const auto first = askHidden("Password of the update server: ");
        if (!first) return vutra::Failure{"no password was entered"};
        const auto second = askHidden("Again: ");
        if (!second || *second != *first) return vutra::Failure{"the two passwords differ"};
        return *first;
    }
    std::string password;
    if (!std::getline(std::cin, password)) return vutra::Failure{"no password on standard input"};
    if (!password.empty() && password.back() == '\r') password.pop_back();
    return password;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (argc == 2 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
        std::fputs("vutra-seal " VUTRA_VERSION_TEXT "\n", stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (argc != 3) return usage(argc < 3 ? "expects HOST and USER" : "expects only HOST and USER");
    const std::string host = argv[1];
    const std::string user = argv[2];
    if (host.empty() || user.empty() || hasControl(host) || hasControl(user))
        return usage("HOST and USER must be non-empty text without control characters");
    vutra::protectSecrets();
    const auto read = vutra::readPassphrase(vutra::fs::programFolder());
    if (!read) {
        std::cerr << "vutra-seal" << read.error().substr(read.error().find(':')) << "\n";
        return 2;
    }
    const std::string& passphrase = *read;
    if (passphrase.empty()) return usage("VUTRA_CREDENTIALS_PASSPHRASE is not set");

    const auto password = readPassword();
    if (!password) return badInput(password.error().c_str());
    if (hasControl(*password)) return badInput("the password holds control characters");

    auto doc = vutra::xml::XmlElement::create();
    doc->SetTag("ftp");
    // One salt for the document: the downloader derives its key once for all three values.
    const auto sealed =
        vutra::crypto::encipherTexts({{"host", host}, {"userid", user}, {"pw", *password}}, passphrase);
    if (!sealed) {
        std::cerr << "vutra-seal: enciphering failed\n";
        return 1;
    }
    doc->AddChild("host", (*sealed)[0]);
    doc->AddChild("userid", (*sealed)[1]);
    doc->AddChild("pw", (*sealed)[2]);
    std::cout << doc->GetXml();
    std::cout.flush();
    return std::cout ? 0 : 1;
}
