#pragma once
// The one driver of libcurl transfers: a multi handle that holds any number of easy handles, each
// with its own watch (its stall, rate floor, header limit and abort check, and its rate cap), all
// driven by the caller's thread with a short poll and judged on the clock handed in. The poll,
// kAbortRhythm, is both the rhythm of the abort check and what keeps libcurl from idling about a
// second before the data connection of a reused FTP session. The multi handle owns the connection cache,
// so keeping one engine per client keeps its connections (and FTP login) alive.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/net/Clock.h"
#include "platform/net/Curl.h"
#include "platform/net/Pacer.h"
#include "platform/net/Watchdog.h"

namespace vutra::net {

class TransferEngine {
  public:
    struct Watch {
        std::function<void()> onStep;          // after every step of the library (progress)
        std::function<bool()> abortRequested;  // about every kAbortRhythm; true stops at once
        Clock::Duration stall{};               // > 0: fail when `bytes` stands still this long
        // Bytes moved so far. Without it there is no rate floor and no rate cap.
        std::function<uint64_t()> bytes;
        uint64_t maxRate = 0;  // > 0: `bytes` may grow this many a second at most
        // > 0: the rate floor is lowered to this rather than to maxRate (a share of a cap over
        // several transfers, which the engine keeps with setTotalRate).
        uint64_t floorCap = 0;
        // While true, the answer's header block is not complete: it must be within headerLimit().
        std::function<bool()> awaitingHeaders;
        // When given, the watch (and its header limit) starts only once this holds: until then the
        // library's own connect time-out bounds the transfer.
        std::function<bool()> watchFrom;
        // The longest wait on the sockets, and whether the first 300 ms poll every millisecond:
        // libcurl 7.88 sometimes sleeps on a timer after an FTP EPSV reply instead of on the data
        // socket.
        Clock::Duration longestPoll = kAbortRhythm;
        bool quickStart = true;
    };
    struct Outcome {
        CURLcode code = CURLE_OK;
        bool aborted = false;       // abortRequested said so (code CURLE_ABORTED_BY_CALLBACK)
        bool stalled = false;       // no byte for the stall time, or too few for the rate floor over
                                    // kRateWindowStalls x the stall time (code CURLE_OPERATION_TIMEDOUT)
        bool headersLate = false;   // the header block took longer than headerLimit() (the same code)
        bool engineFailed = false;  // the library could not take its turn (code CURLE_FAILED_INIT)
    };
    struct Ended {
        CURL* easy = nullptr;
        Outcome outcome;
    };

    explicit TransferEngine(Clock& clock = steadyClock());
    ~TransferEngine();
    TransferEngine(const TransferEngine&) = delete;
    TransferEngine& operator=(const TransferEngine&) = delete;

    // False when the library could not make its multi handle.
    bool usable() const { return m_multi != nullptr; }
    // Starts the transfer set up on `easy`; its watch starts now.
    CURLMcode add(CURL* easy, Watch watch);
    // Takes the transfer out, ending it if it has not ended (the library closes a connection it
    // cannot reuse).
    void remove(CURL* easy);
    // Drives the transfers until one ends (the library finished it, or its watch stopped it) and
    // says which; or until `until` holds, or none is left, with nothing. A transfer its watch
    // stopped stays in, to be removed or driven on. The watch's functions and `until` never run
    // inside a library callback, so they may call anything but this engine.
    std::optional<Ended> run(const std::function<bool()>& until = {});

    // For a write callback of `easy`, before it takes any data: true when the library has been
    // receiving for half a poll interval without coming back to the engine (a fast sender keeps
    // it reading), or when the data is ahead of the watch's rate cap, so the callback returns
    // CURL_WRITEFUNC_PAUSE untouched, and the engine raises its events and lets the transfer go
    // on (once the cap allows). This keeps the abort check and the progress to their rhythm. The
    // cap is kept here rather than by the library, whose own cap lets bursts well above it through
    // on loopback (bench/README.md has the figures): it reads whatever the socket holds before it
    // checks the rate again.
    bool turnIsOver(CURL* easy);
    // The caller held the data of `easy` back on purpose until now: that is no stall or trickle.
    void excuse(CURL* easy);
    // A caller begins a new wait on `easy`: its stall time, `stall` from now.
    void restartStall(CURL* easy, Clock::Duration stall);

    // Closes every cached connection (an FTP session ends with QUIT). Only with no transfer in.
    void closeConnections();

    // Caps the sum of every transfer's `bytes` at `maxRate` a second (0: no such cap), beside each
    // watch's own: several transfers at once share the job's rate cap. Counted from the moment a
    // transfer is added to an engine that had none running, so that time spent between transfers
    // lends no credit.
    void setTotalRate(uint64_t maxRate);
    // At most `connections` connections to one host at once, and as many kept for reuse; a
    // transfer beyond waits in the library for one to be free.
    void limitConnections(int connections);

  private:
    struct Transfer;
    Transfer* find(CURL* easy) const;
    bool perform();
    void step();
    std::optional<Ended> watchAll(Clock::TimePoint now);
    void wait(Clock::TimePoint now);
    std::optional<Ended> takeEnded();
    std::optional<Outcome> watchOver(Transfer& t, Clock::TimePoint now);
    bool holdOrResume(Clock::TimePoint now, Clock::Duration& hold);
    int pollMs(Clock::TimePoint now) const;

    uint64_t totalBytes() const;
    Clock::Duration paceWait(const Transfer& t, Clock::TimePoint now) const;
    void applyLimits();

    Clock& m_clock;
    MultiHandle m_multi;
    uint64_t m_totalRate = 0;
    int m_connections = 0;         // 0: the library's defaults
    uint64_t m_retiredBytes = 0;   // what the transfers removed since the anchor moved
    std::optional<Pacer> m_total;  // the cap over the sum, anchored when the engine last woke
    std::vector<std::unique_ptr<Transfer>> m_transfers;
    Clock::TimePoint m_turnStart;
};

}  // namespace vutra::net
