// The part-record reader over any text, as a record planted beside a part reaches it: a record
// it accepts is written again and must read back the same.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/net/PartRecord.h"

using vutra::net::PartRecord;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto record = vutra::net::parsePartRecord(text);
    if (!record) return 0;
    const auto again = vutra::net::parsePartRecord(vutra::net::formatPartRecord(*record));
    if (!again) __builtin_trap();
    const PartRecord& a = *record;
    const PartRecord& b = *again;
    if (a.source.digest != b.source.digest || a.source.size != b.source.size ||
        a.source.modified != b.source.modified || a.source.etag != b.source.etag ||
        a.received != b.received || a.created != b.created)
        __builtin_trap();
    return 0;
}
