#pragma once
// The downloads a client has begun ahead of their turn, in the order it began them: what the FTP
// and HTTP clients keep alike. `T` has `file` (its UpcomingFile), `easy`, `part`, `running`,
// `whole`, `current` and `gaveWay`; `stop` takes a running one out of the engine as its client must.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/net/TempDownload.h"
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
    // True the first time only: a file is begun ahead then or never, and its turn does the rest.
    bool passOver(const std::string& localPath) { return m_passedOver.insert(localPath).second; }
    // The one on `easy`, which the engine ended: no longer running. end() when none is.
    template <class Handle>
    typename std::vector<std::unique_ptr<T>>::iterator ended(Handle* easy) {
        const auto it = std::find_if(m_items.begin(), m_items.end(),
                                     [&](const auto& a) { return a->easy.get() == easy; });
        if (it != m_items.end()) (*it)->running = false;
        return it;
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
        m_setAside.erase(std::remove(m_setAside.begin(), m_setAside.end(), localPath), m_setAside.end());
        if (it == m_items.end()) return nullptr;
        T& a = **it;
        if (!a.gaveWay && a.file.remotePath == source && a.file.sha256 == expected &&
            a.file.size == listedSize) {
            a.current = true;
            return &a;
        }
        // Dropped before it stops, so that stopping keeps nothing of it.
        a.part->discard();
        if (a.running) m_stop(a);
        m_items.erase(it);
        return nullptr;
    }

    // Takes `it`, which ended unfinished, out of the list; the part it kept is remembered until its
    // turn, as space a download begun ahead holds.
    void letGo(typename std::vector<std::unique_ptr<T>>::iterator it) {
        m_setAside.push_back((*it)->file.localPath);
        m_items.erase(it);
    }

    // Frees at least `bytes` of disk space for the turn: the downloads begun ahead of later entries
    // (those under way or done, and the parts kept by those that ended unfinished) give up their
    // parts, the latest in `order` first, and are fetched again in their own turn. None gives way
    // when all of them together hold too little. Called from inside a transfer's callback, where the
    // engine cannot be touched: the running ones only stop taking data, and their watch ends them;
    // prune() lets the others go.
    bool giveWay(uint64_t bytes, const std::vector<UpcomingFile>& order) {
        std::vector<Holder> holding = holders(order);
        uint64_t held = 0;
        for (const Holder& h : holding) held += h.space;
        if (held == 0 || held < bytes) return false;
        std::sort(holding.begin(), holding.end(),
                  [](const Holder& x, const Holder& y) { return x.rank > y.rank; });
        uint64_t freed = 0;
        for (const Holder& h : holding) {
            if (freed >= bytes) break;
            if (h.space == 0) continue;
            freed += h.space;
            if (h.ahead) {
                h.ahead->part->discard();
                h.ahead->gaveWay = true;
                h.ahead->whole = false;
            } else {
                dropKeptPart(*h.path);
            }
        }
        return true;
    }

    // Lets go of those that gave way and no longer run.
    void prune() {
        m_items.erase(std::remove_if(m_items.begin(), m_items.end(),
                                     [](const auto& a) { return a->gaveWay && !a->running && !a->current; }),
                      m_items.end());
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
        m_setAside.clear();
    }

  private:
    // What gives way for the turn: one begun ahead (`ahead`), or the part one of them set aside.
    struct Holder {
        size_t rank;  // where its entry comes in the order; one no longer asked for counts as last
        T* ahead;
        const std::string* path;
        uint64_t space;
    };
    std::vector<Holder> holders(const std::vector<UpcomingFile>& order) const {
        const auto rank = [&](const std::string& localPath) {
            const auto at = std::find_if(order.begin(), order.end(),
                                         [&](const UpcomingFile& f) { return f.localPath == localPath; });
            return static_cast<size_t>(at - order.begin());
        };
        std::vector<Holder> holding;
        for (const auto& a : m_items) {
            if (!a->current && !a->gaveWay)
                holding.push_back(
                    {rank(a->file.localPath), a.get(), &a->file.localPath, a->part->spaceHeld()});
        }
        for (const std::string& path : m_setAside) {
            // Only a later entry's: the turn's own part may be among them.
            if (rank(path) < order.size())
                holding.push_back({rank(path), nullptr, &path, keptPartSpace(path)});
        }
        return holding;
    }

    std::function<void(T&)> m_stop;
    std::vector<std::unique_ptr<T>> m_items;
    std::vector<std::string> m_setAside;           // local paths of the parts kept by those let go
    std::unordered_set<std::string> m_passedOver;  // local paths not to begin ahead again
};

}  // namespace vutra::net
