// The exception filter: synchronous signals stand in for the platform's exceptions. Each is given
// the code of the matching exception and raised into the handler of the procedure that was
// running. The handler runs on the alternate signal stack (so that a stack overflow can be
// reported too) and ends the program; nothing returns to the faulting code.

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <exception>

#include "errors/Handler.h"
#include "errors/Support.h"
#include "platform/fs/Exit.h"

namespace vutra {
namespace {

constexpr uint32_t kGuardPageViolation = 0x80000001;
constexpr uint32_t kDatatypeMisalignment = 0x80000002;
constexpr uint32_t kBreakpoint = 0x80000003;
constexpr uint32_t kSingleStep = 0x80000004;
constexpr uint32_t kAccessViolation = 0xC0000005;
constexpr uint32_t kInPageError = 0xC0000006;
constexpr uint32_t kIllegalInstruction = 0xC000001D;
constexpr uint32_t kArrayBoundsExceeded = 0xC000008C;
constexpr uint32_t kFloatDenormalOperand = 0xC000008D;
constexpr uint32_t kFloatDivideByZero = 0xC000008E;
constexpr uint32_t kFloatInexactResult = 0xC000008F;
constexpr uint32_t kFloatInvalidOperation = 0xC0000090;
constexpr uint32_t kFloatOverflow = 0xC0000091;
constexpr uint32_t kFloatUnderflow = 0xC0000093;
constexpr uint32_t kIntegerDivideByZero = 0xC0000094;
constexpr uint32_t kIntegerOverflow = 0xC0000095;
constexpr uint32_t kPrivilegedInstruction = 0xC0000096;
constexpr uint32_t kStackOverflow = 0xC00000FD;

struct Name {
    uint32_t code;
    const char* name;
};

constexpr Name kNames[] = {
    {kGuardPageViolation, "Guard Page Violation"},
    {kDatatypeMisalignment, "Data Type Misalignment"},
    {kBreakpoint, "Breakpoint"},
    {kSingleStep, "Single Step"},
    {kAccessViolation, "Access Violation"},
    {kInPageError, "In Page Error"},
    {0xC0000008, "Invalid Handle"},
    {kIllegalInstruction, "Illegal Instruction"},
    {0xC0000025, "Non Continuable Exception"},
    {0xC0000026, "Invalid Disposition"},
    {kArrayBoundsExceeded, "Array Bounds Exceeded"},
    {kFloatDenormalOperand, "Float Denormal Operand"},
    {kFloatDivideByZero, "Divide By Zero"},
    {kFloatInexactResult, "Floating Point Inexact Result"},
    {kFloatInvalidOperation, "Invalid Operation"},
    {kFloatOverflow, "Float Overflow"},
    {0xC0000092, "Float Stack Check"},
    {kFloatUnderflow, "Float Underflow"},
    {kIntegerDivideByZero, "Integer Divide By Zero"},
    {kIntegerOverflow, "Integer Overflow"},
    {kPrivilegedInstruction, "Privileged Instruction"},
    {kStackOverflow, "Stack Overflow"},
    {0xC000013A, "Control-C Exit"},
};

constexpr size_t kAltStackSize = 1 << 20;  // the whole report runs on it
constexpr uintptr_t kNearStack = uintptr_t{64} * 1024;
constexpr uintptr_t kGuardGap = 1 << 20;  // the kernel keeps this much unmapped below a stack

uintptr_t g_stackLow = 0;  // lowest address the main stack may grow to
volatile sig_atomic_t g_faults = 0;

void writeStderr(const char* text) {
    size_t n = 0;
    while (text[n]) ++n;
    [[maybe_unused]] ssize_t r = ::write(STDERR_FILENO, text, n);
}

uintptr_t stackPointer(const void* context) {
    if (!context) return 0;
    const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
    return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RSP]);
#elif defined(__aarch64__)
    return static_cast<uintptr_t>(uc->uc_mcontext.sp);
#else
    (void)uc;
    return 0;
#endif
}

// A fault next to the stack pointer, or in the gap below the stack's limit, is the stack running
// out: memory there is mapped unless the stack has no room left.
bool isStackOverflow(uintptr_t address, const void* context) {
    const uintptr_t sp = stackPointer(context);
    if (sp && address + kNearStack >= sp && address <= sp + kNearStack) return true;
    return g_stackLow && address < g_stackLow + 4096 && address + kGuardGap >= g_stackLow;
}

uint32_t exceptionCode(int sig, const siginfo_t* info, const void* context) {
    switch (sig) {
        case SIGSEGV:
            return isStackOverflow(reinterpret_cast<uintptr_t>(info->si_addr), context) ? kStackOverflow
                                                                                        : kAccessViolation;
        case SIGBUS:
            return info->si_code == BUS_ADRALN ? kDatatypeMisalignment : kInPageError;
        case SIGFPE:
            switch (info->si_code) {
                case FPE_INTDIV:
                    return kIntegerDivideByZero;
                case FPE_INTOVF:
                    return kIntegerOverflow;
                case FPE_FLTDIV:
                    return kFloatDivideByZero;
                case FPE_FLTOVF:
                    return kFloatOverflow;
                case FPE_FLTUND:
                    return kFloatUnderflow;
                case FPE_FLTRES:
                    return kFloatInexactResult;
                case FPE_FLTSUB:
                    return kArrayBoundsExceeded;
                default:
                    return kFloatInvalidOperation;
            }
        case SIGILL:
            return info->si_code == ILL_PRVOPC || info->si_code == ILL_PRVREG ? kPrivilegedInstruction
                                                                              : kIllegalInstruction;
        case SIGTRAP:
            return info->si_code == TRAP_TRACE ? kSingleStep : kBreakpoint;
        default:
            return kAccessViolation;
    }
}

void onFault(int sig, siginfo_t* info, void* context) {
    // A fault while the report of an earlier one is made ends the program there.
    if (g_faults != 0 || handlerRunning()) endProgram(kExitError);
    g_faults = 1;
    const ExceptionRecord record{exceptionCode(sig, info, context), nullptr};
    const ExceptionPointers pointers{&record, context};
    vbcsExceptionFilter(&pointers);
    endProgram(kExitError);
}

// An abort (a failed check, a corrupt heap) is past reporting; only the clean-up runs.
void onAbort(int) {
    writeStderr("vutra: aborted\n");
    endProgram(kExitError);
}

// An exception that escaped every handler: a failure of the running procedure.
[[noreturn]] void onTerminate() {
    if (Procedure* proc = Procedure::innermost(); proc && !handlerRunning()) {
        const int32_t number = errorNumber(takeOutOfMemory() ? RunError::OutOfMemory : RunError::Internal);
        handleFailure(*proc, ErrorInfo{number, standardDescription(number), "vutra"});
    }
    writeStderr("vutra: unhandled exception\n");
    endProgram(kExitError);
}

void rememberStackLimit() {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
    void* addr = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&attr, &addr, &size) == 0) g_stackLow = reinterpret_cast<uintptr_t>(addr);
    pthread_attr_destroy(&attr);
}

[[maybe_unused]] void installSignalHandlers() {
    void* stack = ::mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (stack != MAP_FAILED) {
        stack_t ss{};
        ss.ss_sp = stack;
        ss.ss_size = kAltStackSize;
        ::sigaltstack(&ss, nullptr);
    }
    rememberStackLimit();
    struct sigaction sa {};
    sa.sa_sigaction = onFault;
    // SA_NODEFER: a fault inside the report comes back here and ends the program, rather than
    // the kernel killing it with the signal blocked.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP}) ::sigaction(sig, &sa, nullptr);
    struct sigaction abort {};
    abort.sa_handler = onAbort;
    abort.sa_flags = SA_ONSTACK;
    sigemptyset(&abort.sa_mask);
    ::sigaction(SIGABRT, &abort, nullptr);
    std::set_terminate(onTerminate);
}

}  // namespace

void vbcsInitialise() {
    if (vbcsHasInitialised) return;
#ifndef VUTRA_SANITIZE
    // A sanitizer build keeps its own handlers for these signals.
    installSignalHandlers();
#endif
    vbcsHasInitialised = true;
}

int32_t vbcsExceptionFilter(const ExceptionPointers* pointers) {
    if (!pointers || !pointers->record) return 0;
    const ExceptionRecord* record = pointers->record;
    while (record->next) record = record->next;
    const uint32_t code = record->code;
    ErrorInfo failure{static_cast<int32_t>(10000u | (code & 0x8EFu)), vbcsExceptionName(code),
                      "vbcsExceptionFilter"};
    // A trap cannot resume after a fault, so the failure goes to the innermost procedure.
    Procedure* proc = Procedure::innermost();
    if (!proc) {
        writeStderr("vutra: unhandled exception\n");
        endProgram(kExitError);
    }
    handleFailure(*proc, failure);
}

std::string vbcsExceptionName(uint32_t code) {
    for (const Name& n : kNames) {
        if (n.code == code) return n.name;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "Unknown (&H%08X)", static_cast<unsigned>(code));
    return buf;
}

}  // namespace vutra
