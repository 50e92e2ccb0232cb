// A small program whose procedure fails in the way its argument names, for the crash tests:
//   probe MODE [TEMPFILE]
// MODE: segv, intdiv, overflow, chain (a nested exception record), raise (error 5), oom (an
// allocation that cannot be met), nohandler
// (a fault outside every procedure). TEMPFILE is registered as a temporary file first.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "errors/Dump.h"
#include "errors/Procedure.h"
#include "errors/Support.h"
#include "platform/fs/Exit.h"
#include "platform/ui/headless/HeadlessFrontEnd.h"

namespace {

using namespace vutra;

int32_t m_lngProbe = 42;

std::string modProbeVariables() {
    return dump("m_lngProbe", m_lngProbe);
}

volatile int g_zero = 0;
int* volatile g_null = nullptr;

int recurse(int n) {
    volatile char frame[512];
    frame[0] = static_cast<char>(n);
    if (n < 0) return 0;  // never: keeps the recursion from being called endless at compile time
    return recurse(n + 1) + frame[0];
}

void Crash(std::string sMode) {
    int32_t lngCount = 0;
    std::string strWhat;
    Procedure proc{"modProbe", "Crash", modProbeVariables,
                   [&] { return dump("lngCount", lngCount) + dump("strWhat", strWhat); },
                   [&] { return dump("sMode", sMode); }};
    proc.at(5);
    lngCount = 7;
    strWhat = "fault ahead";
    if (sMode == "segv") {
        proc.at(10);
        *g_null = 1;
    } else if (sMode == "intdiv") {
        proc.at(15);
        lngCount = lngCount / g_zero;
    } else if (sMode == "overflow") {
        proc.at(20);
        lngCount = recurse(lngCount);
    } else if (sMode == "chain") {
        proc.at(25);
        const ExceptionRecord inner{0xC0000094, nullptr};
        const ExceptionRecord outer{0xC0000005, &inner};
        const ExceptionPointers pointers{&outer, nullptr};
        vbcsExceptionFilter(&pointers);
    } else if (sMode == "raise") {
        proc.at(30);
        raiseError(5);
    } else if (sMode == "oom") {
        proc.at(40);
        volatile size_t huge = SIZE_MAX / 4;
        char* p = new char[huge];
        lngCount = p[0];
    }
    proc.at(35);
}

}  // namespace

int main(int argc, char** argv) {
    std::unique_ptr<ui::FrontEnd> fe = std::make_unique<ui::HeadlessFrontEnd>();
    if (const char* t = std::getenv("VUTRA_TRANSCRIPT"); t && *t) {
        fe->writeTranscript(t);
    }
    ui::setFrontEnd(std::move(fe));
    vbcsInitialise();
    if (argc > 2) registerTempFile(argv[2]);
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "nohandler") *g_null = 1;
    Crash(mode);
    endProgram(kExitDone);
}
