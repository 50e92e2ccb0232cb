#include "platform/fs/Meter.h"

#include <chrono>

namespace vutra::fs {
namespace {

using Clock = std::chrono::steady_clock;

bool g_active = false;
Clock::time_point g_start;
TransferMeter g_meter;

}  // namespace

void meterBegin() {
    g_active = true;
    g_start = Clock::now();
    g_meter = {};
}

void meterUpdate(uint64_t received, int64_t total) {
    if (!g_active) return;
    g_meter.received = received;
    g_meter.total = total > 0 ? total : -1;
}

void meterEnd() {
    g_active = false;
}

std::optional<TransferMeter> meterNow() {
    if (!g_active) return std::nullopt;
    TransferMeter m = g_meter;
    m.seconds = std::chrono::duration<double>(Clock::now() - g_start).count();
    return m;
}

}  // namespace vutra::fs
