#include "window/frmDownloader.h"

#include "platform/fs/Exit.h"
#include "startup/Globals.h"

namespace vutra {

frmDownloader& frmDownloader::instance() {
    static frmDownloader form;
    return form;
}

void frmDownloader::Show() {
    ui::frontEnd().setEvents(this);
    ui::frontEnd().showWindowModeless();
}

void frmDownloader::Form_Load() {
    if (g_blnSilent) ui::frontEnd().setWindowVisible(false);
}

void frmDownloader::Form_Activate() { DownloadFTPWithPName(); }

void frmDownloader::Form_QueryUnload(int16_t& Cancel, int16_t UnloadMode) {
    if (UnloadMode == ui::kUnloadUser) {
        Cancel = -1;
        bpCancel_Click();
    }
}

void frmDownloader::bpCancel_Click() {
    ui::frontEnd().closeWindow();
    endProgram(kExitCancelled);
}

}  // namespace vutra
