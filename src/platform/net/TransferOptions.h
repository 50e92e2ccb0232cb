#pragma once
// What a job's transfers follow, made once where the job starts (from the run's settings) and
// handed to the clients, the Internet-call layer and the credentials fetch. Nothing in the network
// layer looks the settings up itself, so what a job runs with cannot change under it, and a test
// gives each client its own. These defaults are also the settings' own: the settings table
// takes them from here, and maps the settings onto these fields (transferOptionsOf).
//
// Proxies are not here: the library takes them from the environment of the process (ftp_proxy,
// https_proxy, http_proxy, all_proxy, no_proxy) at each connection.

#include <cstdint>
#include <string>

namespace vutra::net {

enum class FtpTls {
    Try,      // explicit TLS when the server offers it
    Require,  // no login without TLS
    Off,      // plain FTP
};

struct TransferOptions {
    int stallSeconds = 30;  // a transfer moving no byte for this long fails (1 or more)
    int retries = 3;        // further attempts after a failure that may pass
    uint64_t maxRate = 0;   // bytes per second received, 0 is no cap
    std::string caFile;     // extra trusted authorities (PEM) beside the system's; empty: none
    FtpTls ftpTls = FtpTls::Try;
    std::string siteScheme = "https";   // of the maker's site, where the credentials come from
    uint64_t minFreeSpace = 64u << 20;  // bytes a download leaves free on its file system, 0: none
    // Cut out of every server reply the FTP client keeps, like the password.
    std::string credentialsPassphrase;
    // Transfers a client may have under way at once (1 to 8): above 1, the files its caller names
    // ahead (SetUpcoming) are begun before their turn.
    int connections = 1;
    // The job's time for waiting on servers that say they are busy (FTP 421 or "too many" at the
    // login, HTTP 503 and 429), in seconds; 0: a busy FTP login fails at once, and HTTP 503 and
    // 429 spend retries like any passing failure.
    int busySeconds = 600;
};

}  // namespace vutra::net
