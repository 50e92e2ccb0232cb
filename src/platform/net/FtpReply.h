#pragma once
// What the FTP client reads out of a server's reply text itself (libcurl reads the rest).

#include <optional>
#include <string_view>

namespace vutra::net {

// The size a reply of a download announces: the SIZE reply (213) is the number alone; a transfer
// reply (125, 150) may end in "(N bytes)". Nothing when the reply announces no size; -1 when what
// it announces is not a byte count (digits only, at most 18 of them).
std::optional<long long> announcedByteCount(long replyCode, std::string_view text);

}  // namespace vutra::net
