// A stand-in of installer-service.exe for the check of the Windows
// installer while the Windows build has no service program: it takes the
// service's command line, reports "ready" to the launcher on the pipe of
// "--notify-fd H", keeps running until the launcher sets the event of
// "--stop-event E", and ends with status 0. Built and packed by
// scripts/packages/check-msi.sh alone; never shipped.
#include <windows.h>

#include <cstdlib>
#include <string>

namespace {

HANDLE handleArgument(int argc, wchar_t** argv, const wchar_t* option) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::wstring(argv[i]) == option) {
      return reinterpret_cast<HANDLE>(
          static_cast<ULONG_PTR>(std::wcstoull(argv[i + 1], nullptr, 10)));
    }
  }
  return nullptr;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const HANDLE notices = handleArgument(argc, argv, L"--notify-fd");
  const HANDLE stop = handleArgument(argc, argv, L"--stop-event");
  if (notices == nullptr || stop == nullptr) return 2;
  const std::string ready = "ready\n";
  DWORD written = 0;
  if (!::WriteFile(notices, ready.data(), static_cast<DWORD>(ready.size()),
                   &written, nullptr)) {
    return 3;
  }
  ::WaitForSingleObject(stop, INFINITE);
  return 0;
}
