#pragma once
// The start-up module's procedures below the window: the development-mode test, the file-system
// helpers and the conversions. Its Main, which shows the window, sits above the window (Main.h).

#include <cstdint>
#include <string>

#include "errors/Procedure.h"

namespace vutra {

// The program's argument text: everything after the program's name, taken whole.
void setProgramArguments(const std::string& text);
const std::string& programArguments();

bool InDevelopment();

// Deletes the file once, then waits up to lngTrials + 1 rounds of 200 ms for it to vanish,
// yielding to the window; true when it is gone. Never fails.
bool DoKillFile(std::string& strFilePath, int32_t& lngTrials);
bool FileExists(std::string& sSource);
bool FolderExists(std::string& sFolder);  // leaves sFolder in its unqualified form
std::string UnQualifyPath(std::string sFolder);

// The dump of the module's variables for its handlers' reports.
std::string modGlobalVariables();

// A procedure of this module: its name, and the dumps of its locals and its parameters.
Procedure modGlobalProcedure(const char* name, Procedure::DumpFn locals = {},
                             Procedure::DumpFn parameters = {});

// The language's Trim: spaces only.
std::string trimSpaces(const std::string& s);

// The Boolean conversion of a text: True/False in any case, or a number (0 false). Raises 13.
bool textToBoolean(const std::string& text);
// The 32-bit integer conversion of a text: a number, blanks around it allowed, rounded half to
// even. Raises 13 for anything else and 6 for a value outside the type.
int32_t textToLong(const std::string& text);

}  // namespace vutra
