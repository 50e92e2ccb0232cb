#include "platform/ui/headless/BasicFrontEnd.h"

#include <cstdlib>

#include "platform/fs/Exit.h"
#include "platform/fs/Files.h"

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

void BasicFrontEnd::markCompletedEntry(int32_t index, bool done) {
    if (index >= 0 && index < completedEntryCount()) m_rows[static_cast<size_t>(index)].checked = done;
}

void BasicFrontEnd::showWindowModeless() {
    if (!m_loaded) {
        m_loaded = true;
        if (events()) events()->onLoad();
    }
    m_visible = true;
}

void BasicFrontEnd::closeWindow() {
    if (!m_loaded) return;
    int16_t cancel = 0;
    if (events()) events()->onQueryUnload(cancel, kUnloadProgram);
    if (!cancel) windowUnloaded();
}

int BasicFrontEnd::run() {
    if (m_loaded && !m_activated) {
        m_activated = true;
        if (events()) events()->onActivate();
    }
    // Nobody clicks here; a window left open waits for a signal to close it.
    while (m_loaded) {
        dispatchSignalCloses();
        fs::sleepMilliseconds(20);
    }
    return kExitDone;
}

HeadlessFrontEnd::HeadlessFrontEnd()
    : m_cancelAt(envNumber("VUTRA_HEADLESS_CANCEL_AT")),
      m_closeAt(envNumber("VUTRA_HEADLESS_CLOSE_AT")),
      m_cancelAtPercent(static_cast<int>(envNumber("VUTRA_HEADLESS_CANCEL_AT_PERCENT"))),
      m_closeAtPercent(static_cast<int>(envNumber("VUTRA_HEADLESS_CLOSE_AT_PERCENT"))) {}

void HeadlessFrontEnd::setFileProgress(int16_t percent) {
    BasicFrontEnd::setFileProgress(percent);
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
    if (due(m_cancelAt, m_cancelAtPercent)) {
        if (events() && m_loaded) events()->onCancelClick();
    }
    if (due(m_closeAt, m_closeAtPercent)) requestClose(kUnloadUser);
}

}  // namespace vutra::ui
