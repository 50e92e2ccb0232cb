// Reads one answer through cHTTP2XML as a caller would, in a process of its own, so that its peak
// memory can be measured (by the tests, and by hand for large bodies):
//
//   http2xml_body URL
//
// prints "status <StatusCode> body <bytes> peak_rss_kib <max RSS>" and exits 0 when an answer
// came back.

#include <sys/resource.h>

#include <cstdio>
#include <memory>
#include <string>

#include "httpclient/cHTTP2XML.h"
#include "platform/ui/FrontEnd.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: http2xml_body URL\n");
        return 2;
    }
    vutra::ui::setFrontEnd(std::make_unique<vutra::ui::FrontEnd>());
    std::string status;
    size_t bytes = 0;
    {
        vutra::cHTTP2XML c;
        c.URL(argv[1]);
        c.IsGet(true);
        const std::string doc = c.RequestSend("");
        if (doc.empty()) return 1;
        const auto b = doc.find("<StatusCode>"), e = doc.find("</StatusCode>");
        if (b != std::string::npos && e != std::string::npos) status = doc.substr(b + 12, e - b - 12);
        bytes = c.ResponseReceive().size();
    }
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf("status %s body %zu peak_rss_kib %ld\n", status.c_str(), bytes, usage.ru_maxrss);
    return 0;
}
