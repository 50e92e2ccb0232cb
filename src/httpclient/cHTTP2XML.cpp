#include "httpclient/cHTTP2XML.h"

#include <algorithm>
#include <cctype>
#include <new>

#include "errors/Dump.h"
#include "errors/Procedure.h"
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

// Dump of a local or member that holds an object (null shows as {Nothing}).
automation::Variant objectValue(const xml::XmlPtr& p) {
    return automation::Variant(std::shared_ptr<automation::Object>(p));
}

// Appends the first `n` characters of `block` to `text`, or raises error 7 when that would make
// `text` longer than the http_max_body setting. Its room never grows past the cap either.
void appendBounded(std::string& text, const std::string& block, size_t n) {
    const uint64_t cap = settings().httpMaxBody;
    if (text.size() + n > cap) raiseError(7);
    try {
        if (text.size() + n > text.capacity() && 2 * text.capacity() > cap) {
            std::string grown;
            grown.reserve(static_cast<size_t>(cap));
            grown = text;
            text.swap(grown);
        }
        text.append(block, 0, n);
    } catch (const std::bad_alloc&) {
        raiseError(7);
    }
}

bool sameHost(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

std::string cHTTP2XML::vbcsModuleVariables() const {
    return dump("m_lngTimeoutConnection", m_lngTimeoutConnection) +
           dump("hInternetSession", hInternetSession) + dump("hInternetConnect", hInternetConnect) +
           dump("hHttpOpenRequest", hHttpOpenRequest) + dump("m_bIsGet", m_bIsGet) +
           dump("m_bIsSecure", m_bIsSecure) + dump("m_sUserName", m_sUserName) + dumpPassword("m_sPassword") +
           dump("m_sURL", m_sURL) + dump("m_sMajor", m_sMajor) + dump("m_sMinor", m_sMinor) +
           dump("m_sID", m_sID) + dump("m_sContentType", m_sContentType);
}

cHTTP2XML::cHTTP2XML() {
    Class_Initialize();
}

cHTTP2XML::~cHTTP2XML() {
    Class_Terminate();
}

void cHTTP2XML::Class_Initialize() {
    Procedure proc{kModule, "Class_Initialize", [this] { return vbcsModuleVariables(); }};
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
    Procedure proc{kModule, "Class_Terminate", [this] { return vbcsModuleVariables(); }};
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
    Procedure proc{kModule,
                   "ContentType",
                   [this] { return vbcsModuleVariables(); },
                   {},
                   [&] { return dump("vData", vData); }};
    proc.at(130);
    m_sContentType = vData;
}

void cHTTP2XML::UserName(const std::string& vData) {
    Procedure proc{kModule,
                   "UserName",
                   [this] { return vbcsModuleVariables(); },
                   {},
                   [&] { return dump("vData", vData); }};
    proc.at(160);
    m_sUserName = vData;
}

void cHTTP2XML::Password(const std::string& vData) {
    Procedure proc{kModule,
                   "Password",
                   [this] { return vbcsModuleVariables(); },
                   {},
                   [] { return dumpPassword("vData"); }};
    proc.at(190);
    m_sPassword = vData;
}

void cHTTP2XML::URL(const std::string& vData) {
    std::string rest = vData;
    Procedure proc{
        kModule, "URL", [this] { return vbcsModuleVariables(); }, {}, [&] { return dump("vData", vData); }};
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
    Procedure proc{kModule, "URL", [this] { return vbcsModuleVariables(); }};
    proc.at(270);
    return m_sURL;
}

void cHTTP2XML::IsGet(bool vData) {
    Procedure proc{
        kModule, "IsGet", [this] { return vbcsModuleVariables(); }, {}, [&] { return dump("vData", vData); }};
    proc.at(300);
    m_bIsGet = vData;
}

bool cHTTP2XML::IsGet() {
    Procedure proc{kModule, "IsGet", [this] { return vbcsModuleVariables(); }};
    proc.at(330);
    return m_bIsGet;
}

void cHTTP2XML::Secure(bool vData) {
    Procedure proc{kModule,
                   "Secure",
                   [this] { return vbcsModuleVariables(); },
                   {},
                   [&] { return dump("vData", vData); }};
    proc.at(360);
    m_bIsSecure = vData;
}

bool cHTTP2XML::Secure() {
    Procedure proc{kModule, "Secure", [this] { return vbcsModuleVariables(); }};
    proc.at(390);
    return m_bIsSecure;
}

std::string cHTTP2XML::ResponseReceive() {
    bool bDoLoop = false;
    std::string sReadBuffer;
    int32_t lNumberOfBytesRead = 0;
    std::string sBuffer;
    Procedure proc{kModule, "ResponseReceive", [this] { return vbcsModuleVariables(); },
                   [&] {
                       return dump("bDoLoop", bDoLoop) + dump("sReadBuffer", sReadBuffer) +
                              dump("lNumberOfBytesRead", lNumberOfBytesRead) + dump("sBuffer", sBuffer);
                   }};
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

std::string cHTTP2XML::RequestSend(const std::string& sData) {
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
    Procedure proc{kModule, "RequestSend", [this] { return vbcsModuleVariables(); },
                   [&] {
                       return dump("iRetVal", iRetVal) +
                              dumpRecordLocal("vDllVersion", "tWinInetDLLVersion") +
                              dump("sStatus", sStatus) + dump("sOptionBuffer", sOptionBuffer) +
                              dump("lOptionBufferLen", lOptionBufferLen) + dump("SecFlag", SecFlag) +
                              dump("dwPort", dwPort) + dump("sUserName", sUserName) + dumpPassword("sPW") +
                              dump("katError", objectValue(katError)) + dump("sHeaders", sHeaders) +
                              dump("sHeader", sHeader) + dump("dwTimeOut", dwTimeOut) +
                              dump("dwStatus", dwStatus) + dump("dwStatusSize", dwStatusSize);
                   },
                   [&] { return dump("sData", sData); }};
    std::string hostName;
    uint32_t requestFlags = 0;
    std::string verb;
    int challengeSends = 0;
    uint32_t errorCode = 0;  // the N of the failure message

    proc.at(505);
    result.clear();
    proc.at(510);
    sUserName = UserName();
    proc.at(515);
    sPW = Password();
    proc.at(520);
    ui::frontEnd().mousePointer(true);
    proc.at(525);
    if (hInternetSession == 0) {
        proc.at(530);
        errorCode = GetLastError();
        sStatus = "InternetOpen call failed: Error code: " + std::to_string(errorCode) + ".";
        proc.at(535);
        goto Finish;
    }
    proc.at(540);
    {
        uint32_t length = sizeof vDllVersion;
        InternetQueryOption(hInternetSession, INTERNET_OPTION_VERSION, &vDllVersion, &length);
    }
    proc.at(545);
    m_sMajor = std::to_string(vDllVersion.dwMajorVersion);
    proc.at(550);
    m_sMinor = std::to_string(vDllVersion.dwMinorVersion);
    proc.at(555);
    if (Secure()) {
        proc.at(560);
        dwPort = INTERNET_DEFAULT_HTTPS_PORT;
        proc.at(565);
        SecFlag = static_cast<int32_t>(INTERNET_FLAG_SECURE);
    } else {
        proc.at(570);
        proc.at(575);
        dwPort = INTERNET_DEFAULT_HTTP_PORT;
        proc.at(580);
        SecFlag = 0;
    }
    proc.at(585);
    hostName = CheckUrl(m_sURL);
    proc.at(590);
    // A second request on this object releases the handles of the first.
    if (hHttpOpenRequest != 0) InternetCloseHandle(hHttpOpenRequest);
    if (hInternetConnect != 0) InternetCloseHandle(hInternetConnect);
    hHttpOpenRequest = 0;
    hInternetConnect = InternetConnect(hInternetSession, hostName, static_cast<uint32_t>(dwPort),
                                       sUserName.empty() ? nullptr : sUserName.c_str(),
                                       sPW.empty() ? nullptr : sPW.c_str(), INTERNET_SERVICE_HTTP, 0, 0);
    proc.at(595);
    if (hInternetConnect == 0) {
        proc.at(600);
        errorCode = GetLastError();
        sStatus = "InternetConnect call failed; Error code: " + std::to_string(errorCode) + ".";
        proc.at(605);
        goto Finish;
    }
    proc.at(610);
    if (IsGet()) {
        proc.at(615);
        sOptionBuffer.clear();
        proc.at(620);
        lOptionBufferLen = 0;
        proc.at(625);
        verb = "GET";
        proc.at(630);
        requestFlags = static_cast<uint32_t>(SecFlag) | INTERNET_FLAG_RELOAD | INTERNET_FLAG_KEEP_CONNECTION;
    } else {
        proc.at(635);
        proc.at(640);
        sOptionBuffer = sData;
        proc.at(645);
        // Bytes, not characters: the whole UTF-8 body goes out.
        lOptionBufferLen = static_cast<int32_t>(sData.size());
        proc.at(650);
        verb = "POST";
        proc.at(655);
        requestFlags = static_cast<uint32_t>(SecFlag) | INTERNET_FLAG_RELOAD;
    }
    proc.at(660);
    hHttpOpenRequest = HttpOpenRequest(hInternetConnect, verb, GetUrlObject(), "HTTP/1.0", nullptr, nullptr,
                                       requestFlags, 0);
    proc.at(665);
    if (hHttpOpenRequest == 0) {
        proc.at(670);
        errorCode = GetLastError();
        sStatus = "HttpOpenRequest call failed; Error code: " + std::to_string(errorCode) + ".";
        proc.at(675);
        goto Finish;
    }
    proc.at(680);
    if (!m_sID.empty()) {
        proc.at(685);
        sHeader = "APPID:" + m_sID + kCrLf;
        proc.at(690);
        iRetVal = HttpAddRequestHeaders(hHttpOpenRequest, sHeader, static_cast<uint32_t>(sHeader.size()),
                                        HTTP_ADDREQ_FLAG_ADD | HTTP_ADDREQ_FLAG_REPLACE);
    }
    proc.at(695);
    sHeader = std::string(
                  "Accept: text/xml, image/gif, image/x-xbitmap, image/jpeg, image/ico, image/pjpeg, "
                  "application/vnd.") +
              kCrLf;
    proc.at(700);
    iRetVal = HttpAddRequestHeaders(hHttpOpenRequest, sHeader, static_cast<uint32_t>(sHeader.size()),
                                    HTTP_ADDREQ_FLAG_ADD | HTTP_ADDREQ_FLAG_REPLACE);
    proc.at(705);
    sHeader = std::string("Accept-Language: en") + kCrLf;
    proc.at(710);
    iRetVal = HttpAddRequestHeaders(hHttpOpenRequest, sHeader, static_cast<uint32_t>(sHeader.size()),
                                    HTTP_ADDREQ_FLAG_ADD | HTTP_ADDREQ_FLAG_REPLACE);
    proc.at(715);
    sHeader = std::string("Connection: Keep-Alive") + kCrLf;
    proc.at(720);
    iRetVal = HttpAddRequestHeaders(hHttpOpenRequest, sHeader, static_cast<uint32_t>(sHeader.size()),
                                    HTTP_ADDREQ_FLAG_ADD | HTTP_ADDREQ_FLAG_REPLACE);
    proc.at(725);
    sHeader = "Content-Type: " + m_sContentType + kCrLf;
    proc.at(730);
    iRetVal = HttpAddRequestHeaders(hHttpOpenRequest, sHeader, static_cast<uint32_t>(sHeader.size()),
                                    HTTP_ADDREQ_FLAG_ADD | HTTP_ADDREQ_FLAG_REPLACE);
    proc.at(735);
    {
        const int32_t connectTimeout = TimeoutConnection();
        InternetSetOption(hHttpOpenRequest, INTERNET_OPTION_CONNECT_TIMEOUT, &connectTimeout, 4);
    }
    proc.at(740);
    dwTimeOut = 5000;
    proc.at(745);
    InternetSetOption(hHttpOpenRequest, INTERNET_OPTION_RECEIVE_TIMEOUT, &dwTimeOut, 4);
    proc.at(750);
    InternetSetOption(hHttpOpenRequest, INTERNET_OPTION_SEND_TIMEOUT, &dwTimeOut, 4);
    for (;;) {
        proc.at(755);
        iRetVal = HttpSendRequest(hHttpOpenRequest, nullptr, 0, IsGet() ? nullptr : sOptionBuffer.data(),
                                  static_cast<uint32_t>(lOptionBufferLen));
        proc.at(760);
        if (iRetVal == 0) {
            proc.at(765);
            errorCode = GetLastError();
            sStatus = "HttpSendRequest call failed; Error code: " + std::to_string(errorCode) + ".";
            proc.at(770);
            goto Finish;
        }
        proc.at(775);
        dwStatusSize = 4;
        proc.at(780);
        {
            uint32_t size = static_cast<uint32_t>(dwStatusSize);
            uint32_t index = 0;
            int32_t status = 0;
            if (HttpQueryInfo(hHttpOpenRequest, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status,
                              &size, &index)) {
                dwStatus = status;
            }
        }
        proc.at(785);
        if (dwStatus != 401 && dwStatus != 407) break;
        // The challenge account goes only where it cannot be read on the way or by a stranger: over
        // a secure connection, or to the configured default host.
        const std::string& account = settings().challengeAccount;
        const bool mayAnswer = !account.empty() && challengeSends < kMaxChallengeSends &&
                               (Secure() || sameHost(hostName, settings().httpDefaultHost));
        if (!mayAnswer) break;
        ++challengeSends;
        const uint32_t length = static_cast<uint32_t>(account.size() + 1);
        if (dwStatus == 401) {
            proc.at(790);
            iRetVal = InternetSetOption(hHttpOpenRequest, INTERNET_OPTION_USERNAME, account.c_str(), length);
            proc.at(795);
            iRetVal = InternetSetOption(hHttpOpenRequest, INTERNET_OPTION_PASSWORD, account.c_str(), length);
        } else {
            proc.at(800);
            proc.at(805);
            iRetVal =
                InternetSetOption(hHttpOpenRequest, INTERNET_OPTION_PROXY_USERNAME, account.c_str(), length);
            proc.at(810);
            iRetVal =
                InternetSetOption(hHttpOpenRequest, INTERNET_OPTION_PROXY_PASSWORD, account.c_str(), length);
        }
    }
    proc.at(820);
    sHeaders = std::string("<http>") + kCrLf;
    {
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
        int32_t line = 825;
        for (const Row& row : kRows) {
            proc.at(line);
            line += 5;
            sHeaders += std::string("     <") + row.tag + ">" +
                        GetQueryInfo(static_cast<int32_t>(row.level)) + "</" + row.tag + ">" + kCrLf;
        }
    }
    proc.at(900);
    sHeaders += std::string("</http>") + kCrLf;
    proc.at(905);
    result = sHeaders;
    proc.at(910);
    sStatus.clear();

Finish:
    proc.at(915);
    if (!sStatus.empty()) {
        proc.at(920);
        katError = xml::XmlElement::create();
        proc.at(925);
        katError->LoadFromText("<error></error>");
        proc.at(930);
        katError->AddChild("url", m_sURL);
        proc.at(935);
        katError->AddChild("headers", sHeaders);
        proc.at(940);
        katError->AddChild("description", sStatus);
        proc.at(945);
        katError->AddChild("last_dll_error", std::to_string(errorCode));
        proc.at(950);
        // Where the program's folder cannot be written the file is simply missing.
        katError->SaveToFile(fs::programFolder() + kErrorFileName, true);
        proc.at(955);
        katError.reset();
    }
    proc.at(960);
    ui::frontEnd().mousePointer(false);
    proc.at(965);
    return result;
}

bool cHTTP2XML::DownloadFile(const std::string& sSourceUrl, const std::string& sLocalFile) {
    Procedure proc{kModule,
                   "DownloadFile",
                   [this] { return vbcsModuleVariables(); },
                   {},
                   [&] { return dump("sSourceUrl", sSourceUrl) + dump("sLocalFile", sLocalFile); }};
    proc.at(1010);
    return URLDownloadToFile(nullptr, sSourceUrl, sLocalFile, 16, nullptr) == S_OK;
}

bool cHTTP2XML::IsNetConnectViaLAN() {
    int32_t dwFlags = 0;
    Procedure proc{kModule, "IsNetConnectViaLAN", [this] { return vbcsModuleVariables(); },
                   [&] { return dump("dwFlags", dwFlags); }};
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
    Procedure proc{kModule, "IsNetConnectViaModem", [this] { return vbcsModuleVariables(); },
                   [&] { return dump("dwFlags", dwFlags); }};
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
    Procedure proc{kModule, "IsNetConnectViaProxy", [this] { return vbcsModuleVariables(); },
                   [&] { return dump("dwFlags", dwFlags); }};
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
    Procedure proc{kModule, "IsNetConnectOnline", [this] { return vbcsModuleVariables(); }};
    proc.at(1160);
    uint32_t flags = 0;
    return InternetGetConnectedState(&flags, 0);
}

bool cHTTP2XML::IsNetRASInstalled() {
    int32_t dwFlags = 0;
    Procedure proc{kModule, "IsNetRASInstalled", [this] { return vbcsModuleVariables(); },
                   [&] { return dump("dwFlags", dwFlags); }};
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
    Procedure proc{
        kModule, "ID", [this] { return vbcsModuleVariables(); }, {}, [&] { return dump("vData", vData); }};
    proc.at(1230);
    m_sID = vData;
}

std::string cHTTP2XML::ContentType() {
    Procedure proc{kModule, "ContentType", [this] { return vbcsModuleVariables(); }};
    proc.at(1260);
    return m_sContentType;
}

std::string cHTTP2XML::UserName() {
    Procedure proc{kModule, "UserName", [this] { return vbcsModuleVariables(); }};
    proc.at(1290);
    return m_sUserName;
}

std::string cHTTP2XML::Password() {
    Procedure proc{kModule, "Password", [this] { return vbcsModuleVariables(); }};
    proc.at(1320);
    return m_sPassword;
}

void cHTTP2XML::TimeoutConnection(int32_t vData) {
    Procedure proc{kModule,
                   "TimeoutConnection",
                   [this] { return vbcsModuleVariables(); },
                   {},
                   [&] { return dump("vData", vData); }};
    proc.at(1350);
    m_lngTimeoutConnection = vData;
}

int32_t cHTTP2XML::TimeoutConnection() {
    Procedure proc{kModule, "TimeoutConnection", [this] { return vbcsModuleVariables(); }};
    proc.at(1380);
    return m_lngTimeoutConnection;
}

std::string cHTTP2XML::GetQueryInfo(int32_t iInfoLevel) {
    std::string sBuffer;
    Procedure proc{kModule, "GetQueryInfo", [this] { return vbcsModuleVariables(); },
                   [&] { return dump("sBuffer", sBuffer); }, [&] { return dump("iInfoLevel", iInfoLevel); }};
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
    Procedure proc{kModule, "CheckUrl", [this] { return vbcsModuleVariables(); },
                   [&] { return dump("posSlash", posSlash); }, [&] { return dump("m_sURL", sUrl); }};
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
    Procedure proc{kModule, "GetUrlObject", [this] { return vbcsModuleVariables(); }};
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
