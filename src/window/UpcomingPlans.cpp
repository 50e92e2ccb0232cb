#include "window/UpcomingPlans.h"

namespace vutra {

// A reference of its own, so that the job's walk stays where it is.
UpcomingPlans::UpcomingPlans(const xml::XmlPtr& first, Plan plan)
    : m_plan(std::move(plan)), m_cursor(first ? first->AnotherReference() : nullptr) {}

std::vector<net::UpcomingFile> UpcomingPlans::next(size_t most) {
    const size_t turn = m_turn++;
    while (!m_ahead.empty() && m_ahead.front().first <= turn) m_ahead.pop_front();
    planUpTo(turn, most);
    std::vector<net::UpcomingFile> files;
    files.reserve(m_ahead.size());
    for (const auto& ahead : m_ahead) files.push_back(ahead.second);
    return files;
}

void UpcomingPlans::planUpTo(size_t turn, size_t most) {
    while (m_cursor && m_ahead.size() < most) {
        if (m_cursor->GetTag() == "file") {
            const size_t k = m_cursorTurn++;
            if (k > turn) {
                if (auto file = m_plan(*m_cursor)) m_ahead.emplace_back(k, std::move(*file));
            }
        }
        if (!m_cursor->MoveToNextSibling()) m_cursor.reset();
    }
}

}  // namespace vutra
