#pragma once
// How a step inside the platform layers says it failed: a value, or the text that says why (and
// the errno behind it, where there is one). Only a component's public surface turns a failure into
// the shape its callers know: a flag and a last-error text, a run-time error, an error code.

#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace vutra {

// strerror's text for an errno, through the form of the call that other threads cannot overwrite
// (glibc's strerror_r gives the same texts, "Unknown error N" included).
inline std::string errnoText(int number) {
    char buffer[256];
    return ::strerror_r(number, buffer, sizeof buffer);
}

struct Failure {
    std::string text;  // why, fit to show
    int number = 0;    // the errno behind it, or 0
};

template <class T>
class [[nodiscard]] Result {
  public:
    Result(T value) : m_state(std::in_place_index<0>, std::move(value)) {}
    Result(Failure failure) : m_state(std::in_place_index<1>, std::move(failure)) {}

    explicit operator bool() const noexcept { return m_state.index() == 0; }
    T& operator*() & { return std::get<0>(m_state); }
    const T& operator*() const& { return std::get<0>(m_state); }
    T&& operator*() && { return std::get<0>(std::move(m_state)); }
    T* operator->() { return &std::get<0>(m_state); }
    const T* operator->() const { return &std::get<0>(m_state); }
    // Only when it failed.
    const Failure& failure() const { return std::get<1>(m_state); }
    const std::string& error() const { return failure().text; }

  private:
    std::variant<T, Failure> m_state;
};

template <>
class [[nodiscard]] Result<void> {
  public:
    Result() = default;
    Result(Failure failure) : m_failure(std::move(failure)) {}

    explicit operator bool() const noexcept { return !m_failure; }
    // Only when it failed.
    const Failure& failure() const { return *m_failure; }
    const std::string& error() const { return m_failure->text; }

  private:
    std::optional<Failure> m_failure;
};

// Success or a failure, with no value.
using Status = Result<void>;

}  // namespace vutra
