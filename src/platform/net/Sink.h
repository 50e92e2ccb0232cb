#pragma once
// Where the body of a download goes: the resumable part on disk, a bounded buffer in memory, and
// later a link that decodes and hands on. The transfer only hands pieces over; what they become
// is the sink's.

#include <cstddef>
#include <cstdint>
#include <string>

namespace vutra::net {

class Sink {
  public:
    virtual ~Sink() = default;
    // A size the server announced before any data (the whole file's): false when the sink cannot
    // take that much, so that the transfer stops before it begins.
    virtual bool acceptsAnnounced(int64_t announced) = 0;
    // The next piece, of a whole whose size is `announced` (negative: not announced). False stops
    // the transfer.
    virtual bool receive(const char* data, size_t size, int64_t announced) = 0;
    // Bytes taken so far, any resumed before this transfer included.
    virtual uint64_t received() const = 0;

  protected:
    Sink() = default;
    Sink(const Sink&) = default;
    Sink& operator=(const Sink&) = default;
};

// A fetch into memory: at most `limit` bytes, counted as they come (an announced size is no
// promise); past it the fetch stops and full() says so.
class MemorySink final : public Sink {
  public:
    MemorySink(std::string& out, uint64_t limit) : m_out(out), m_limit(limit) {}

    bool acceptsAnnounced(int64_t announced) override;
    bool receive(const char* data, size_t size, int64_t announced) override;
    uint64_t received() const override { return m_out.size(); }
    // The data went, or was announced to go, past the limit.
    bool full() const { return m_full; }
    uint64_t limit() const { return m_limit; }

  private:
    std::string& m_out;
    uint64_t m_limit;
    bool m_full = false;
};

}  // namespace vutra::net
