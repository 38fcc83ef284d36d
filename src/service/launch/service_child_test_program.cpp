// A stand-in of the service for the tests of the launcher and its child on
// Windows. With "--notify-fd H --stop-event E" after its own arguments:
//   ready    writes "ready" and its other arguments to H, waits for E, writes
//            "stopping" and ends with status 0
//   silent   ends with status 7, writing nothing
//   stubborn writes "ready" and never ends on its own
//   talk     writes a line to its standard output and one to its standard
//            error and ends with status 0
//   ready-talking  as talk, then as ready
//
// A copy of it with a line "STAND-IN VERSION MODE" appended (after the end
// of the program, where the system does not look) is a build of the service
// of that version, whatever its arguments. It answers --version with
// "installer-service VERSION" (MODE version-fails: and status 3;
// version-hangs: never, having started a copy of itself that sleeps, whose
// process id it writes to grandchild.pid beside itself). Run by the
// launcher it adds VERSION as a line to runs.log beside itself and then,
// by MODE:
//   update-once:V  the first time: "ready", "update V", status 0; after
//                  that: "ready", status 0
//   serve          "ready", then status 0 once update.json beside it is
//                  gone (the launcher kept it) or E is set
//   crash          status 3 before "ready"
//   silent         never "ready", never ends on its own
//   settle-crash   "ready", then status 4 at once
#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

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

fs::path ownPath() {
  std::wstring path(32768, L'\0');
  path.resize(::GetModuleFileNameW(nullptr, path.data(),
                                   static_cast<DWORD>(path.size())));
  return path;
}

// The build this copy is: its version and mode; empty when it is none.
struct Build {
  std::string version;
  std::string mode;
};

Build ownBuild() {
  std::ifstream in(ownPath(), std::ios::binary);
  const std::string content((std::istreambuf_iterator<char>(in)),
                            std::istreambuf_iterator<char>());
  // The last line only: the program's own bytes hold the marker's text.
  if (!content.ends_with('\n')) return {};
  const auto at = content.rfind('\n', content.size() - 2);
  if (at == std::string::npos || content.compare(at + 1, 9, "STAND-IN ") != 0) {
    return {};
  }
  std::istringstream line(content.substr(at + 10));
  Build build;
  line >> build.version >> build.mode;
  return build;
}

// How many times the launcher ran `version` before, counted in runs.log.
int runsBefore(const fs::path& runs, const std::string& version) {
  std::ifstream in(runs);
  int count = 0;
  for (std::string line; std::getline(in, line);) {
    if (line == version) ++count;
  }
  return count;
}

int answerVersion(const Build& build) {
  if (build.mode == "version-hangs") {
    std::wstring commandLine = L"\"" + ownPath().wstring() + L"\" sleep";
    STARTUPINFOW info{};
    info.cb = sizeof info;
    PROCESS_INFORMATION created{};
    if (::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE,
                         0, nullptr, nullptr, &info, &created)) {
      std::ofstream(ownPath().parent_path() / "grandchild.pid")
          << created.dwProcessId << "\n";
    }
    ::Sleep(INFINITE);
  }
  if (build.version.empty()) return 1;
  say(::GetStdHandle(STD_OUTPUT_HANDLE),
      "installer-service " + build.version + "\n");
  return build.mode == "version-fails" ? 3 : 0;
}

int runAsBuild(const Build& build, HANDLE notices, HANDLE stop) {
  const fs::path folder = ownPath().parent_path();
  const int before = runsBefore(folder / "runs.log", build.version);
  std::ofstream(folder / "runs.log", std::ios::app | std::ios::binary)
      << build.version << "\n";
  if (build.mode.starts_with("update-once:")) {
    say(notices, "ready\n");
    if (before == 0) say(notices, "update " + build.mode.substr(12) + "\n");
    return 0;
  }
  if (build.mode == "crash") return 3;
  if (build.mode == "silent") ::Sleep(INFINITE);
  say(notices, "ready\n");
  if (build.mode == "settle-crash") return 4;
  // serve: bounded, so that a launcher that never decides ends the test.
  for (int step = 0; step < 6000; ++step) {
    if (!fs::exists(folder / "update.json")) return 0;
    if (::WaitForSingleObject(stop, 10) == WAIT_OBJECT_0) return 0;
  }
  return 5;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring mode = argc > 1 ? argv[1] : L"";
  if (mode == L"sleep") ::Sleep(INFINITE);
  const Build build = ownBuild();
  if (mode == L"--version") return answerVersion(build);
  const HANDLE notices = handleArgument(argc, argv, L"--notify-fd");
  const HANDLE stop = handleArgument(argc, argv, L"--stop-event");
  if (!build.version.empty()) return runAsBuild(build, notices, stop);
  if (mode == L"silent") return 7;
  if (mode == L"talk" || mode == L"ready-talking") {
    say(::GetStdHandle(STD_OUTPUT_HANDLE), "to standard output\n");
    say(::GetStdHandle(STD_ERROR_HANDLE), "to standard error\n");
    if (mode == L"talk") return 0;
  }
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
