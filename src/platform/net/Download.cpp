#include "platform/net/Download.h"

#include <algorithm>
#include <chrono>

#include "platform/fs/Meter.h"

namespace vutra::net {

std::optional<int> Progress::step(uint64_t received, int64_t size, bool report) {
    fs::meterUpdate(received, size);
    if (!report || size <= 0) return std::nullopt;
    const int pct = static_cast<int>(std::min<uint64_t>(received * 100 / static_cast<uint64_t>(size), 100));
    if (pct == shown || pct <= floor) return std::nullopt;
    shown = pct;
    return pct;
}

size_t Download::onHeader(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Download*>(user);
    const size_t n = size * count;
    self->bytes += n;
    return self->readHeader(std::string_view(data, n)) ? n : 0;
}

size_t Download::onData(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Download*>(user);
    if (self->gaveWay) return 0;
    if (self->m_engine.turnIsOver(self->easy.get())) return CURL_WRITEFUNC_PAUSE;
    const size_t n = size * count;
    self->bytes += n;
    // A redirect's or an error's page passes unstored: the answer is no file anyway.
    if (!self->carriesFile()) return n;
    if (!self->described) {
        self->described = true;
        if (!self->describe()) return 0;
    }
    return self->sink->receive(data, n, self->announced()) ? n : 0;
}

bool Download::begin(const UpcomingFile& f, uint64_t minFreeSpace, const std::string& sourceDigest) {
    file = f;
    part = std::make_unique<TempDownload>(minFreeSpace);
    sink = part.get();
    if (!part->open(f.localPath, f.sha256, sourceDigest) || part->resumeOffset() > 0) return false;
    if (f.size) part->expectSize(*f.size);
    easy = newEasy();
    return easy != nullptr;
}

TransferEngine::Watch Download::watch(int stallSeconds) {
    TransferEngine::Watch w;
    w.stall = std::chrono::seconds(stallSeconds);
    w.bytes = [this] { return bytes; };
    w.abortRequested = [this] { return gaveWay; };
    return w;
}

bool Download::endedWhole(CURLcode code, int64_t announced) const {
    return code == CURLE_OK && !gaveWay &&
           (announced < 0 || part->received() == static_cast<uint64_t>(announced));
}

void Download::stop() {
    if (running) m_engine.remove(easy.get());
    running = false;
}

void Download::settleStopped(bool mayResume) noexcept {
    if (!part) return;
    if (mayResume) {
        part->keep();
    } else {
        part->discard();
    }
}

}  // namespace vutra::net
