#pragma once
// Drives one libcurl easy handle at a time through a multi handle with a 20 ms poll. The short
// poll is both the rhythm of the abort check and what keeps libcurl from idling about a second
// before the data connection of a reused FTP session. The multi handle owns the connection
// cache, so keeping one loop per client keeps its connection (and FTP login) alive.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/net/Curl.h"

namespace vutra::net {

// The receive buffer: 512 KiB takes fewer, larger reads than the curl tool's 100 KB, and with the
// data written in blocks of the same size a large download costs less CPU time; larger buffers
// made FTP from vsftpd slower again (bench/README.md has the figures).
constexpr long kReceiveBufferBytes = 512L * 1024;
constexpr long kConnectTimeoutSeconds = 15;

// The header block of an answer must be complete this long after its request began: the library
// has no such bound, and a server sending a line now and then would hold the transfer for ever.
constexpr std::chrono::seconds kHeaderLimit{60};
// The limit in force: kHeaderLimit, unless a test lowered it (a wait of a minute would make every
// run of the suite a minute longer).
std::chrono::steady_clock::duration headerLimit();
void setHeaderLimitForTests(std::chrono::steady_clock::duration limit);
// The limit in force as texts write it: "60 s".
std::string headerLimitText();

// A transfer whose receive rate over the last 5 x stall_seconds stays under this (or under the
// rate cap when that is lower) fails as a stall: a byte now and then is no transfer.
constexpr uint64_t kRateFloorBytesPerSecond = 1024;
constexpr int kRateWindowStalls = 5;

// Judges the rate of a byte count over a sliding window, from samples taken as it is looked at.
class RateFloor {
  public:
    using Clock = std::chrono::steady_clock;
    // `window` zero: never too slow. `maxRate` > 0 lowers the floor to it.
    RateFloor(std::chrono::seconds window, uint64_t maxRate);
    // The count was held back on purpose until now: the window starts again.
    void excuse(Clock::time_point now, uint64_t count);
    // True when over a whole window up to now fewer bytes came than the floor asks.
    bool tooSlow(Clock::time_point now, uint64_t count);

  private:
    Clock::duration m_window, m_spacing;
    uint64_t m_floor;
    struct Sample {
        Clock::time_point at;
        uint64_t count;
    };
    std::vector<Sample> m_samples;  // oldest first; the first one is the window's anchor
};

// Receives a transfer's header lines or data; `user` is the client that set it up.
using Receiver = size_t (*)(char* data, size_t size, size_t count, void* user);

// The options every transfer of the clients takes: no signals, the library's detail text into
// `errorBuffer` (CURL_ERROR_SIZE bytes), the peer check with `caFile` (which must outlive the
// transfers), 15 s to connect, the receive buffer, TCP keep-alive, and the receivers.
void setTransferDefaults(CURL* easy, const std::string& caFile, char* errorBuffer, Receiver onHeader,
                         Receiver onData, void* user);

// The percentage done of the download running on `easy`, after recording its bytes in the
// transfer meter; -1 while its size is unknown.
int meterAndPercent(CURL* easy);

class TransferLoop {
  public:
    TransferLoop();
    TransferLoop(const TransferLoop&) = delete;
    TransferLoop& operator=(const TransferLoop&) = delete;

    struct Watch {
        std::function<void()> onStep;          // after every step of the library (progress)
        std::function<bool()> abortRequested;  // about every 20 ms; true stops at once
        int stallSeconds = 0;                  // > 0: fail when bytesSeen stands still this long
        const uint64_t* bytesSeen = nullptr;   // bytes received so far (replies and data)
        uint64_t maxRate = 0;                  // > 0: bytesSeen may grow this many a second at most
        // While true, the answer's header block is not complete: it must be within headerLimit().
        std::function<bool()> awaitingHeaders;
    };
    struct Outcome {
        CURLcode code = CURLE_OK;
        bool aborted = false;      // abortRequested said so (code CURLE_ABORTED_BY_CALLBACK)
        bool stalled = false;      // no byte for stallSeconds, or too few for the rate floor over
                                   // kRateWindowStalls x stallSeconds (code CURLE_OPERATION_TIMEDOUT)
        bool headersLate = false;  // the header block took longer than headerLimit() (the same code)
    };
    // Runs the transfer set up on `easy` to its end. The watch's functions never run inside a
    // library callback, so they may call anything but this loop.
    Outcome run(CURL* easy, const Watch& watch);

    // Closes every cached connection (an FTP session ends with QUIT).
    void closeConnections();

    // For a write callback, before it takes any data: true when the library has been receiving
    // for half a poll interval without coming back to the loop (a fast sender keeps it reading),
    // or when the data is ahead of the watch's rate cap, so the callback returns
    // CURL_WRITEFUNC_PAUSE untouched, and the loop raises its events and lets the transfer go on
    // (once the cap allows). This keeps the abort check and the progress to their rhythm. The cap
    // is kept here rather than by the library, whose own cap lets bursts well above it through on
    // loopback (bench/README.md has the figures): it reads whatever the socket holds before it
    // checks the rate again.
    bool turnIsOver();

  private:
    enum class Turn {
        Going,     // the transfer goes on
        Finished,  // it ended; its code is in the outcome
        Failed,    // the library could not take its turn
    };
    // One turn of the library on the transfer.
    Turn takeTurn(CURL* easy, Outcome& out);
    // How long the data must wait for the rate cap; zero when it may come now.
    std::chrono::steady_clock::duration paceWait(std::chrono::steady_clock::time_point now) const;

    MultiHandle m_multi;
    std::chrono::steady_clock::time_point m_turnStart;
    bool m_paused = false;
    // The running transfer's rate cap: the bytes it may have by now are counted from here.
    const uint64_t* m_bytesSeen = nullptr;
    uint64_t m_maxRate = 0, m_paceBytes = 0;
    std::chrono::steady_clock::time_point m_paceStart;
};

}  // namespace vutra::net
