#include "platform/net/Upcoming.h"

#include <sys/stat.h>

namespace vutra::net {

bool leftForItsTurn(const UpcomingFile& f) {
    struct stat st {};
    // A symlink is not followed: whatever it is, the turn sees to it.
    return !f.sha256.empty() && ::lstat(f.localPath.c_str(), &st) == 0;
}

}  // namespace vutra::net
