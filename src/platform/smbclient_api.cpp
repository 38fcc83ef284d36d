/*
 * Builds a table of function pointers by looking up each name at run time, and shares one copy of
 * it across the process. smbClientApi takes a lock and, until a load has succeeded, calls
 * loadSmbClientApi, which opens the library, resolves the names in turn and returns the table by
 * value, complete or not at all. The library handle is not part of the table, so after a success
 * no caller can unload the code that the pointers lead to.
 */
#include "platform/smbclient_api.h"

#include <mutex>
#include <optional>

#include "platform/platform.h"

namespace vorlo::platform {

namespace {

constexpr const char* kLibrary = "libsmbclient.so.0";

// Resolves `name` in `handle` into `slot`; false when it is missing.
template <typename Fn>
bool resolve(void* handle, const char* name, Fn& slot, std::string& missing) {
  void* symbol = librarySymbol(handle, name);
  if (symbol == nullptr) {
    missing = name;
    return false;
  }
  // The target type comes from the slot, so the signature follows the header's decltype. The
  // compiler cannot check that `name` and `slot` belong together; each call has to pair them
  // correctly.
  slot = reinterpret_cast<Fn>(symbol);
  return true;
}

}  // namespace

Result<SmbClientApi> loadSmbClientApi(const char* library) {
  auto loaded = loadLibrary(library);
  if (!loaded) {
    return fail(std::string("loading ") + library + ": " +
                loaded.error().message());
  }
  void* handle = *loaded;
  SmbClientApi api{};
  std::string missing;
  // The && chain stops at the first name that is not found, so `missing` holds exactly that one
  // and the later slots stay null from api{}. A new function needs both a field in SmbClientApi
  // and a line here, or its pointer stays null in a table that counts as complete.
  const bool complete =
      resolve(handle, "smbc_new_context", api.newContext, missing) &&
      resolve(handle, "smbc_init_context", api.initContext, missing) &&
      resolve(handle, "smbc_free_context", api.freeContext, missing) &&
      resolve(handle, "smbc_setDebug", api.setDebug, missing) &&
      resolve(handle, "smbc_setLogCallback", api.setLogCallback, missing) &&
      resolve(handle, "smbc_setOptionDebugToStderr", api.setOptionDebugToStderr,
              missing) &&
      resolve(handle, "smbc_setOptionUseKerberos", api.setOptionUseKerberos,
              missing) &&
      resolve(handle, "smbc_setOptionFallbackAfterKerberos",
              api.setOptionFallbackAfterKerberos, missing) &&
      resolve(handle, "smbc_setOptionUseCCache", api.setOptionUseCCache,
              missing) &&
      resolve(handle, "smbc_setOptionNoAutoAnonymousLogin",
              api.setOptionNoAutoAnonymousLogin, missing) &&
      resolve(handle, "smbc_setOptionProtocols", api.setOptionProtocols,
              missing) &&
      resolve(handle, "smbc_setOptionOpenShareMode", api.setOptionOpenShareMode,
              missing) &&
      resolve(handle, "smbc_setOptionUserData", api.setOptionUserData,
              missing) &&
      resolve(handle, "smbc_getOptionUserData", api.getOptionUserData,
              missing) &&
      resolve(handle, "smbc_setFunctionAuthDataWithContext",
              api.setFunctionAuthDataWithContext, missing) &&
      resolve(handle, "smbc_setPort", api.setPort, missing) &&
      resolve(handle, "smbc_setWorkgroup", api.setWorkgroup, missing) &&
      resolve(handle, "smbc_setUser", api.setUser, missing) &&
      resolve(handle, "smbc_setNetbiosName", api.setNetbiosName, missing) &&
      resolve(handle, "smbc_getFunctionStat", api.getFunctionStat, missing) &&
      resolve(handle, "smbc_getFunctionOpen", api.getFunctionOpen, missing) &&
      resolve(handle, "smbc_getFunctionRead", api.getFunctionRead, missing) &&
      resolve(handle, "smbc_getFunctionWrite", api.getFunctionWrite, missing) &&
      resolve(handle, "smbc_getFunctionLseek", api.getFunctionLseek, missing) &&
      resolve(handle, "smbc_getFunctionClose", api.getFunctionClose, missing) &&
      resolve(handle, "smbc_getFunctionOpendir", api.getFunctionOpendir,
              missing) &&
      resolve(handle, "smbc_getFunctionReaddir", api.getFunctionReaddir,
              missing) &&
      resolve(handle, "smbc_getFunctionClosedir", api.getFunctionClosedir,
              missing);
  if (!complete) {
    // Nothing of the library has run yet, so it can be unloaded again.
    unloadLibrary(handle);
    return fail(std::string("loading ") + library + ": " + missing +
                " is missing");
  }
  return api;
}

Result<const SmbClientApi*> smbClientApi() {
  static std::mutex mutex;
  static std::optional<SmbClientApi> loaded;
  // Held during the load as well, so of two threads making the first call one loads and the other
  // waits, then finds the table filled.
  std::lock_guard lock(mutex);
  if (!loaded) {
    auto api = loadSmbClientApi(kLibrary);
    if (!api) return std::unexpected(api.error());
    loaded = *api;
  }
  // Points into the static, which is not assigned again once filled, so callers can keep the
  // pointer and read through it without the lock.
  return &*loaded;
}

}  // namespace vorlo::platform
