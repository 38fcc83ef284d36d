// The few functions of libsmbclient that the share files use, loaded at run
// time. libsmbclient pulls in more than a hundred shared libraries, so the
// updater does not link it: the library is opened with dlopen the first time
// a share path is opened, and stays loaded until the program ends.
#pragma once

#include <libsmbclient.h>

#include "common/error.h"

namespace vorlo {

// Pointers to the libsmbclient functions in use, named after them.
struct SmbClientApi {
  decltype(&smbc_new_context) newContext;
  decltype(&smbc_init_context) initContext;
  decltype(&smbc_free_context) freeContext;
  decltype(&smbc_setDebug) setDebug;
  decltype(&smbc_setLogCallback) setLogCallback;
  decltype(&smbc_setOptionDebugToStderr) setOptionDebugToStderr;
  decltype(&smbc_setOptionUseKerberos) setOptionUseKerberos;
  decltype(&smbc_setOptionFallbackAfterKerberos) setOptionFallbackAfterKerberos;
  decltype(&smbc_setOptionUseCCache) setOptionUseCCache;
  decltype(&smbc_setOptionNoAutoAnonymousLogin) setOptionNoAutoAnonymousLogin;
  decltype(&smbc_setOptionProtocols) setOptionProtocols;
  decltype(&smbc_setOptionOpenShareMode) setOptionOpenShareMode;
  decltype(&smbc_setOptionUserData) setOptionUserData;
  decltype(&smbc_getOptionUserData) getOptionUserData;
  decltype(&smbc_setFunctionAuthDataWithContext) setFunctionAuthDataWithContext;
  decltype(&smbc_setPort) setPort;
  decltype(&smbc_setWorkgroup) setWorkgroup;
  decltype(&smbc_setUser) setUser;
  decltype(&smbc_setNetbiosName) setNetbiosName;
  decltype(&smbc_getFunctionStat) getFunctionStat;
  decltype(&smbc_getFunctionOpen) getFunctionOpen;
  decltype(&smbc_getFunctionRead) getFunctionRead;
  decltype(&smbc_getFunctionWrite) getFunctionWrite;
  decltype(&smbc_getFunctionLseek) getFunctionLseek;
  decltype(&smbc_getFunctionClose) getFunctionClose;
};

// The table of libsmbclient.so.0, loaded on the first call. Fails with
// "Samba server connection, error: ..." when the library or one of its
// functions cannot be loaded; a later call tries again.
[[nodiscard]] Result<const SmbClientApi*> smbClientApi();

// Loads the table from `library`, a name or path for dlopen. For tests of a
// missing library; the handle is kept for the rest of the program.
[[nodiscard]] Result<SmbClientApi> loadSmbClientApi(const char* library);

}  // namespace vorlo
