#include "platform/ui/Transcript.h"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace vutra::ui {
namespace {

using json = nlohmann::ordered_json;

std::string op(const char* name) { return json{{"op", name}}.dump(); }

}  // namespace

TranscriptFrontEnd::TranscriptFrontEnd(std::unique_ptr<FrontEnd> inner, const std::string& path)
    : m_inner(std::move(inner)) {
    m_fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

TranscriptFrontEnd::~TranscriptFrontEnd() {
    if (m_fd >= 0) ::close(m_fd);
}

void TranscriptFrontEnd::write(const std::string& jsonLine) {
    if (m_fd < 0) return;
    const bool collapsible = jsonLine.rfind(R"({"op":"SetFileProgress")", 0) == 0 ||
                             jsonLine.rfind(R"({"op":"SetTitleText")", 0) == 0;
    if (collapsible && jsonLine == m_last) return;
    m_last = jsonLine;
    // One write per line, unbuffered: the program may end at any moment.
    const std::string line = jsonLine + "\n";
    [[maybe_unused]] const auto n = ::write(m_fd, line.data(), line.size());
}

void TranscriptFrontEnd::setEvents(WindowEvents* events) {
    FrontEnd::setEvents(events);
    m_inner->setEvents(events);
}

void TranscriptFrontEnd::setStatusText(const std::string& text) {
    write(json{{"op", "SetStatusText"}, {"text", text}}.dump(-1, ' ', false, json::error_handler_t::replace));
    m_inner->setStatusText(text);
}

void TranscriptFrontEnd::refreshStatus() {
    write(op("RefreshStatus"));
    m_inner->refreshStatus();
}

void TranscriptFrontEnd::setFileProgress(int16_t percent) {
    write(json{{"op", "SetFileProgress"}, {"percent", percent}}.dump());
    m_inner->setFileProgress(percent);
}

void TranscriptFrontEnd::setTitleText(const std::string& text) {
    write(json{{"op", "SetTitleText"}, {"text", text}}.dump(-1, ' ', false, json::error_handler_t::replace));
    m_inner->setTitleText(text);
}

void TranscriptFrontEnd::refreshWindow() {
    write(op("RefreshWindow"));
    m_inner->refreshWindow();
}

void TranscriptFrontEnd::addCompletedEntry(const std::string& title) {
    write(json{{"op", "AddCompletedEntry"}, {"title", title}}.dump(-1, ' ', false,
                                                                     json::error_handler_t::replace));
    m_inner->addCompletedEntry(title);
}

void TranscriptFrontEnd::markCompletedEntry(int32_t index, bool done) {
    write(json{{"op", "MarkCompletedEntry"}, {"index", index}, {"done", done}}.dump());
    m_inner->markCompletedEntry(index, done);
}

void TranscriptFrontEnd::selectCompletedEntry(int32_t index) {
    write(json{{"op", "SelectCompletedEntry"}, {"index", index}}.dump());
    m_inner->selectCompletedEntry(index);
}

int32_t TranscriptFrontEnd::completedEntryCount() const { return m_inner->completedEntryCount(); }

void TranscriptFrontEnd::setTopMost(bool on) {
    write(json{{"op", "SetTopMost"}, {"on", on}}.dump());
    m_inner->setTopMost(on);
}

void TranscriptFrontEnd::matchProgressColour() {
    write(op("MatchProgressColour"));
    m_inner->matchProgressColour();
}

void TranscriptFrontEnd::setWindowVisible(bool on) {
    write(json{{"op", "SetWindowVisible"}, {"on", on}}.dump());
    m_inner->setWindowVisible(on);
}

void TranscriptFrontEnd::minimizeWindow() {
    write(op("MinimizeWindow"));
    m_inner->minimizeWindow();
}

void TranscriptFrontEnd::showWindowModeless() {
    write(op("ShowWindowModeless"));
    m_inner->showWindowModeless();
}

void TranscriptFrontEnd::closeWindow() {
    write(op("CloseWindow"));
    m_inner->closeWindow();
}

void TranscriptFrontEnd::mousePointer(bool busy) {
    write(json{{"op", "MousePointer"}, {"busy", busy}}.dump());
    m_inner->mousePointer(busy);
}

void TranscriptFrontEnd::msgBox(const std::string& text, int style, const std::string& title) {
    write(json{{"op", "MsgBox"}, {"title", title}, {"text", text}, {"style", style}}.dump(
        -1, ' ', false, json::error_handler_t::replace));
    m_inner->msgBox(text, style, title);
}

void TranscriptFrontEnd::yield() { m_inner->yield(); }

void TranscriptFrontEnd::notice(const std::string& text) { m_inner->notice(text); }

int TranscriptFrontEnd::run() { return m_inner->run(); }

bool TranscriptFrontEnd::windowLoaded() const { return m_inner->windowLoaded(); }

}  // namespace vutra::ui
