#include "platform/ui/headless/HeadlessFrontEnd.h"

#include <cstdlib>

namespace vutra::ui {
namespace {

long envNumber(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return -1;
    char* end = nullptr;
    const long n = std::strtol(v, &end, 10);
    return (end && *end == '\0' && n >= 0) ? n : -1;
}

}  // namespace

HeadlessFrontEnd::HeadlessFrontEnd()
    : m_cancelAt(envNumber("VUTRA_HEADLESS_CANCEL_AT")),
      m_closeAt(envNumber("VUTRA_HEADLESS_CLOSE_AT")),
      m_cancelAtPercent(static_cast<int>(envNumber("VUTRA_HEADLESS_CANCEL_AT_PERCENT"))),
      m_closeAtPercent(static_cast<int>(envNumber("VUTRA_HEADLESS_CLOSE_AT_PERCENT"))) {}

void HeadlessFrontEnd::drawFileProgress(int16_t percent) {
    if (percent > m_maxPercentSeen) m_maxPercentSeen = percent;
}

void HeadlessFrontEnd::yield() {
    ++m_yields;
    dispatchSignalCloses();
    const auto due = [&](long& at, int& atPercent) {
        const bool now = (at > 0 && m_yields == at) || (atPercent >= 0 && m_maxPercentSeen >= atPercent);
        if (now) at = atPercent = -1;  // each scripted click happens once
        return now;
    };
    if (due(m_cancelAt, m_cancelAtPercent)) cancelClicked();
    if (due(m_closeAt, m_closeAtPercent)) requestClose(kUnloadUser);
}

}  // namespace vutra::ui
