#pragma once
// The downloads a client has begun ahead of their turn, in the order it began them: what the FTP
// and HTTP clients keep alike. `T` has `file` (its UpcomingFile), `easy`, `part`, `running` and
// `current`; `stop` takes a running one out of the engine as its client must.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/net/Upcoming.h"

namespace vutra::net {

template <class T>
class AheadList {
  public:
    explicit AheadList(std::function<void(T&)> stop) : m_stop(std::move(stop)) {}

    std::vector<std::unique_ptr<T>>& items() { return m_items; }
    size_t size() const { return m_items.size(); }
    void add(std::unique_ptr<T> a) { m_items.push_back(std::move(a)); }
    bool begun(const std::string& localPath) const {
        return std::any_of(m_items.begin(), m_items.end(),
                           [&](const auto& a) { return a->file.localPath == localPath; });
    }
    // Those under way; without the one a turn waits for when `besideCurrent`.
    int running(bool besideCurrent = false) const {
        return static_cast<int>(std::count_if(m_items.begin(), m_items.end(), [&](const auto& a) {
            return a->running && !(besideCurrent && a->current);
        }));
    }

    // The one begun for `localPath`, marked as the turn's current one; one begun for another
    // source or with other expectations is dropped with its part.
    T* current(const std::string& source, const std::string& localPath, const std::string& expected,
               std::optional<uint64_t> listedSize) {
        const auto it = std::find_if(m_items.begin(), m_items.end(),
                                     [&](const auto& a) { return a->file.localPath == localPath; });
        if (it == m_items.end()) return nullptr;
        T& a = **it;
        if (a.file.remotePath == source && a.file.sha256 == expected && a.file.size == listedSize) {
            a.current = true;
            return &a;
        }
        if (a.running) m_stop(a);
        a.part->discard();
        m_items.erase(it);
        return nullptr;
    }

    // Takes `a` out of the list (its part closes).
    void forget(const T* a) {
        const auto it =
            std::find_if(m_items.begin(), m_items.end(), [&](const auto& p) { return p.get() == a; });
        if (it == m_items.end()) return;
        if ((*it)->running) m_stop(**it);
        m_items.erase(it);
    }

    // Drops those no longer asked for: neither `localPath` nor in `upcoming`.
    void forgetStale(const std::string& localPath, const std::vector<UpcomingFile>& upcoming) {
        for (auto it = m_items.begin(); it != m_items.end();) {
            const std::string& path = (*it)->file.localPath;
            const bool wanted =
                path == localPath || std::any_of(upcoming.begin(), upcoming.end(),
                                                 [&](const UpcomingFile& f) { return f.localPath == path; });
            if (wanted) {
                ++it;
                continue;
            }
            if ((*it)->running) m_stop(**it);
            it = m_items.erase(it);
        }
    }

    // Every one stops; each part stays as the resume rules keep it.
    void drop() {
        for (const auto& a : m_items) {
            if (a->running) m_stop(*a);
        }
        m_items.clear();
    }

  private:
    std::function<void(T&)> m_stop;
    std::vector<std::unique_ptr<T>> m_items;
};

}  // namespace vutra::net
