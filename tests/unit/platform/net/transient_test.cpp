// Which failures count as passing ("not now"), and which login refusals say the server is full.

#include "platform/net/Transient.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

namespace vutra::net {
namespace {

// A refused login that says the server is full, and ones that do not.
TEST(Transient, RefusalsThatSayTheServerIsFull) {
    for (const char* full :
         {"Sorry, the maximum number of clients (5) from your host are already connected.",
          "There are too many connected users, please try later.", "TOO MANY CONNECTIONS (8) FROM THIS IP",
          "This server allows at most 4 connections per address", "at most  10  connections"})
        EXPECT_TRUE(saysServerFull(full)) << full;
    for (const char* wrong : {"Login incorrect.", "Authentication failed.", "at most once", "at most 4 users",
                              "manyconnections", ""})
        EXPECT_FALSE(saysServerFull(wrong)) << wrong;
}

// Which failures say "not now": each passing one, and the neighbours that do not.
TEST(Transient, PassingFailuresOnly) {
    for (const CURLcode code : {CURLE_COULDNT_CONNECT, CURLE_PARTIAL_FILE, CURLE_RECV_ERROR, CURLE_SEND_ERROR,
                                CURLE_GOT_NOTHING, CURLE_OPERATION_TIMEDOUT})
        EXPECT_TRUE(isTransientCode(code)) << code;
    for (const CURLcode code :
         {CURLE_OK, CURLE_COULDNT_RESOLVE_HOST, CURLE_LOGIN_DENIED, CURLE_WRITE_ERROR,
          CURLE_ABORTED_BY_CALLBACK, CURLE_PEER_FAILED_VERIFICATION, CURLE_SSL_CONNECT_ERROR,
          CURLE_REMOTE_FILE_NOT_FOUND, CURLE_TOO_MANY_REDIRECTS})
        EXPECT_FALSE(isTransientCode(code)) << code;

    for (const long status : {408L, 429L, 500L, 502L, 503L, 504L})
        EXPECT_TRUE(isTransientStatus(status)) << status;
    for (const long status : {0L, 200L, 206L, 404L, 407L, 409L, 416L, 428L, 430L, 501L, 505L, 511L})
        EXPECT_FALSE(isTransientStatus(status)) << status;

    for (const long reply : {421L, 425L, 426L, 450L, 451L}) EXPECT_TRUE(isTransientReply(reply)) << reply;
    for (const long reply : {0L, 226L, 420L, 452L, 500L, 530L, 550L, 553L})
        EXPECT_FALSE(isTransientReply(reply)) << reply;
}

}  // namespace
}  // namespace vutra::net
