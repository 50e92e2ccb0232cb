#include "window/frmDownloader.h"

#include <limits>

#include "errors/Dump.h"
#include "errors/Procedure.h"
#include "platform/fs/Exit.h"
#include "platform/settings/Settings.h"
#include "startup/Globals.h"
#include "window/JobFiles.h"

namespace vutra {
namespace {

constexpr const char* kModule = "frmDownloader";

// The conversion of a 32-bit value to 16 bits: a value that does not fit is an overflow.
int16_t toInteger(int32_t value) {
    if (value < std::numeric_limits<int16_t>::min() || value > std::numeric_limits<int16_t>::max()) {
        raiseError(RunError::Overflow);
    }
    return static_cast<int16_t>(value);
}

}  // namespace

namespace detail {

void FtpEventsRelay::AbortCheck(int32_t& abort) {
    ++m_ftpEventDepth;
    onFtpAbortCheck(abort);
    --m_ftpEventDepth;
}

void FtpEventsRelay::GetProgress(int32_t pctDone) {
    ++m_ftpEventDepth;
    onFtpGetProgress(pctDone);
    --m_ftpEventDepth;
}

}  // namespace detail

frmDownloader& frmDownloader::instance() {
    static frmDownloader form;
    return form;
}

void frmDownloader::Show() {
    ui::frontEnd().setEvents(this);
    ShowWindowModeless();
}

std::string frmDownloader::vbcsModuleVariables() const {
    return VUTRA_DUMP(m_katHttp, m_katFTP, m_blnAbort, m_kxmlErrors);
}

Procedure frmDownloader::procedure(const char* name, Procedure::DumpFn locals, Procedure::DumpFn parameters) {
    return Procedure(
        kModule, name, [this] { return vbcsModuleVariables(); }, std::move(locals), std::move(parameters));
}

// ---- Event handlers -------------------------------------------------------------------------

void frmDownloader::bpCancel_Click() {
    auto proc = procedure("bpCancel_Click");
    proc.at(5);
    m_blnAbort = true;
    proc.at(10);
    if (m_katFTP) {
        proc.at(15);
        if (m_katFTP->IsConnected()) {
            proc.at(20);
            // A click that arrives through a transfer's own event must not call into the library.
            if (insideFtpEvent()) {
                m_katFTP->MarkClosed();
            } else {
                m_katFTP->Disconnect();
            }
        }
        proc.at(25);
        releaseFtpClient();
    }
    proc.at(30);
    CloseWindow();
    proc.at(35);
    ui::frontEnd().notice(m_summary.cancelLine());
    endProgram(kExitCancelled);
}

void frmDownloader::Form_Activate() {
    auto proc = procedure("Form_Activate");
    proc.at(1445);
    m_summary.begin();
    // Makers who serve updates over HTTP only choose the second job with a setting.
    if (settings().httpJob) {
        DownloadHTTP();
    } else {
        DownloadFTPWithPName();
    }
}

void frmDownloader::Form_Load() {
    auto proc = procedure("Form_Load");
    proc.at(1475);
    if (g_blnSilent) SetWindowVisible(false);
}

void frmDownloader::Form_QueryUnload(int16_t& Cancel, int16_t UnloadMode) {
    auto proc = procedure("Form_QueryUnload", {}, [&] { return VUTRA_DUMP(Cancel, UnloadMode); });
    proc.at(1505);
    if (UnloadMode == ui::kUnloadUser) {
        proc.at(1510);
        Cancel = -1;
        proc.at(1515);
        bpCancel_Click();
    } else {
        // The close goes on; the front end drops the window.
        proc.at(1525);
        if (UnloadMode == ui::kUnloadSystem)
            ui::frontEnd().notice(m_summary.closedLine(ui::frontEnd().closingSignalName()));
    }
    proc.at(1530);
}

void frmDownloader::m_katFTP_AbortCheck(int32_t& abort) {
    auto proc = procedure("m_katFTP_AbortCheck", {}, [&] { return VUTRA_DUMP(abort); });
    proc.at(1560);
    if (m_blnAbort) {
        proc.at(1565);
        abort = 1;
        proc.at(1570);
        // The library's transfer is below this call: mark the client closed, touch nothing else.
        if (m_katFTP) m_katFTP->MarkClosed();
        proc.at(1575);
        releaseFtpClient();
        proc.at(1580);
        CloseWindow();
        proc.at(1585);
        endProgram(kExitCancelled);
    } else {
        proc.at(1595);
        YieldToWindow();
    }
}

void frmDownloader::m_katFTP_GetProgress(int32_t pctDone) {
    auto proc = procedure("m_katFTP_GetProgress", {}, [&] { return VUTRA_DUMP(pctDone); });
    proc.at(1625);
    SetFileProgress(toInteger(pctDone));
    proc.at(1630);
    SetTitleText(std::to_string(pctDone) + "% Complete");
    proc.at(1635);
    YieldToWindow();
}

void frmDownloader::m_katHttp_AbortCheck(int32_t& abort) {
    auto proc = procedure("m_katHttp_AbortCheck", {}, [&] { return VUTRA_DUMP(abort); });
    proc.at(1665);
    if (m_blnAbort) abort = 1;
    proc.at(1670);
    YieldToWindow();
}

void frmDownloader::m_katHttp_PercentDone(int32_t pctDone) {
    auto proc = procedure("m_katHttp_PercentDone", {}, [&] { return VUTRA_DUMP(pctDone); });
    proc.at(1700);
    SetFileProgress(toInteger(pctDone));
    proc.at(1705);
    SetTitleText(std::to_string(pctDone) + "% Complete");
}

void frmDownloader::tellJobEnd() {
    for (const auto& line : m_summary.endLines(g_strThisUserVelmoraDataDir + jobfiles::kUpdatesFolder)) {
        ui::frontEnd().notice(line);
    }
}

void frmDownloader::releaseFtpClient() {
    if (insideFtpEvent()) m_katFTPInCallback = m_katFTP;
    m_katFTP.reset();
}

// ---- Window operations ----------------------------------------------------------------------

void frmDownloader::SetStatusText(const std::string& text) {
    ui::frontEnd().setStatusText(text);
}
void frmDownloader::RefreshStatus() {
    ui::frontEnd().refreshStatus();
}
void frmDownloader::SetFileProgress(int16_t percent) {
    ui::frontEnd().setFileProgress(percent);
}
void frmDownloader::SetTitleText(const std::string& text) {
    ui::frontEnd().setTitleText(text);
}
void frmDownloader::RefreshWindow() {
    ui::frontEnd().refreshWindow();
}
void frmDownloader::AddCompletedEntry(const std::string& title) {
    ui::frontEnd().addCompletedEntry(title);
}
void frmDownloader::MarkCompletedEntry(int32_t index, bool done) {
    ui::frontEnd().markCompletedEntry(index, done);
}
void frmDownloader::SelectCompletedEntry(int32_t index) {
    ui::frontEnd().selectCompletedEntry(index);
}
int32_t frmDownloader::CompletedEntryCount() const {
    return ui::frontEnd().completedEntryCount();
}
void frmDownloader::SetTopMost(bool on) {
    ui::frontEnd().setTopMost(on);
}
void frmDownloader::MatchProgressColour() {
    ui::frontEnd().matchProgressColour();
}
void frmDownloader::SetWindowVisible(bool on) {
    ui::frontEnd().setWindowVisible(on);
}
void frmDownloader::MinimizeWindow() {
    ui::frontEnd().minimizeWindow();
}
void frmDownloader::ShowWindowModeless() {
    ui::frontEnd().showWindowModeless();
}
void frmDownloader::CloseWindow() {
    ui::frontEnd().closeWindow();
}

}  // namespace vutra
