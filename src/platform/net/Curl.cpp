#include "platform/net/Curl.h"

#include "platform/crypto/TrustStore.h"

namespace vutra::net {

namespace {

CURLcode addCaFile(CURL*, void* sslCtx, void* path) {
    return crypto::addTrustedCaFile(sslCtx, *static_cast<const std::string*>(path))
               ? CURLE_OK
               : CURLE_SSL_CACERT_BADFILE;
}

}  // namespace

void initCurl() {
    static const bool done = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    (void)done;
}

EasyHandle newEasy() {
    initCurl();
    return EasyHandle(curl_easy_init());
}

MultiHandle newMulti() {
    initCurl();
    return MultiHandle(curl_multi_init());
}

ShareHandle newShare() {
    initCurl();
    return ShareHandle(curl_share_init());
}

UrlHandle newUrl() {
    initCurl();
    return UrlHandle(curl_url());
}

long tunnelStatus(CURL* easy) {
    long status = 0;
    if (curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &status) != CURLE_OK) return 0;
    return status;
}

bool tunnelRefusedByPolicy(long tunnelStatus) {
    return tunnelStatus >= 400 && tunnelStatus <= 499;
}

bool tunnelTargetDown(long tunnelStatus) {
    return tunnelStatus == 502 || tunnelStatus == 503 || tunnelStatus == 504;
}

std::string refusedTunnelText(const std::string& target) {
    return "the proxy refused the tunnel to " + target;
}

bool appendLine(StringList& list, const std::string& line) {
    curl_slist* head = curl_slist_append(list.get(), line.c_str());
    if (!head) return false;
    // head is the list's first node (a new one only when the list was empty): the owner takes it
    // over without freeing the nodes it already held.
    (void)list.release();
    list.reset(head);
    return true;
}

void verifyPeer(CURL* easy, const std::string& caFile) {
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!caFile.empty()) {
        // Added to the store the library has already filled with the system's authorities.
        curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, addCaFile);
        curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &caFile);
    } else {
        curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, nullptr);
    }
}

}  // namespace vutra::net
