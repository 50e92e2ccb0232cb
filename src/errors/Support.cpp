#include "errors/Support.h"

#include <memory>

#include "errors/Dump.h"
#include "platform/automation/Component.h"
#include "platform/settings/Settings.h"
#include "platform/ui/FrontEnd.h"

namespace vutra {
namespace {

constexpr const char* kCrLf = "\r\n";
constexpr const char* kApplication = "vutra";
constexpr const char* kReportComponent = "errs.Error";

HandOver g_lastHandOver;
std::string (*g_programGlobals)() = nullptr;

}  // namespace

const HandOver& lastHandOver() {
    return g_lastHandOver;
}

std::string vbcsComponentID;
bool vbcsHasInitialised = false;
int32_t vbcsErrorNumber = 0;
std::string vbcsErrorDescription;
int32_t vbcsErrorLine = 0;
std::string vbcsErrorSource;

void vbcsStoreError(const ErrorInfo& error, int32_t line) {
    vbcsErrorNumber = error.number;
    vbcsErrorDescription = error.description;
    vbcsErrorLine = line;
    vbcsErrorSource = error.source;
}

void setProgramGlobals(std::string (*dumpGlobals)()) {
    g_programGlobals = dumpGlobals;
}

std::string vbcsGlobalVariables() {
    return (g_programGlobals ? g_programGlobals() : std::string()) +
           VUTRA_DUMP(vbcsComponentID, vbcsHasInitialised, vbcsErrorNumber, vbcsErrorDescription,
                      vbcsErrorLine, vbcsErrorSource);
}

std::string versionText() {
    const Version v = programVersion();
    return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.revision);
}

std::string reportText(const std::string& locals, const std::string& moduleText,
                       const std::string& parameters) {
    std::string s;
    s += std::string("<Variables>") + kCrLf + "<LocalVariables>" + kCrLf;
    s += locals;
    s += std::string("</LocalVariables>") + kCrLf + "<ModuleVariables>" + kCrLf;
    s += moduleText;
    s += std::string("</ModuleVariables>") + kCrLf + "<GlobalVariables>" + kCrLf;
    s += vbcsGlobalVariables();
    s += std::string("</GlobalVariables>") + kCrLf + "</Variables>" + kCrLf + "<Parameters>" + kCrLf;
    s += parameters;
    s += "</Parameters>";
    return s;
}

std::string fallbackMessage(const std::string& module, const std::string& procedure, int32_t line,
                            const std::string& description, int32_t number) {
    return std::string(kApplication) + " has encountered a problem. We are sorry for the inconvenience." +
           kCrLf + kCrLf + "Module: " + module + kCrLf + "Procedure: " + procedure + kCrLf +
           "Line Number: " + std::to_string(line) + kCrLf + kCrLf + description + " (" +
           std::to_string(number) + ")";
}

std::string vbcsHandleError(int32_t& number, std::string& module, std::string& procedure,
                            std::string& description, int32_t& line, std::string& locals,
                            std::string& moduleText, std::string& parameters) {
    // Creation failures are passed over: without the component the box stands in for the report.
    std::shared_ptr<automation::Component> errs;
    resumeNext([&] {
        try {
            errs = automation::Component::create(kReportComponent, settings().componentsDir);
        } catch (const std::exception&) {
            errs.reset();
        }
    });
    g_lastHandOver = {};
    if (!errs) {
        g_lastHandOver.boxShown = true;
        ui::frontEnd().msgBox(fallbackMessage(module, procedure, line, description, number), ui::kMsgCritical,
                              "Application Error");
        return {};
    }
    std::string report = reportText(locals, moduleText, parameters);
    std::string version = versionText();
    try {
        errs->call("ErrorHandler",
                   {automation::Argument::byRef(number), kApplication, automation::Argument::byRef(module),
                    automation::Argument::byRef(procedure), automation::Argument::byRef(description),
                    automation::Argument::byRef(line), report, version});
        g_lastHandOver.action = errs->get("Action").toText();
        return g_lastHandOver.action;
    } catch (const automation::Error& e) {
        raiseError(ErrorInfo{e.number(), e.what(), kReportComponent});
    }
}

}  // namespace vutra
