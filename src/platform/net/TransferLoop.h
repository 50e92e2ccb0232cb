#pragma once
// The clients' face of the transfer engine: a client's own transfer, one at a time, and those run
// beside it (downloads begun ahead of their turn), on an engine of the client's own, so that its
// connection cache (and FTP login) lives as long as the client.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/net/Curl.h"
#include "platform/net/Retry.h"
#include "platform/net/TransferEngine.h"
#include "platform/net/Watchdog.h"

namespace vutra::net {

// The receive buffer: 512 KiB takes fewer, larger reads than the curl tool's 100 KB, and with the
// data written in blocks of the same size a large download costs less CPU time; larger buffers
// made FTP from vsftpd slower again (bench/README.md has the figures).
constexpr long kReceiveBufferBytes = 512L * 1024;
constexpr long kConnectTimeoutSeconds = 15;

// Receives a transfer's header lines or data; `user` is the download that set it up.
using Receiver = size_t (*)(char* data, size_t size, size_t count, void* user);

// The options every transfer of the clients takes: no signals, the library's detail text into
// `errorBuffer` (CURL_ERROR_SIZE bytes), the peer check with `caFile` (which must outlive the
// transfers), 15 s to connect, the receive buffer, TCP keep-alive, and the receivers.
void setTransferDefaults(CURL* easy, const std::string& caFile, char* errorBuffer, Receiver onHeader,
                         Receiver onData, void* user);

class TransferLoop {
  public:
    explicit TransferLoop(Clock& clock = steadyClock());
    TransferLoop(const TransferLoop&) = delete;
    TransferLoop& operator=(const TransferLoop&) = delete;

    struct Watch {
        std::function<void()> onStep;          // after every step of the library (progress)
        std::function<bool()> abortRequested;  // about every kAbortRhythm; true stops at once
        int stallSeconds = 0;                  // > 0: fail when bytesSeen stands still this long
        const uint64_t* bytesSeen = nullptr;   // bytes received so far (replies and data)
        uint64_t maxRate = 0;                  // > 0: bytesSeen may grow this many a second at most
        uint64_t floorCap = 0;                 // TransferEngine::Watch::floorCap
        // While true, the answer's header block is not complete: it must be within headerLimit().
        std::function<bool()> awaitingHeaders;
    };
    using Outcome = TransferEngine::Outcome;
    // Runs the transfer set up on `easy` to its end. The watch's functions never run inside a
    // library callback, so they may call anything but this loop.
    Outcome run(CURL* easy, const Watch& watch);

    // Closes every cached connection (an FTP session ends with QUIT).
    void closeConnections();

    // For a write callback of the running transfer: TransferEngine::turnIsOver.
    bool turnIsOver();

    // The engine under the loop, for transfers run beside the one run() drives (downloads begun
    // ahead of their turn). Every one of them that ends while the engine turns goes to `ended`,
    // which removes it (and may add others).
    TransferEngine& engine() { return m_engine; }
    void setOthersEnded(std::function<void(const TransferEngine::Ended&)> ended);
    // With `connections` above 1: at most that many connections to a host, and the sum of the
    // transfers capped at `maxRate` (0: no cap).
    void shareAmong(int connections, uint64_t maxRate);
    // With `connections` above 1, `plan`'s waits between tries drive the transfers beside while
    // `othersRunning` holds, so that they go on meanwhile.
    void driveDuringWaits(RetryPlan& plan, int connections, std::function<bool()> othersRunning);
    // Turns the engine for the transfers beside until `until` holds or none runs.
    void drive(const std::function<bool()>& until);
    // As drive, asking `abortRequested` about every kAbortRhythm (the rhythm of a transfer's own
    // abort check): false as soon as it says stop.
    bool driveUnlessAborted(const std::function<bool()>& until, const std::function<bool()>& abortRequested);
    // The wait of `delay` between two tries of a transfer, during which the transfers beside go
    // on while `othersRunning` holds (a plain wait after that); `abortRequested` keeps its rhythm.
    // True when the time has passed, false when it said stop.
    bool waitDriving(std::chrono::milliseconds delay, const std::function<bool()>& abortRequested,
                     const std::function<bool()>& othersRunning);

  private:
    // Turns the engine until `easy` ends, handing the others' ends over; nothing when it could not.
    std::optional<TransferEngine::Ended> runUntilEnded(CURL* easy, const std::function<bool()>& until);

    Clock& m_clock;
    TransferEngine m_engine;
    CURL* m_running = nullptr;
    std::function<void(const TransferEngine::Ended&)> m_othersEnded;
};

}  // namespace vutra::net
