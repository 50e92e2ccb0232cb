#include "platform/net/Fetch.h"

namespace vutra::net {

std::optional<std::string> fetchText(const std::string&) { return std::nullopt; }

}  // namespace vutra::net
