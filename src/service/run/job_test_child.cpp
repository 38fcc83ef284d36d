// A program for the tests of integration jobs. What it does depends on its
// own file name, since an integration runs with no arguments:
//   print    writes a line to standard output and one to standard error,
//            then ends with status 3
//   tree     starts sleep.exe beside it, writes its id, then sleeps
//   sleep    sleeps until it is ended
//   quit     writes "ready" once it can take messages, and ends with status
//            0 when asked to (WM_QUIT), writing "asked"
//   handles  reads a handle value from handle.txt in its folder and writes
//            "reached" when it is a handle of a file named "marker"
//   breakaway  starts itself outside its job and writes "left", or the
//            error code when it may not
//   env      writes its environment, one variable a line
//   rights   tries what rights.txt in its folder lists, one a line: "read
//            PATH" opens PATH to read, "write PATH" creates the file PATH
//            and removes it again; writes "read PATH: ok" or
//            "read PATH: refused CODE" for each. A till's check of what an
//            integration may reach runs it as an integration's program.
#include <windows.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

void say(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::wstring ownPath() {
  std::wstring path(MAX_PATH, L'\0');
  path.resize(::GetModuleFileNameW(nullptr, path.data(), MAX_PATH));
  return path;
}

std::wstring ownName() {
  const std::wstring path = ownPath();
  const std::wstring name = path.substr(path.find_last_of(L"\\/") + 1);
  return name.substr(0, name.find(L'.'));
}

}  // namespace

// Tries the access `kind` ("read" or "write") to `path`; 0 when granted,
// else the system's code.
unsigned long tryAccess(const std::string& kind, const std::string& path) {
  const bool write = kind == "write";
  const HANDLE file = ::CreateFileA(
      path.c_str(), write ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ,
      nullptr, write ? CREATE_NEW : OPEN_EXISTING,
      write ? FILE_FLAG_DELETE_ON_CLOSE : FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return ::GetLastError();
  ::CloseHandle(file);
  return 0;
}

int main() {
  const std::wstring mode = ownName();
  if (mode == L"print") {
    say("out\n");
    std::fputs("err\n", stderr);
    std::fflush(stderr);
    return 3;
  }
  if (mode == L"tree") {
    std::wstring path = ownPath();
    path = path.substr(0, path.find_last_of(L"\\/") + 1) + L"sleep.exe";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION created{};
    if (!::CreateProcessW(path.c_str(), nullptr, nullptr, nullptr, FALSE, 0,
                          nullptr, nullptr, &startup, &created)) {
      return 2;
    }
    say(std::to_string(created.dwProcessId) + "\n");
    ::Sleep(INFINITE);
  }
  if (mode == L"sleep") ::Sleep(INFINITE);
  if (mode == L"quit") {
    MSG message{};
    ::PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE);
    say("ready\n");
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
    }
    say("asked\n");
    return 0;
  }
  if (mode == L"handles") {
    std::ifstream file("handle.txt");
    unsigned long long value = 0;
    file >> value;
    std::wstring path(MAX_PATH, L'\0');
    path.resize(::GetFinalPathNameByHandleW(
        reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(value)), path.data(),
        MAX_PATH, 0));
    say(path.ends_with(L"marker") ? "reached\n" : "not reached\n");
    return 0;
  }
  if (mode == L"breakaway") {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION created{};
    std::wstring path = ownPath();
    if (::CreateProcessW(path.c_str(), nullptr, nullptr, nullptr, FALSE,
                         CREATE_BREAKAWAY_FROM_JOB, nullptr, nullptr, &startup,
                         &created)) {
      say("left\n");
      return 0;
    }
    say(std::to_string(::GetLastError()) + "\n");
    return 0;
  }
  if (mode == L"env") {
    wchar_t* block = ::GetEnvironmentStringsW();
    for (const wchar_t* entry = block; *entry != L'\0';
         entry += std::wcslen(entry) + 1) {
      const std::wstring text(entry);
      say(std::string(text.begin(), text.end()) + "\n");
    }
    ::FreeEnvironmentStringsW(block);
    return 0;
  }
  if (mode == L"rights") {
    std::ifstream list("rights.txt");
    std::string kind;
    std::string path;
    while (list >> kind && std::getline(list >> std::ws, path)) {
      const unsigned long code = tryAccess(kind, path);
      say(kind + " " + path + ": " +
          (code == 0 ? std::string("ok") : "refused " + std::to_string(code)) +
          "\n");
    }
    return 0;
  }
  return 1;
}
