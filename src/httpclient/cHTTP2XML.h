#pragma once
// An HTTP client object: set the target and options, send one request, get the answer described as
// a small XML text, then read the body. It also reports how the machine is connected and downloads
// a URL into a file. Nothing in the program creates one; it is ready for a caller. Every procedure
// reports an unexpected failure through its handler and ends the program; network failures are
// ordinary results (an empty text, false, and for a request the error file in the program's folder).
//
// Its default host and challenge account come from the settings http_default_host and
// challenge_account. A front end must be set (ui::setFrontEnd): sending shows the hourglass.

#include <cstdint>
#include <functional>
#include <string>

#include "platform/automation/Variant.h"

namespace vutra {

class Procedure;

class cHTTP2XML : public automation::Object {
  public:
    cHTTP2XML();
    ~cHTTP2XML() override;
    cHTTP2XML(const cHTTP2XML&) = delete;
    cHTTP2XML& operator=(const cHTTP2XML&) = delete;

    std::string typeName() const override { return "cHTTP2XML"; }

    void ContentType(const std::string& vData);
    void UserName(const std::string& vData);
    void Password(const std::string& vData);
    // Drops a leading "http://", then a leading "https://"; the scheme decides nothing (see Secure).
    void URL(const std::string& vData);
    std::string URL();
    void IsGet(bool vData);
    bool IsGet();
    void Secure(bool vData);
    bool Secure();
    // The body of the last answer, as much of it as the http_max_body setting allows; empty once
    // read.
    std::string ResponseReceive();
    // Sends one request; the answer's description, or empty text when no answer came back (the
    // reason is then in err_http_request_send.xml in the program's folder).
    std::string RequestSend(const std::string& sData);
    // An http or https URL into a file; true when complete.
    bool DownloadFile(const std::string& sSourceUrl, const std::string& sLocalFile);
    bool IsNetConnectViaLAN();
    bool IsNetConnectViaModem();
    bool IsNetConnectViaProxy();
    bool IsNetConnectOnline();
    bool IsNetRASInstalled();
    void ID(const std::string& vData);
    std::string ContentType();
    std::string UserName();
    std::string Password();
    void TimeoutConnection(int32_t vData);
    int32_t TimeoutConnection();

    // The module variables of the error report, the password masked.
    std::string vbcsModuleVariables() const;

  private:
    class Request;  // one RequestSend: its locals and its steps

    // A procedure of this class: its name, and the dumps of its locals and its parameters.
    Procedure procedure(const char* name, std::function<std::string()> locals = {},
                        std::function<std::string()> parameters = {}) const;

    std::string GetQueryInfo(int32_t iInfoLevel);
    std::string CheckUrl(std::string& m_sURL);
    std::string GetUrlObject();
    void Class_Initialize();
    void Class_Terminate();

    int32_t m_lngTimeoutConnection = 0;
    int32_t hInternetSession = 0;
    int32_t hInternetConnect = 0;
    int32_t hHttpOpenRequest = 0;
    bool m_bIsGet = false;
    bool m_bIsSecure = false;
    std::string m_sUserName;
    std::string m_sPassword;
    std::string m_sURL;
    std::string m_sMajor;
    std::string m_sMinor;
    std::string m_sID;
    std::string m_sContentType;
};

}  // namespace vutra
