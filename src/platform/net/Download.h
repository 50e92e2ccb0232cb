#pragma once
// One transfer of a file on a client's engine, whatever the protocol: its handle, where its body
// goes, the bytes the stall watch counts, and its place among the downloads begun ahead. The data
// takes one path into the sink; a protocol says only what its header lines announce, whether the
// answer carries the file and what the part's record says of the source.

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/net/Curl.h"
#include "platform/net/Sink.h"
#include "platform/net/TempDownload.h"
#include "platform/net/TransferEngine.h"
#include "platform/net/Upcoming.h"

namespace vutra::net {

// The percentage events of one entry: never one at or below the last shown, nor at or below the
// floor a download fetched again inherits from the one before it.
struct Progress {
    int shown = -1;
    int floor = -1;

    void restart() { shown = floor = -1; }
    // What was shown becomes the floor of the next transfer of the same entry.
    void carryOver() {
        floor = shown;
        shown = -1;
    }
    // `received` of `size` bytes (-1: not announced) into the meter; the percentage to raise, if
    // one is due and `report`.
    std::optional<int> step(uint64_t received, int64_t size, bool report);
};

class Download {
  public:
    explicit Download(TransferEngine& engine) : m_engine(engine) {}
    virtual ~Download() = default;
    Download(const Download&) = delete;
    Download& operator=(const Download&) = delete;

    // The library's receive callbacks; `user` is the Download.
    static size_t onHeader(char* data, size_t size, size_t count, void* user);
    static size_t onData(char* data, size_t size, size_t count, void* user);

    // Makes its part for `f` and its handle: false when the part cannot be opened, when a part an
    // earlier run left is there (continued in its turn, under the resume checks), or when the
    // library cannot start.
    bool begin(const UpcomingFile& f, uint64_t minFreeSpace, const std::string& sourceDigest);
    // What the engine watches of it: its bytes against `stallSeconds`, and a part that gave way.
    TransferEngine::Watch watch(int stallSeconds);
    // It ended with `code` and every byte of the `announced` size (-1: none announced) in its part.
    bool endedWhole(CURLcode code, int64_t announced) const;

    // Takes it out of the engine, when it runs there.
    void stop();
    // Its part, when it was stopped before its end: kept for a later transfer when `mayResume` (the
    // part keeps only what a saved record vouches for), else dropped. Decided here, never left to
    // the part's destructor.
    void settleStopped(bool mayResume) noexcept;

    UpcomingFile file;
    std::unique_ptr<TempDownload> part;
    Sink* sink = nullptr;  // where the body goes: the part, or a link before it
    char errorBuffer[CURL_ERROR_SIZE] = {};
    EasyHandle easy;         // after what it points to: it goes first
    uint64_t bytes = 0;      // header lines and data, for the stall watch
    bool described = false;  // the part's record says what its data is of
    bool running = true;
    bool whole = false;    // the whole file arrived
    bool current = false;  // the client is at its turn
    bool gaveWay = false;  // its part went to make room for the turn's

  protected:
    // A header line (or an FTP reply line) as the library hands it; false stops the transfer.
    virtual bool readHeader(std::string_view line) = 0;
    // Whether the answer being received carries the file: else its body passes unstored.
    virtual bool carriesFile() const = 0;
    // Before the first byte is kept, so that every saved record says what the data is of; false
    // when the answer turns out to be no data to keep, which stops the transfer.
    virtual bool describe() = 0;
    // The whole file's size as announced, or -1.
    virtual int64_t announced() const = 0;

  private:
    TransferEngine& m_engine;
};

}  // namespace vutra::net
