// Shares through Windows' own SMB client: WNetAddConnection2W, then files by
// their UNC path. Windows chooses the dialect and the authentication (NTLM
// or Kerberos) for the whole machine; a connection cannot ask for them.
#include <windows.h>

#include <string>

#include "common/clock.h"
#include "platform/file.h"
#include "platform/utf16.h"
#include "platform/windows_api.h"

namespace vorlo::platform {
namespace {

class WindowsShare final : public ShareConnection {
 public:
  WindowsShare(const WindowsFileApi& api, Clock& waiter, std::wstring remote,
               bool owned)
      : api_(api), waiter_(waiter), remote_(std::move(remote)), owned_(owned) {}
  ~WindowsShare() override { release(); }
  WindowsShare(const WindowsShare&) = delete;
  WindowsShare& operator=(const WindowsShare&) = delete;

  Result<std::unique_ptr<uniFile>> open(const std::string& fsPath,
                                        int flags) override {
    return openWindowsFile(api_, waiter_,
                           remote_ + L"\\" + wideFromUtf8(fsPath), flags);
  }

  void release() override {
    if (!owned_) return;
    owned_ = false;
    // Not forced: a file still open elsewhere in this process keeps it.
    (void)api_.cancelConnection(remote_.c_str(), 0, FALSE);
  }

 private:
  const WindowsFileApi& api_;
  Clock& waiter_;
  std::wstring remote_;
  bool owned_;
};

}  // namespace

Result<std::unique_ptr<ShareConnection>> connectShare(
    const WindowsFileApi& api, Clock& waiter, const std::string& host,
    const std::string& share, const std::string& userName,
    const std::string& password) {
  std::wstring remote =
      L"\\\\" + wideFromUtf8(host) + L"\\" + wideFromUtf8(share);
  const std::wstring user = wideFromUtf8(userName);
  const std::wstring secret = wideFromUtf8(password);
  NETRESOURCEW resource{};
  resource.dwType = RESOURCETYPE_DISK;
  resource.lpRemoteName = remote.data();
  // No user name: the credentials of the account the updater runs as (a
  // scheduled task's account), with no password kept anywhere.
  const bool ownAccount = user.empty();
  const DWORD code =
      api.addConnection(&resource, ownAccount ? nullptr : secret.c_str(),
                        ownAccount ? nullptr : user.c_str(), CONNECT_TEMPORARY);
  bool owned = false;
  switch (code) {
    case NO_ERROR:
      owned = true;
      break;
    case ERROR_SESSION_CREDENTIAL_CONFLICT:
      // The till already holds a connection to this server under other
      // credentials (a mapped drive, say); Windows allows one set per
      // server, so that connection serves, and it is not ours to end.
      break;
    case ERROR_EXTENDED_ERROR:
      return fail(api.extendedErrorText());
    default:
      return fail(windowsErrorText(code));
  }
  return std::make_unique<WindowsShare>(api, waiter, std::move(remote), owned);
}

Result<std::unique_ptr<ShareConnection>> connectShare(
    const std::string& host, const std::string& share,
    const std::string& userName, const std::string& password) {
  return connectShare(systemFileApi(), systemClock(), host, share, userName,
                      password);
}

const WindowsFileApi& systemFileApi() {
  static const WindowsFileApi api{
      .addConnection =
          [](NETRESOURCEW* resource, const wchar_t* password,
             const wchar_t* userName, DWORD flags) {
            return WNetAddConnection2W(resource, password, userName, flags);
          },
      .cancelConnection =
          [](const wchar_t* name, DWORD flags, BOOL force) {
            return WNetCancelConnection2W(name, flags, force);
          },
      .extendedErrorText =
          [] {
            DWORD code = 0;
            wchar_t text[512] = {};
            wchar_t provider[128] = {};
            if (WNetGetLastErrorW(&code, text, 512, provider, 128) !=
                NO_ERROR) {
              return windowsErrorText(ERROR_EXTENDED_ERROR);
            }
            return utf8FromWide(provider) + ": " + utf8FromWide(text);
          },
      .createFile =
          [](const wchar_t* path, DWORD access, DWORD shareMode,
             DWORD disposition, DWORD attributes) {
            return CreateFileW(path, access, shareMode, nullptr, disposition,
                               attributes, nullptr);
          },
      .lastError = [] { return GetLastError(); },
  };
  return api;
}

}  // namespace vorlo::platform
