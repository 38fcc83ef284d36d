#include "service/launch/launcher_wait.h"

#include <chrono>
#include <string>
#include <system_error>
#include <thread>

#include "platform/platform.h"

namespace vorlo::service {

bool waitForFiles(const LauncherSettings& settings,
                  const std::function<bool()>& stopAsked,
                  const std::function<void()>& serving) {
  constexpr std::chrono::milliseconds kStep{50};
  bool told = false;
  while (true) {
    std::string missing;
    for (const auto& file : settings.waitFor) {
      std::error_code error;
      if (std::filesystem::exists(file, error)) continue;
      missing += (missing.empty() ? "" : ", ") + platform::pathToUtf8(file);
    }
    if (missing.empty()) {
      if (told) settings.log("found what it waited for");
      return true;
    }
    if (!told) {
      settings.log("waiting for " + missing + " before starting " +
                   platform::pathToUtf8(settings.program));
      told = true;
      serving();
    }
    for (auto waited = std::chrono::milliseconds(0); waited < settings.waitPoll;
         waited += kStep) {
      if (stopAsked()) return false;
      std::this_thread::sleep_for(kStep);
    }
  }
}

}  // namespace vorlo::service
