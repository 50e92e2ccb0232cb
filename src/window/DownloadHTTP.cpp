#include "platform/ui/FrontEnd.h"
#include "window/frmDownloader.h"

namespace vutra {

void frmDownloader::DownloadHTTP() { ui::frontEnd().closeWindow(); }

}  // namespace vutra
