#pragma once
// The bytes of the download under way, recorded by the transfer clients and read by a front end
// that shows them (the window's progress events carry only a percentage). One download at a time,
// on the program's thread.

#include <cstdint>
#include <optional>

namespace vutra::fs {

struct TransferMeter {
    uint64_t received = 0;  // bytes so far
    int64_t total = -1;     // the announced size; -1 while unknown
    // The rate's base: the bytes that came in the last `seconds`, since the download began or, after
    // a wait between tries, since its first figure after the wait, so that a wait is not speed.
    uint64_t moved = 0;
    double seconds = 0;
};

void meterBegin();  // a download starts
void meterUpdate(uint64_t received, int64_t total);
void meterResume();  // a wait between tries ended: the rate starts again
void meterEnd();     // the download ended, however
// The download under way, or nothing between downloads.
std::optional<TransferMeter> meterNow();

// Begins a download's meter and ends it with the scope, on every way out.
class MeterScope {
  public:
    MeterScope() { meterBegin(); }
    ~MeterScope() { meterEnd(); }
    MeterScope(const MeterScope&) = delete;
    MeterScope& operator=(const MeterScope&) = delete;
};

}  // namespace vutra::fs
