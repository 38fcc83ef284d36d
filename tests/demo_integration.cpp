// demo-integration: the demo store's integration as a program, for systems
// without a shell (the Windows build of each demo integration). Run in an
// installed version's folder, it writes a line a second as the demo's
// run.sh does:
//
//   <UTC time> <name> <version> running "logLevel": "<level>"
//
// with the name and version from manifest.json and the level from
// config.json (read anew each time; "logLevel": none without one).
#include <chrono>
#include <ctime>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

namespace {

std::string fileText(const char* name) {
  std::ifstream in(name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The first match of `pattern` in `text`, group `group`; empty when none.
std::string firstMatch(const std::string& text, const std::regex& pattern,
                       int group) {
  std::smatch found;
  return std::regex_search(text, found, pattern) ? found.str(group) : "";
}

}  // namespace

int main() {
  const std::string manifest = fileText("manifest.json");
  const std::string name =
      firstMatch(manifest, std::regex(R"re("name": *"([^"]*)")re"), 1);
  const std::string version =
      firstMatch(manifest, std::regex(R"re("version": *"([^"]*)")re"), 1);
  const std::regex level(R"re("logLevel": *"[A-Za-z]*")re");
  while (true) {
    const std::time_t now = std::time(nullptr);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&now));
    const std::string setting = firstMatch(fileText("config.json"), level, 0);
    std::cout << stamp << " " << name << " " << version << " running "
              << (setting.empty() ? "\"logLevel\": none" : setting)
              << std::endl;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}
