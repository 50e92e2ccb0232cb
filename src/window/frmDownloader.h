#pragma once
// The downloader window: the program's only window. Its logic drives the front end of this run.

#include "platform/ui/FrontEnd.h"

namespace vutra {

class frmDownloader : public ui::WindowEvents {
public:
    static frmDownloader& instance();

    // Loads the window (Form_Load) and shows it without blocking.
    void Show();

    void onLoad() override { Form_Load(); }
    void onActivate() override { Form_Activate(); }
    void onCancelClick() override { bpCancel_Click(); }
    void onQueryUnload(int16_t& cancel, int16_t mode) override { Form_QueryUnload(cancel, mode); }

    void Form_Load();
    void Form_Activate();
    void Form_QueryUnload(int16_t& Cancel, int16_t UnloadMode);
    void bpCancel_Click();

    // The two update jobs; each runs to its end and unloads the window.
    void DownloadFTPWithPName();
    void DownloadHTTP();

private:
    frmDownloader() = default;
};

}  // namespace vutra
