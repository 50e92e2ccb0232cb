#pragma once
// Shows nothing; clicks Cancel or the close box when VUTRA_HEADLESS_CANCEL_AT(_PERCENT) or
// VUTRA_HEADLESS_CLOSE_AT(_PERCENT) say so, so that tests can drive a run.

#include "platform/ui/FrontEnd.h"

namespace vutra::ui {

class HeadlessFrontEnd : public FrontEnd {
  public:
    HeadlessFrontEnd();
    void yield() override;

  private:
    void drawFileProgress(int16_t percent) override;

    long m_yields = 0;
    int m_maxPercentSeen = -1;
    long m_cancelAt = -1, m_closeAt = -1;
    int m_cancelAtPercent = -1, m_closeAtPercent = -1;
};

}  // namespace vutra::ui
