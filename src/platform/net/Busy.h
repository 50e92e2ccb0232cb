#pragma once
// The busy flag of a client: set while one of its operations runs, whose events may call the
// client again (a second operation is refused, a close waits for the end), and cleared on every
// way out of the operation.

namespace vutra::net {

class BusyScope {
  public:
    explicit BusyScope(bool& busy) : m_busy(busy) { m_busy = true; }
    ~BusyScope() { m_busy = false; }
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;

  private:
    bool& m_busy;
};

}  // namespace vutra::net
