// vutra-seal HOST USER: prints a credentials document for the web site. The pass phrase comes
// from VUTRA_CREDENTIALS_PASSPHRASE (else credentials_passphrase in the settings files) and the
// password from the first line of standard input, so that neither appears in the process list or
// the shell's history; neither is ever printed.

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

#include "platform/crypto/Cipher.h"
#include "platform/fs/Files.h"
#include "platform/settings/Settings.h"
#include "platform/xml/XmlElement.h"

namespace {

int usage(const char* message) {
    std::cerr << "vutra-seal: " << message << "\n"
              << "usage: VUTRA_CREDENTIALS_PASSPHRASE=... vutra-seal HOST USER < password-file\n";
    return 2;
}

bool hasControl(const std::string& s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return usage("expects HOST and USER");
    const std::string host = argv[1];
    const std::string user = argv[2];
    if (host.empty() || user.empty() || hasControl(host) || hasControl(user))
        return usage("HOST and USER must be non-empty text without control characters");
    vutra::protectSecrets();
    std::string passphrase, error;
    if (!vutra::readPassphrase(vutra::fs::programFolder(), passphrase, error)) {
        std::cerr << "vutra-seal" << error.substr(error.find(':')) << "\n";
        return 2;
    }
    if (passphrase.empty()) return usage("VUTRA_CREDENTIALS_PASSPHRASE is not set");

    std::string password;
    if (!std::getline(std::cin, password)) return usage("no password on standard input");
    if (!password.empty() && password.back() == '\r') password.pop_back();
    if (hasControl(password)) return usage("the password holds control characters");

    auto doc = vutra::xml::XmlElement::create();
    doc->SetTag("ftp");
    // One salt for the document: the downloader derives its key once for all three values.
    const auto sealed = vutra::crypto::encipherTexts({host, user, password}, passphrase);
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
