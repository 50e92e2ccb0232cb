#include "platform/net/Transient.h"

namespace vutra::net {

bool isTransientCode(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_CONNECT:
        case CURLE_PARTIAL_FILE:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_OPERATION_TIMEDOUT:
            return true;
        default:
            return false;
    }
}

bool isTransientStatus(long status) {
    return status == 408 || status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

bool isTransientReply(long replyCode) {
    return replyCode == 421 || replyCode == 425 || replyCode == 426 || replyCode == 450 || replyCode == 451;
}

}  // namespace vutra::net
