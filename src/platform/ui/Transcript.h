#pragma once
// The transcript of a run: one JSON object per window operation, appended to a file in the order
// the operations happen. The front end writes every line through it.

#include <nlohmann/json.hpp>
#include <string>

namespace vutra::ui {

class Transcript {
  public:
    explicit Transcript(const std::string& path);
    ~Transcript();
    Transcript(const Transcript&) = delete;
    Transcript& operator=(const Transcript&) = delete;

    // Writes one line; a progress or title line equal to the line before it is left out. Text
    // that is not valid UTF-8 is written with replacement characters.
    void write(const nlohmann::ordered_json& line);

  private:
    int m_fd = -1;
    std::string m_last;
};

}  // namespace vutra::ui
