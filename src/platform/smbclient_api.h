// The few functions of libsmbclient that the shares use, loaded at run
// time. POSIX only. libsmbclient pulls in more than a hundred shared libraries,
// so the updater does not link it: the library is opened with dlopen the first
// time a share path is opened, and stays loaded until the program ends.
#pragma once

#include <libsmbclient.h>

#include "common/error.h"

namespace vorlo::platform {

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
  decltype(&smbc_getFunctionOpendir) getFunctionOpendir;
  decltype(&smbc_getFunctionReaddir) getFunctionReaddir;
  decltype(&smbc_getFunctionClosedir) getFunctionClosedir;
};

// The table of libsmbclient.so.0, loaded on the first call. Fails with
// "loading libsmbclient.so.0: ..." when the library or one of its functions
// cannot be loaded; a later call tries again.
[[nodiscard]] Result<const SmbClientApi*> smbClientApi();

// Loads the table from `library`, a name or path for dlopen. For tests of a
// missing library; the handle is kept for the rest of the program.
[[nodiscard]] Result<SmbClientApi> loadSmbClientApi(const char* library);

}  // namespace vorlo::platform
