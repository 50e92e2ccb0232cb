#pragma once
// Drives one libcurl easy handle at a time through a multi handle with a 20 ms poll. The short
// poll is both the rhythm of the abort check and what keeps libcurl from idling about a second
// before the data connection of a reused FTP session. The multi handle owns the connection
// cache, so keeping one loop per client keeps its connection (and FTP login) alive.

#include <curl/curl.h>

#include <functional>
#include <string>

namespace vutra::net {

// Initialises libcurl once per process.
void initCurl();

// Makes `easy` trust the authorities in `caFile` as well as the system's (empty: the system's
// only). `caFile` must outlive the transfers.
void trustExtraAuthorities(CURL* easy, const std::string* caFile);

// The receive buffer: about 100 KB keeps loopback throughput level with the curl tool.
constexpr long kReceiveBufferBytes = 102400;
constexpr long kConnectTimeoutSeconds = 15;

class TransferLoop {
public:
    TransferLoop();
    ~TransferLoop();
    TransferLoop(const TransferLoop&) = delete;
    TransferLoop& operator=(const TransferLoop&) = delete;

    // Runs the transfer set up on `easy` to its end. `onStep` runs after every step of the
    // library (for progress); `abortRequested` about every 20 ms, and a true answer stops the
    // transfer at once: then `aborted` is set and CURLE_ABORTED_BY_CALLBACK returned. Neither
    // runs inside a library callback.
    CURLcode run(CURL* easy, const std::function<void()>& onStep, const std::function<bool()>& abortRequested,
                 bool& aborted);

    // Closes every cached connection (an FTP session ends with QUIT).
    void closeConnections();

private:
    CURLM* m_multi = nullptr;
};

}  // namespace vutra::net
