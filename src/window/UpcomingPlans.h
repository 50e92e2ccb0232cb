#pragma once
// The files of the entries after the current one, planned as the window of downloads begun ahead
// reaches them: a long list costs no more than the window, however many entries it has.

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "platform/net/Upcoming.h"
#include "platform/xml/XmlElement.h"

namespace vutra {

class UpcomingPlans {
  public:
    // The file an entry asks for, or none when it would be refused.
    using Plan = std::function<std::optional<net::FileRequest>(xml::XmlElement& entry)>;

    // `first`: the "file" entry of the first turn; its siblings after it are the later entries.
    UpcomingPlans(const xml::XmlPtr& first, Plan plan);

    // At each turn in order: the files of the next "file" entries after this turn's own, at most
    // `most` of them, an entry that would be refused left out.
    std::vector<net::UpcomingFile> next(size_t most);

  private:
    void planUpTo(size_t turn, size_t most);

    Plan m_plan;
    std::deque<std::pair<size_t, net::UpcomingFile>> m_ahead;  // with the turn of its entry
    xml::XmlPtr m_cursor;     // the first entry not yet planned; empty once past the last
    size_t m_cursorTurn = 0;  // the turn of m_cursor when it is a "file" entry
    size_t m_turn = 0;        // the turn of the next call
};

}  // namespace vutra
