#include "platform/ui/FrontEnd.h"
#include "window/frmDownloader.h"

namespace vutra {

void frmDownloader::DownloadFTPWithPName() { ui::frontEnd().closeWindow(); }

}  // namespace vutra
