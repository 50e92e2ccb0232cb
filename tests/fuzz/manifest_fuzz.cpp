// The signed manifest's readers over any text, as a server (or a maker's mistake) may hand them
// over: a text that reads as a manifest is written again and must read back equal; the key and
// signature texts read only as what their writers make.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/crypto/Ed25519.h"
#include "platform/xml/Manifest.h"

using namespace vutra;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto m = manifest::parseManifest(text)) {
        for (const auto& [path, listed] : m->files) {
            if (!manifest::listablePath(path) || listed.sha256.size() != 64) __builtin_trap();
        }
        const auto back = manifest::parseManifest(manifest::manifestText(*m));
        if (!back || !(*back == *m)) __builtin_trap();
    }
    if (const auto key = crypto::parsePublicKey(text)) {
        // Any case of the prefix reads; what is written is the one form of the key.
        if (crypto::publicKeyText(*key).substr(8) != text.substr(8)) __builtin_trap();
    }
    if (const auto sig = crypto::parseSignature(text)) {
        const std::string written = crypto::signatureText(*sig);
        if (written != text && written.substr(0, written.size() - 1) != text) __builtin_trap();
    }
    return 0;
}
