// What the FTP client reads out of server replies itself, over any reply line: the size a SIZE
// or transfer reply announces, the text made fit to show and store, and the login cut out of it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/FtpReply.h"
#include "platform/net/NetText.h"

namespace {

void reply(std::string_view line) {
    for (const long code : {213L, 150L, 125L, 226L}) {
        const auto size = vutra::net::announcedByteCount(code, line);
        if (size && *size < -1) __builtin_trap();
        if (code == 226 && size) __builtin_trap();
    }
    const std::string shown = vutra::net::printableText(line);
    if (shown.size() > 512) __builtin_trap();
    for (const char c : shown) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F) __builtin_trap();
    }
    if (!shown.empty() && (shown.front() == ' ' || shown.back() == ' ')) __builtin_trap();
    // The login cut out of the reply: a secret of each length class, and a port.
    static const std::vector<vutra::net::SecretWord> kLogin{
        {"ann", "the user"}, {"s3cret-pw", "the password"}, {"ftp.example.com", "the update server"}};
    const auto scrubbed = vutra::net::withoutSecrets(line, kLogin, "2121");
    // Each stand-in is at most 18 bytes for a secret of at least 4: the text grows at most 5 times.
    if (scrubbed && scrubbed->size() > line.size() * 5) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    // One reply line per input line, then the whole input as one (a reply of several lines is
    // joined into one text).
    for (size_t end; (end = text.find('\n')) != std::string_view::npos; text.remove_prefix(end + 1))
        reply(text.substr(0, end));
    reply(text);
    reply(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
