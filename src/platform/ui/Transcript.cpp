#include "platform/ui/Transcript.h"

#include <fcntl.h>
#include <unistd.h>

namespace vutra::ui {

Transcript::Transcript(const std::string& path)
    : m_fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)) {}

Transcript::~Transcript() {
    if (m_fd >= 0) ::close(m_fd);
}

void Transcript::write(const nlohmann::ordered_json& line) {
    if (m_fd < 0) return;
    const std::string text = line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    const std::string& op = line.at("op").get_ref<const std::string&>();
    if ((op == "SetFileProgress" || op == "SetTitleText") && text == m_last) return;
    m_last = text;
    // One write per line, unbuffered: the program may end at any moment.
    const std::string out = text + "\n";
    [[maybe_unused]] const auto n = ::write(m_fd, out.data(), out.size());
}

}  // namespace vutra::ui
