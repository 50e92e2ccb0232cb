#include "startup/Globals.h"

namespace vutra {

std::string g_strEnv;
std::string g_strVelmoraVersion;
std::string g_strID;
bool g_blnInIDE = false;
std::string g_strUser;
std::string g_strDataDir;
std::string g_strInstDir;
std::string g_strAllUsersVelmoraDataDir;
std::string g_strThisUserVelmoraDataDir;
int32_t g_lngSilent = 0;
bool g_blnSilent = false;

}  // namespace vutra
