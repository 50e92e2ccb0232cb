#include "platform/net/Sink.h"

namespace vutra::net {

bool MemorySink::acceptsAnnounced(int64_t announced) {
    if (announced >= 0 && static_cast<uint64_t>(announced) > m_limit) m_full = true;
    return !m_full;
}

bool MemorySink::receive(const char* data, size_t size, int64_t) {
    if (m_out.size() + size > m_limit) {
        m_full = true;
        return false;
    }
    m_out.append(data, size);
    return true;
}

}  // namespace vutra::net
