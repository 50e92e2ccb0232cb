#include "startup/Globals.h"

#include "errors/Dump.h"
#include "errors/Support.h"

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

namespace {

std::string globalVariables() {
    return VUTRA_DUMP(g_strEnv, g_strVelmoraVersion, g_strID, g_blnInIDE, g_strUser, g_strDataDir,
                      g_strInstDir, g_strAllUsersVelmoraDataDir, g_strThisUserVelmoraDataDir, g_lngSilent,
                      g_blnSilent);
}

// Every program that holds the globals shows them in its reports, from before the first procedure.
const bool g_registered = (setProgramGlobals(globalVariables), true);

}  // namespace

}  // namespace vutra
