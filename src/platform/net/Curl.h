#pragma once
// What every transfer shares of libcurl: owners for the library's handles, lists and texts (nothing
// else frees them, so every early return is safe), the one global initialisation, and the one way
// a transfer checks its TLS peer.

#include <curl/curl.h>

#include <memory>
#include <string>

namespace vutra::net {

// Frees a library object with the library's own function; null is left alone.
template <auto Free>
struct FreeWith {
    template <class T>
    void operator()(T* p) const noexcept {
        if (p) Free(p);
    }
};

using EasyHandle = std::unique_ptr<CURL, FreeWith<curl_easy_cleanup>>;
using MultiHandle = std::unique_ptr<CURLM, FreeWith<curl_multi_cleanup>>;
using ShareHandle = std::unique_ptr<CURLSH, FreeWith<curl_share_cleanup>>;
using StringList = std::unique_ptr<curl_slist, FreeWith<curl_slist_free_all>>;
using UrlHandle = std::unique_ptr<CURLU, FreeWith<curl_url_cleanup>>;
using LibraryText = std::unique_ptr<char, FreeWith<curl_free>>;

// Initialises the library once per process; the constructors below call it first.
void initCurl();
EasyHandle newEasy();
MultiHandle newMulti();
ShareHandle newShare();
UrlHandle newUrl();

// The status a proxy answered the last transfer's tunnel request (CONNECT) with on `easy`; 0 when
// none was asked for or none came.
long tunnelStatus(CURL* easy);
// A tunnel refused by the proxy's policy (a 4xx answer to CONNECT: forbidden, credentials wanted):
// no later try does better. A 502, 503 or 504 says the proxy could not reach the server, which
// may pass.
bool tunnelRefusedByPolicy(long tunnelStatus);
bool tunnelTargetDown(long tunnelStatus);
// What every client says of a tunnel the proxy refused, `target` naming where it led.
std::string refusedTunnelText(const std::string& target);

// Appends one line; false, with the list unchanged, when memory runs out.
bool appendLine(StringList& list, const std::string& line);

// The peer's certificate and name are checked against the system's authorities and, when
// `caFile` is not empty, the PEM authorities in it as well (a file that gives none fails the
// transfer as an invalid authority). `caFile` must outlive the transfers on `easy`.
void verifyPeer(CURL* easy, const std::string& caFile);

}  // namespace vutra::net
