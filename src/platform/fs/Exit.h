#pragma once
// The one way out of the process, and the registry of temporary files it cleans up first.

#include <cstdint>
#include <string>

namespace vutra {

enum ExitStatus : int {
    kExitDone = 0,           // a job ended by unloading the window, with nothing left undone
    kExitError = 1,          // an error handler ended the program
    kExitCancelled = 2,      // Cancel, the close box or a close by the system
    kExitMissingEnv = 3,     // the environment file is missing
    kExitBadSettings = 4,    // a setting is invalid
    kExitNotDownloaded = 5,  // a job ended by unloading the window, with something not downloaded or saved
    kExitDeferred = 6,       // the run was put off (another run holds the data folder): try again later
};

// Temporary files the program is writing; every exit path removes those still registered.
void registerTempFile(const std::string& path);
void unregisterTempFile(const std::string& path);
// The same for a file named inside a folder the caller keeps open.
void registerTempFile(int dirFd, const std::string& name);
void unregisterTempFile(int dirFd, const std::string& name);
// Removes every registered file. Async-signal-safe, so crash paths may call it.
void removeTempFiles() noexcept;

// Download parts kept for a later run, by the descriptor the program writes them through: every
// exit path cuts each to the length its record vouches for, so that space reserved for the rest of
// a file is not held after the program ends. A descriptor that no longer leads to the file it was
// registered with is left alone.
void registerKeptPart(int fd, uint64_t length) noexcept;
void setKeptPartLength(int fd, uint64_t length) noexcept;  // any thread
void unregisterKeptPart(int fd) noexcept;
// A record's save of a new length, from that length to the record on disk: the way out waits for
// one under way before it cuts (so that no record vouches for more than the part keeps), and once
// it has begun no save begins (false: write no record). Any thread.
bool beginRecordSave(int fd, uint64_t length) noexcept;
void endRecordSave() noexcept;
// Cuts every registered part. Async-signal-safe.
void trimKeptParts() noexcept;

// A close asked for by a signal and not yet taken by the window: noted by the signal handler
// (async-signal-safe), so that a wait in a call that raises no events can end early; cleared
// when the window takes it.
void noteCloseSignal() noexcept;
void clearCloseSignal() noexcept;
bool closeSignalled() noexcept;

// Ends the process at once: no destructor or further event of the program runs.
[[noreturn]] void endProgram(int status) noexcept;

}  // namespace vutra
