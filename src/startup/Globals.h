#pragma once
// The program's global settings, filled once by Main from the environment file.

#include <cstdint>
#include <string>

namespace vutra {

extern std::string g_strEnv;  // the environment document with command_line, as XML text
extern std::string g_strVelmoraVersion;
extern std::string g_strID;
extern bool g_blnInIDE;
extern std::string g_strUser;
extern std::string g_strDataDir;
extern std::string g_strInstDir;
extern std::string g_strAllUsersVelmoraDataDir;
extern std::string g_strThisUserVelmoraDataDir;  // DD: every job file is named by appending to it
extern int32_t g_lngSilent;                      // nothing sets it
extern bool g_blnSilent;

}  // namespace vutra
