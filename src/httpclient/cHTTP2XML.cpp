#include "httpclient/cHTTP2XML.h"

#include <algorithm>
#include <new>

#include "errors/Dump.h"
#include "errors/Procedure.h"
#include "platform/fs/AsciiCase.h"
#include "platform/fs/Files.h"
#include "platform/net/wininet/WinInet.h"
#include "platform/settings/Settings.h"
#include "platform/ui/FrontEnd.h"
#include "platform/xml/XmlElement.h"

namespace vutra {

using namespace wininet;

namespace {

constexpr const char* kModule = "cHTTP2XML";
constexpr const char* kCrLf = "\r\n";
constexpr const char* kAgent = "http sample";
constexpr const char* kErrorFileName = "err_http_request_send.xml";
// A request answers at most this many challenges (a proxy's and a server's); after that the
// challenge answer itself is described.
constexpr int kMaxChallengeSends = 2;

// What the Internet calls follow, from the settings as a send or a download starts (the class
// runs no job of its own to make them once for): a setting changed between two calls counts from
// the next.
void configureTransfers() {
    setTransferOptions(transferOptionsOf(settings()));
}

// Appends the first `n` characters of `block` to `text`, or raises error 7 when that would make
// `text` longer than the http_max_body setting. Its room never grows past the cap either.
void appendBounded(std::string& text, const std::string& block, size_t n) {
    const uint64_t cap = settings().httpMaxBody;
    if (text.size() + n > cap) raiseError(RunError::OutOfMemory);
    try {
        if (text.size() + n > text.capacity() && 2 * text.capacity() > cap) {
            std::string grown;
            grown.reserve(static_cast<size_t>(cap));
            grown = text;
            text.swap(grown);
        }
        text.append(block, 0, n);
    } catch (const std::bad_alloc&) {
        raiseError(RunError::OutOfMemory);
    }
}

bool sameHost(const std::string& a, const std::string& b) {
    return equalsIgnoringAsciiCase(a, b);
}

}  // namespace

std::string cHTTP2XML::vbcsModuleVariables() const {
    return VUTRA_DUMP(m_lngTimeoutConnection, hInternetSession, hInternetConnect, hHttpOpenRequest, m_bIsGet,
                      m_bIsSecure, m_sUserName) +
           dumpPassword("m_sPassword") + VUTRA_DUMP(m_sURL, m_sMajor, m_sMinor, m_sID, m_sContentType);
}

Procedure cHTTP2XML::procedure(const char* name, Procedure::DumpFn locals,
                               Procedure::DumpFn parameters) const {
    return Procedure(
        kModule, name, [this] { return vbcsModuleVariables(); }, std::move(locals), std::move(parameters));
}

cHTTP2XML::cHTTP2XML() {
    Class_Initialize();
}

cHTTP2XML::~cHTTP2XML() {
    Class_Terminate();
}

void cHTTP2XML::Class_Initialize() {
    auto proc = procedure("Class_Initialize");
    proc.at(5);
    // A failed open leaves 0; RequestSend reports it.
    hInternetSession = InternetOpen(kAgent, INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
    proc.at(10);
    m_sContentType = "text/xml";
    proc.at(15);
    m_bIsGet = false;
    proc.at(20);
    m_bIsSecure = false;
    proc.at(25);
    m_sUserName.clear();
    proc.at(30);
    m_sPassword.clear();
    proc.at(35);
    TimeoutConnection(5000);
}

void cHTTP2XML::Class_Terminate() {
    // Destruction always completes: every failure in here is passed over.
    auto proc = procedure("Class_Terminate");
    proc.at(70);
    if (hHttpOpenRequest != 0) {
        proc.at(75);
        resumeNext([&] { InternetCloseHandle(hHttpOpenRequest); });
    }
    proc.at(80);
    if (hInternetConnect != 0) {
        proc.at(85);
        resumeNext([&] { InternetCloseHandle(hInternetConnect); });
    }
    proc.at(90);
    if (hInternetSession != 0) {
        proc.at(95);
        resumeNext([&] { InternetCloseHandle(hInternetSession); });
    }
}

void cHTTP2XML::ContentType(const std::string& vData) {
    auto proc = procedure("ContentType", {}, [&] { return VUTRA_DUMP(vData); });
    proc.at(130);
    m_sContentType = vData;
}

void cHTTP2XML::UserName(const std::string& vData) {
    auto proc = procedure("UserName", {}, [&] { return VUTRA_DUMP(vData); });
    proc.at(160);
    m_sUserName = vData;
}

void cHTTP2XML::Password(const std::string& vData) {
    auto proc = procedure("Password", {}, [] { return dumpPassword("vData"); });
    proc.at(190);
    m_sPassword = vData;
}

void cHTTP2XML::URL(const std::string& vData) {
    std::string rest = vData;
    auto proc = procedure("URL", {}, [&] { return VUTRA_DUMP(vData); });
    proc.at(220);
    if (rest.compare(0, 7, "http://") == 0) {
        proc.at(225);
        rest.erase(0, 7);
    }
    proc.at(230);
    if (rest.compare(0, 8, "https://") == 0) {
        proc.at(235);
        rest.erase(0, 8);
    }
    proc.at(240);
    m_sURL = rest;
}

std::string cHTTP2XML::URL() {
    auto proc = procedure("URL");
    proc.at(270);
    return m_sURL;
}

void cHTTP2XML::IsGet(bool vData) {
    auto proc = procedure("IsGet", {}, [&] { return VUTRA_DUMP(vData); });
    proc.at(300);
    m_bIsGet = vData;
}

bool cHTTP2XML::IsGet() {
    auto proc = procedure("IsGet");
    proc.at(330);
    return m_bIsGet;
}

void cHTTP2XML::Secure(bool vData) {
    auto proc = procedure("Secure", {}, [&] { return VUTRA_DUMP(vData); });
    proc.at(360);
    m_bIsSecure = vData;
}

bool cHTTP2XML::Secure() {
    auto proc = procedure("Secure");
    proc.at(390);
    return m_bIsSecure;
}

std::string cHTTP2XML::ResponseReceive() {
    bool bDoLoop = false;
    std::string sReadBuffer;
    int32_t lNumberOfBytesRead = 0;
    std::string sBuffer;
    auto proc = procedure("ResponseReceive",
                          [&] { return VUTRA_DUMP(bDoLoop, sReadBuffer, lNumberOfBytesRead, sBuffer); });
    // Every failure in here is passed over: the loop ends at the first failed read.
    proc.at(420);
    resumeNext([&] { ui::frontEnd().mousePointer(true); });
    proc.at(425);
    bDoLoop = true;
    proc.at(430);
    sBuffer.clear();
    proc.at(435);
    while (bDoLoop) {
        proc.at(440);
        sReadBuffer.assign(2048, ' ');
        proc.at(445);
        uint32_t read = 0;
        bDoLoop = InternetReadFile(hHttpOpenRequest, sReadBuffer.data(), 2048, &read);
        lNumberOfBytesRead = bDoLoop ? static_cast<int32_t>(read) : 0;
        proc.at(450);
        // A text cannot outgrow the body cap: past it the append fails as out of memory, and since
        // the body can grow no more the reading ends there.
        if (!resumeNext(
                [&] { appendBounded(sBuffer, sReadBuffer, static_cast<size_t>(lNumberOfBytesRead)); })) {
            bDoLoop = false;
        }
        proc.at(455);
        if (lNumberOfBytesRead == 0) {
            proc.at(460);
            bDoLoop = false;
        }
        proc.at(465);
    }
    proc.at(470);
    resumeNext([&] { ui::frontEnd().mousePointer(false); });
    proc.at(475);
    return sBuffer;
}

// One RequestSend. Its members are the procedure's locals, named and ordered as its report gives
// them, then the working values the report leaves out; its methods are the steps. A step that
// fails leaves the failure's message in sStatus and the N of that message in errorCode.
class cHTTP2XML::Request {
  public:
    Request(cHTTP2XML& client, const std::string& data)
        : m_client(client),
          sData(data),
          m_proc(m_client.procedure(
              "RequestSend",
              [this] {
                  return VUTRA_DUMP(iRetVal) + dumpRecordLocal("vDllVersion", "tWinInetDLLVersion") +
                         VUTRA_DUMP(sStatus, sOptionBuffer, lOptionBufferLen, SecFlag, dwPort, sUserName) +
                         dumpPassword("sPW") +
                         VUTRA_DUMP(katError, sHeaders, sHeader, dwTimeOut, dwStatus, dwStatusSize);
              },
              [this] { return VUTRA_DUMP(sData); })) {}

    std::string run() {
        begin();
        if (connect() && openRequest()) {
            addHeaders();
            setTimeOuts();
            if (send()) describeAnswer();
        }
        saveError();
        at(960);
        ui::frontEnd().mousePointer(false);
        at(965);
        return result;
    }

  private:
    void at(int32_t line) { m_proc.at(line); }

    // The result cleared, the account copied, the hourglass shown.
    void begin() {
        at(505);
        result.clear();
        at(510);
        sUserName = m_client.UserName();
        at(515);
        sPW = m_client.Password();
        at(520);
        ui::frontEnd().mousePointer(true);
    }

    bool fail(const char* what) {
        errorCode = GetLastError();
        sStatus = what + std::to_string(errorCode) + ".";
        return false;
    }

    // The connection to the URL's host: port and flags by Secure.
    bool connect() {
        at(525);
        if (m_client.hInternetSession == 0) {
            at(530);
            fail("InternetOpen call failed: Error code: ");
            at(535);
            return false;
        }
        at(540);
        uint32_t length = sizeof vDllVersion;
        InternetQueryOption(m_client.hInternetSession, INTERNET_OPTION_VERSION, &vDllVersion, &length);
        at(545);
        m_client.m_sMajor = std::to_string(vDllVersion.dwMajorVersion);
        at(550);
        m_client.m_sMinor = std::to_string(vDllVersion.dwMinorVersion);
        at(555);
        if (m_client.Secure()) {
            at(560);
            dwPort = INTERNET_DEFAULT_HTTPS_PORT;
            at(565);
            SecFlag = static_cast<int32_t>(INTERNET_FLAG_SECURE);
        } else {
            at(575);
            dwPort = INTERNET_DEFAULT_HTTP_PORT;
            at(580);
            SecFlag = 0;
        }
        at(585);
        hostName = m_client.CheckUrl(m_client.m_sURL);
        at(590);
        // A second request on this object releases the handles of the first.
        if (m_client.hHttpOpenRequest != 0) InternetCloseHandle(m_client.hHttpOpenRequest);
        if (m_client.hInternetConnect != 0) InternetCloseHandle(m_client.hInternetConnect);
        m_client.hHttpOpenRequest = 0;
        m_client.hInternetConnect =
            InternetConnect(m_client.hInternetSession, hostName, static_cast<uint32_t>(dwPort),
                            sUserName.empty() ? nullptr : sUserName.c_str(),
                            sPW.empty() ? nullptr : sPW.c_str(), INTERNET_SERVICE_HTTP, 0, 0);
        at(595);
        if (m_client.hInternetConnect == 0) {
            at(600);
            fail("InternetConnect call failed; Error code: ");
            at(605);
            return false;
        }
        return true;
    }

    // The request: GET without a body, or POST with sData.
    bool openRequest() {
        at(610);
        if (m_client.IsGet()) {
            at(615);
            sOptionBuffer.clear();
            at(620);
            lOptionBufferLen = 0;
            at(625);
            verb = "GET";
            at(630);
            requestFlags =
                static_cast<uint32_t>(SecFlag) | INTERNET_FLAG_RELOAD | INTERNET_FLAG_KEEP_CONNECTION;
        } else {
            at(640);
            sOptionBuffer = sData;
            at(645);
            // Bytes, not characters: the whole UTF-8 body goes out.
            lOptionBufferLen = static_cast<int32_t>(sData.size());
            at(650);
            verb = "POST";
            at(655);
            requestFlags = static_cast<uint32_t>(SecFlag) | INTERNET_FLAG_RELOAD;
        }
        at(660);
        m_client.hHttpOpenRequest = HttpOpenRequest(m_client.hInternetConnect, verb, m_client.GetUrlObject(),
                                                    "HTTP/1.0", nullptr, nullptr, requestFlags, 0);
        at(665);
        if (m_client.hHttpOpenRequest == 0) {
            at(670);
            fail("HttpOpenRequest call failed; Error code: ");
            at(675);
            return false;
        }
        return true;
    }

    // Adds sHeader to the request, replacing a header of that name; the result is not tested.
    void addHeader() {
        iRetVal =
            HttpAddRequestHeaders(m_client.hHttpOpenRequest, sHeader, static_cast<uint32_t>(sHeader.size()),
                                  HTTP_ADDREQ_FLAG_ADD | HTTP_ADDREQ_FLAG_REPLACE);
    }

    void addHeaders() {
        at(680);
        if (!m_client.m_sID.empty()) {
            at(685);
            sHeader = "APPID:" + m_client.m_sID + kCrLf;
            at(690);
            addHeader();
        }
        at(695);
        sHeader = std::string(
                      "Accept: text/xml, image/gif, image/x-xbitmap, image/jpeg, image/ico, image/pjpeg, "
                      "application/vnd.") +
                  kCrLf;
        at(700);
        addHeader();
        at(705);
        sHeader = std::string("Accept-Language: en") + kCrLf;
        at(710);
        addHeader();
        at(715);
        sHeader = std::string("Connection: Keep-Alive") + kCrLf;
        at(720);
        addHeader();
        at(725);
        sHeader = "Content-Type: " + m_client.m_sContentType + kCrLf;
        at(730);
        addHeader();
    }

    void setTimeOuts() {
        at(735);
        const int32_t connectTimeout = m_client.TimeoutConnection();
        InternetSetOption(m_client.hHttpOpenRequest, INTERNET_OPTION_CONNECT_TIMEOUT, &connectTimeout, 4);
        at(740);
        dwTimeOut = 5000;
        at(745);
        InternetSetOption(m_client.hHttpOpenRequest, INTERNET_OPTION_RECEIVE_TIMEOUT, &dwTimeOut, 4);
        at(750);
        InternetSetOption(m_client.hHttpOpenRequest, INTERNET_OPTION_SEND_TIMEOUT, &dwTimeOut, 4);
    }

    // Sends until an answer other than an authentication challenge comes back, or until a
    // challenge may not be answered; false when a send failed.
    bool send() {
        for (;;) {
            at(755);
            iRetVal = HttpSendRequest(m_client.hHttpOpenRequest, nullptr, 0,
                                      m_client.IsGet() ? nullptr : sOptionBuffer.data(),
                                      static_cast<uint32_t>(lOptionBufferLen));
            at(760);
            if (iRetVal == 0) {
                at(765);
                fail("HttpSendRequest call failed; Error code: ");
                at(770);
                return false;
            }
            at(775);
            dwStatusSize = 4;
            at(780);
            queryStatus();
            at(785);
            if ((dwStatus != 401 && dwStatus != 407) || !answerChallenge()) return true;
        }
    }

    // The status code into dwStatus; a failed query leaves it as it was.
    void queryStatus() {
        uint32_t size = static_cast<uint32_t>(dwStatusSize);
        uint32_t index = 0;
        int32_t status = 0;
        if (HttpQueryInfo(m_client.hHttpOpenRequest, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status,
                          &size, &index)) {
            dwStatus = status;
        }
    }

    // The challenge account set for the server (401) or the proxy (407); false when it may not be.
    bool answerChallenge() {
        // The challenge account goes only where it cannot be read on the way or by a stranger: over
        // a secure connection, or to the configured default host.
        const std::string& account = settings().challengeAccount;
        const bool mayAnswer = !account.empty() && challengeSends < kMaxChallengeSends &&
                               (m_client.Secure() || sameHost(hostName, settings().httpDefaultHost));
        if (!mayAnswer) return false;
        ++challengeSends;
        const uint32_t length = static_cast<uint32_t>(account.size() + 1);
        if (dwStatus == 401) {
            at(790);
            iRetVal = InternetSetOption(m_client.hHttpOpenRequest, INTERNET_OPTION_USERNAME, account.c_str(),
                                        length);
            at(795);
            iRetVal = InternetSetOption(m_client.hHttpOpenRequest, INTERNET_OPTION_PASSWORD, account.c_str(),
                                        length);
        } else {
            at(805);
            iRetVal = InternetSetOption(m_client.hHttpOpenRequest, INTERNET_OPTION_PROXY_USERNAME,
                                        account.c_str(), length);
            at(810);
            iRetVal = InternetSetOption(m_client.hHttpOpenRequest, INTERNET_OPTION_PROXY_PASSWORD,
                                        account.c_str(), length);
        }
        return true;
    }

    // The response document: one element a line, each at its own number from 825 on.
    void describeAnswer() {
        struct Row {
            const char* tag;
            uint32_t level;
        };
        static const Row kRows[] = {
            {"ContentType", HTTP_QUERY_CONTENT_TYPE},
            {"ContentLength", HTTP_QUERY_CONTENT_LENGTH},
            {"LastModified", HTTP_QUERY_LAST_MODIFIED},
            {"Version", HTTP_QUERY_VERSION},
            {"StatusCode", HTTP_QUERY_STATUS_CODE},
            {"StatusText", HTTP_QUERY_STATUS_TEXT},
            {"RawHeaders", HTTP_QUERY_RAW_HEADERS_CRLF},
            {"ResponseHeaders", HTTP_QUERY_RAW_HEADERS_CRLF},
            {"Forwarded", HTTP_QUERY_FORWARDED},
            {"Server", HTTP_QUERY_SERVER},
            {"RequestMethod", HTTP_QUERY_REQUEST_METHOD},
            {"Pragma", HTTP_QUERY_FLAG_REQUEST_HEADERS | HTTP_QUERY_PRAGMA},
            {"RequestHeaders", HTTP_QUERY_FLAG_REQUEST_HEADERS | HTTP_QUERY_RAW_HEADERS_CRLF},
            {"UserAgent", HTTP_QUERY_FLAG_REQUEST_HEADERS | HTTP_QUERY_USER_AGENT},
            {"RequestMethod2", HTTP_QUERY_FLAG_REQUEST_HEADERS | HTTP_QUERY_REQUEST_METHOD},
        };
        at(820);
        sHeaders = std::string("<http>") + kCrLf;
        int32_t line = 825;
        for (const Row& row : kRows) {
            at(line);
            line += 5;
            sHeaders += std::string("     <") + row.tag + ">" +
                        m_client.GetQueryInfo(static_cast<int32_t>(row.level)) + "</" + row.tag + ">" + kCrLf;
        }
        at(900);
        sHeaders += std::string("</http>") + kCrLf;
        at(905);
        result = sHeaders;
        at(910);
        sStatus.clear();
    }

    // The error document, when a step failed, in the program's folder.
    void saveError() {
        at(915);
        if (sStatus.empty()) return;
        at(920);
        katError = xml::XmlElement::create();
        at(925);
        katError->LoadFromText("<error></error>");
        at(930);
        katError->AddChild("url", m_client.m_sURL);
        at(935);
        katError->AddChild("headers", sHeaders);
        at(940);
        katError->AddChild("description", sStatus);
        at(945);
        katError->AddChild("last_dll_error", std::to_string(errorCode));
        at(950);
        // Where the program's folder cannot be written (or known) the file is simply missing.
        if (!fs::programFolder().empty()) katError->SaveToFile(fs::programFolder() + kErrorFileName, true);
        at(955);
        katError.reset();
    }

    cHTTP2XML& m_client;
    const std::string& sData;
    int16_t iRetVal = 0;
    INTERNET_VERSION_INFO vDllVersion{};
    std::string sStatus;
    std::string sOptionBuffer;
    int32_t lOptionBufferLen = 0;
    int32_t SecFlag = 0;
    int32_t dwPort = 0;
    std::string sUserName;
    std::string sPW;
    xml::XmlPtr katError;
    std::string sHeaders;
    std::string sHeader;
    int32_t dwTimeOut = 0;
    int32_t dwStatus = 0;
    int32_t dwStatusSize = 0;
    std::string result;
    std::string hostName;
    uint32_t requestFlags = 0;
    std::string verb;
    int challengeSends = 0;
    uint32_t errorCode = 0;  // the N of the failure message
    Procedure m_proc;        // last: a report made while this unwinds finds every local alive
};

std::string cHTTP2XML::RequestSend(const std::string& sData) {
    configureTransfers();
    Request request(*this, sData);
    return request.run();
}

bool cHTTP2XML::DownloadFile(const std::string& sSourceUrl, const std::string& sLocalFile) {
    auto proc = procedure("DownloadFile", {}, [&] { return VUTRA_DUMP(sSourceUrl, sLocalFile); });
    proc.at(1010);
    configureTransfers();
    return URLDownloadToFile(nullptr, sSourceUrl, sLocalFile, 16, nullptr) == S_OK;
}

bool cHTTP2XML::IsNetConnectViaLAN() {
    int32_t dwFlags = 0;
    auto proc = procedure("IsNetConnectViaLAN", [&] { return VUTRA_DUMP(dwFlags); });
    proc.at(1040);
    dwFlags = 0;
    proc.at(1045);
    uint32_t flags = 0;
    InternetGetConnectedState(&flags, 0);
    dwFlags = static_cast<int32_t>(flags);
    proc.at(1050);
    return (dwFlags & INTERNET_CONNECTION_LAN) != 0;
}

bool cHTTP2XML::IsNetConnectViaModem() {
    int32_t dwFlags = 0;
    auto proc = procedure("IsNetConnectViaModem", [&] { return VUTRA_DUMP(dwFlags); });
    proc.at(1080);
    dwFlags = 0;
    proc.at(1085);
    uint32_t flags = 0;
    InternetGetConnectedState(&flags, 0);
    dwFlags = static_cast<int32_t>(flags);
    proc.at(1090);
    return (dwFlags & INTERNET_CONNECTION_MODEM) != 0;
}

bool cHTTP2XML::IsNetConnectViaProxy() {
    int32_t dwFlags = 0;
    auto proc = procedure("IsNetConnectViaProxy", [&] { return VUTRA_DUMP(dwFlags); });
    proc.at(1120);
    dwFlags = 0;
    proc.at(1125);
    uint32_t flags = 0;
    InternetGetConnectedState(&flags, 0);
    dwFlags = static_cast<int32_t>(flags);
    proc.at(1130);
    return (dwFlags & INTERNET_CONNECTION_PROXY) != 0;
}

bool cHTTP2XML::IsNetConnectOnline() {
    auto proc = procedure("IsNetConnectOnline");
    proc.at(1160);
    uint32_t flags = 0;
    return InternetGetConnectedState(&flags, 0);
}

bool cHTTP2XML::IsNetRASInstalled() {
    int32_t dwFlags = 0;
    auto proc = procedure("IsNetRASInstalled", [&] { return VUTRA_DUMP(dwFlags); });
    proc.at(1190);
    dwFlags = 0;
    proc.at(1195);
    uint32_t flags = 0;
    InternetGetConnectedState(&flags, 0);
    dwFlags = static_cast<int32_t>(flags);
    proc.at(1200);
    return (dwFlags & INTERNET_RAS_INSTALLED) != 0;
}

void cHTTP2XML::ID(const std::string& vData) {
    auto proc = procedure("ID", {}, [&] { return VUTRA_DUMP(vData); });
    proc.at(1230);
    m_sID = vData;
}

std::string cHTTP2XML::ContentType() {
    auto proc = procedure("ContentType");
    proc.at(1260);
    return m_sContentType;
}

std::string cHTTP2XML::UserName() {
    auto proc = procedure("UserName");
    proc.at(1290);
    return m_sUserName;
}

std::string cHTTP2XML::Password() {
    auto proc = procedure("Password");
    proc.at(1320);
    return m_sPassword;
}

void cHTTP2XML::TimeoutConnection(int32_t vData) {
    auto proc = procedure("TimeoutConnection", {}, [&] { return VUTRA_DUMP(vData); });
    proc.at(1350);
    m_lngTimeoutConnection = vData;
}

int32_t cHTTP2XML::TimeoutConnection() {
    auto proc = procedure("TimeoutConnection");
    proc.at(1380);
    return m_lngTimeoutConnection;
}

std::string cHTTP2XML::GetQueryInfo(int32_t iInfoLevel) {
    std::string sBuffer;
    auto proc = procedure(
        "GetQueryInfo", [&] { return VUTRA_DUMP(sBuffer); }, [&] { return VUTRA_DUMP(iInfoLevel); });
    proc.at(1410);
    sBuffer.assign(1024, ' ');
    proc.at(1415);
    uint32_t length = 1024;
    uint32_t index = 0;
    proc.at(1420);
    // No second try with a larger buffer: a value of 1024 bytes or more comes back empty.
    if (HttpQueryInfo(hHttpOpenRequest, static_cast<uint32_t>(iInfoLevel), sBuffer.data(), &length, &index)) {
        proc.at(1425);
        return sBuffer.substr(0, length);
    }
    proc.at(1430);
    return {};
}

std::string cHTTP2XML::CheckUrl(std::string& sUrl) {
    int32_t posSlash = 0;
    // The parameter is named m_sURL in the report; here that name is the member's.
    auto proc = procedure(
        "CheckUrl", [&] { return VUTRA_DUMP(posSlash); }, [&] { return dump("m_sURL", sUrl); });
    proc.at(1460);
    if (sUrl.empty()) {
        proc.at(1465);
        sUrl = settings().httpDefaultHost;
    }
    proc.at(1470);
    const auto pos = sUrl.find('/');
    posSlash = pos == std::string::npos ? 0 : static_cast<int32_t>(pos + 1);
    proc.at(1475);
    if (posSlash != 0) {
        proc.at(1480);
        return sUrl.substr(0, static_cast<size_t>(posSlash - 1));
    }
    proc.at(1485);
    return sUrl;
}

std::string cHTTP2XML::GetUrlObject() {
    auto proc = procedure("GetUrlObject");
    proc.at(1530);
    const auto pos = m_sURL.find('/');
    proc.at(1535);
    if (pos != std::string::npos) {
        proc.at(1540);
        return m_sURL.substr(pos);
    }
    proc.at(1545);
    return {};
}

}  // namespace vutra
