// The machine's connection state, from its interfaces and proxy settings.

#include <ifaddrs.h>
#include <net/if.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "platform/net/wininet/WinInet.h"

namespace vutra::wininet {

namespace {

bool envSet(const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
}

}  // namespace

ConnectionFacts machineConnectionFacts() {
    ConnectionFacts f;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
        for (ifaddrs* i = list; i; i = i->ifa_next) {
            auto it = std::find_if(f.interfaces.begin(), f.interfaces.end(),
                                   [&](const InterfaceState& s) { return s.name == i->ifa_name; });
            if (it == f.interfaces.end()) {
                f.interfaces.push_back({i->ifa_name});
                it = f.interfaces.end() - 1;
            }
            it->up = it->up || ((i->ifa_flags & IFF_UP) && (i->ifa_flags & IFF_RUNNING));
            it->loopback = it->loopback || (i->ifa_flags & IFF_LOOPBACK);
            it->pointToPoint = it->pointToPoint || (i->ifa_flags & IFF_POINTOPOINT);
            const int family = i->ifa_addr ? i->ifa_addr->sa_family : AF_UNSPEC;
            it->hasAddress = it->hasAddress || family == AF_INET || family == AF_INET6;
        }
        freeifaddrs(list);
    }
    for (const char* name :
         {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"}) {
        f.proxyConfigured = f.proxyConfigured || envSet(name);
    }
    f.rasInstalled = ::access("/usr/sbin/pppd", X_OK) == 0 || ::access("/sbin/pppd", X_OK) == 0;
    return f;
}

bool connectedStateFrom(const ConnectionFacts& facts, uint32_t& flags) {
    flags = 0;
    for (const auto& i : facts.interfaces) {
        if (!i.up || i.loopback || !i.hasAddress) continue;
        flags |= (i.pointToPoint && i.name.rfind("ppp", 0) == 0) ? INTERNET_CONNECTION_MODEM
                                                                 : INTERNET_CONNECTION_LAN;
    }
    if (facts.proxyConfigured) flags |= INTERNET_CONNECTION_PROXY;
    if (facts.rasInstalled) flags |= INTERNET_RAS_INSTALLED;
    return flags & (INTERNET_CONNECTION_LAN | INTERNET_CONNECTION_MODEM);
}

bool InternetGetConnectedState(uint32_t* flags, uint32_t) {
    uint32_t f = 0;
    const bool online = connectedStateFrom(machineConnectionFacts(), f);
    if (flags) *flags = f;
    return online;
}

}  // namespace vutra::wininet
