#pragma once
// The downloader window: the program's only window. Its logic drives the front end of this run and
// receives the events of the FTP and HTTP client components.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/net/FtpClient.h"
#include "platform/net/HttpClient.h"
#include "platform/ui/FrontEnd.h"
#include "platform/xml/XmlElement.h"
#include "window/JobSummary.h"

namespace vutra {

class Procedure;

namespace detail {

// Both component interfaces name their abort event AbortCheck; these relays give each a name of
// its own and count how deep the window is inside the component's callback.
class FtpEventsRelay : public net::FtpEvents {
  public:
    void AbortCheck(int32_t& abort) final;
    void GetProgress(int32_t pctDone) final;

  protected:
    virtual void onFtpAbortCheck(int32_t& abort) = 0;
    virtual void onFtpGetProgress(int32_t pctDone) = 0;
    // True while an FTP event runs: the library's transfer is on the stack below it.
    bool insideFtpEvent() const { return m_ftpEventDepth > 0; }

  private:
    int m_ftpEventDepth = 0;
};

class HttpEventsRelay : public net::HttpEvents {
  public:
    void AbortCheck(int32_t& abort) final { onHttpAbortCheck(abort); }
    void PercentDone(int32_t pctDone) final { onHttpPercentDone(pctDone); }

  protected:
    virtual void onHttpAbortCheck(int32_t& abort) = 0;
    virtual void onHttpPercentDone(int32_t pctDone) = 0;
};

}  // namespace detail

class frmDownloader : public ui::WindowEvents, public detail::FtpEventsRelay, public detail::HttpEventsRelay {
  public:
    static frmDownloader& instance();

    // Loads the window (Form_Load) and shows it without blocking.
    void Show();
    // The exit status of a run whose job ended by unloading the window: 0 when nothing was left
    // undone, else 5.
    int exitStatus() const { return m_summary.exitStatus(); }

    void onLoad() override { Form_Load(); }
    void onActivate() override { Form_Activate(); }
    void onCancelClick() override { bpCancel_Click(); }
    void onQueryUnload(int16_t& cancel, int16_t mode) override { Form_QueryUnload(cancel, mode); }

    // Event handlers.
    void Form_Load();
    void Form_Activate();
    void Form_QueryUnload(int16_t& Cancel, int16_t UnloadMode);
    void bpCancel_Click();  // never returns: ends the program
    void m_katFTP_AbortCheck(int32_t& abort);
    void m_katFTP_GetProgress(int32_t pctDone);
    void m_katHttp_AbortCheck(int32_t& abort);
    void m_katHttp_PercentDone(int32_t pctDone);
    // Either client's wait before it tries again, shown beside the status text (not a window
    // operation, so no procedure of the window's own).
    void Waiting(const std::string& note) override { ui::frontEnd().showWaitNote(note); }

    // Window operations used by the update jobs.
    void SetStatusText(const std::string& text);
    void RefreshStatus();
    void SetFileProgress(int16_t percent);
    void SetTitleText(const std::string& text);
    void RefreshWindow();
    void AddCompletedEntry(const std::string& title);
    void MarkCompletedEntry(int32_t index, bool done);  // rows count from 0
    void SelectCompletedEntry(int32_t index);
    int32_t CompletedEntryCount() const;
    void SetTopMost(bool on);  // keeps position and size
    void MatchProgressColour();
    void SetWindowVisible(bool on);
    void MinimizeWindow();
    void ShowWindowModeless();
    void CloseWindow();  // unloads the window; with no window left the program ends

    // The two update jobs; each runs to its end and unloads the window.
    void DownloadFTPWithPName();
    void DownloadHTTP();

    // The dump of the members below, in declaration order.
    std::string vbcsModuleVariables() const;

    // Members; the jobs create and release the components and the errors document.
    std::shared_ptr<net::HttpClient> m_katHttp;
    std::shared_ptr<net::FtpClient> m_katFTP;
    bool m_blnAbort = false;
    xml::XmlPtr m_kxmlErrors;

  protected:
    void onFtpAbortCheck(int32_t& abort) override { m_katFTP_AbortCheck(abort); }
    void onFtpGetProgress(int32_t pctDone) override { m_katFTP_GetProgress(pctDone); }
    void onHttpAbortCheck(int32_t& abort) override { m_katHttp_AbortCheck(abort); }
    void onHttpPercentDone(int32_t pctDone) override { m_katHttp_PercentDone(pctDone); }

  private:
    friend class UpdateJob;

    frmDownloader() = default;

    // A procedure of this module: its name, and the dumps of its locals and its parameters.
    Procedure procedure(const char* name, std::function<std::string()> locals = {},
                        std::function<std::string()> parameters = {});

    // Drops m_katFTP. Inside the client's own callback the object must outlive the process's last
    // instant, so it is kept here instead of being destroyed under the library.
    void releaseFtpClient();
    std::shared_ptr<net::FtpClient> m_katFTPInCallback;

    // What the job did, told on standard error at its end (not part of the window's dump).
    JobSummary m_summary;
    void tellJobEnd();
};

}  // namespace vutra
