// A stand-in of the service for the tests of the launcher's child on
// Windows. With "--notify-fd H --stop-event E" after its own arguments:
//   ready    writes "ready" and its other arguments to H, waits for E, writes
//            "stopping" and ends with status 0
//   silent   ends with status 7, writing nothing
//   stubborn writes "ready" and never ends on its own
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

void say(HANDLE pipe, const std::string& text) {
  DWORD written = 0;
  ::WriteFile(pipe, text.data(), static_cast<DWORD>(text.size()), &written,
              nullptr);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const HANDLE notices = handleArgument(argc, argv, L"--notify-fd");
  const HANDLE stop = handleArgument(argc, argv, L"--stop-event");
  const std::wstring mode = argc > 1 ? argv[1] : L"";
  if (mode == L"silent") return 7;
  std::string line = "ready";
  for (int i = 2; i < argc && std::wstring(argv[i]) != L"--notify-fd"; ++i) {
    const std::wstring argument = argv[i];
    line += " [" + std::string(argument.begin(), argument.end()) + "]";
  }
  say(notices, line + "\n");
  if (mode == L"stubborn") ::Sleep(INFINITE);
  ::WaitForSingleObject(stop, INFINITE);
  say(notices, "stopping\n");
  return 0;
}
