#include "platform/fs/Meter.h"

#include <chrono>

namespace vutra::fs {
namespace {

using Clock = std::chrono::steady_clock;

bool g_active = false;
bool g_rebase = true;       // the next figure is the rate's base
uint64_t g_base = 0;        // the bytes at the rate's base
Clock::time_point g_start;  // the rate's base
TransferMeter g_meter;

}  // namespace

void meterBegin() {
    g_active = true;
    g_rebase = false;
    g_base = 0;
    g_start = Clock::now();
    g_meter = {};
}

void meterUpdate(uint64_t received, int64_t total) {
    if (!g_active) return;
    // A try that starts over from fewer bytes is a new base too.
    if (g_rebase || received < g_base) {
        g_rebase = false;
        g_base = received;
        g_start = Clock::now();
    }
    g_meter.received = received;
    g_meter.total = total > 0 ? total : -1;
}

void meterResume() {
    g_rebase = true;
}

void meterEnd() {
    g_active = false;
}

std::optional<TransferMeter> meterNow() {
    if (!g_active) return std::nullopt;
    TransferMeter m = g_meter;
    if (!g_rebase) {
        m.moved = m.received - g_base;
        m.seconds = std::chrono::duration<double>(Clock::now() - g_start).count();
    }
    return m;
}

}  // namespace vutra::fs
