// What the launcher waits for before it starts the service the first time:
// the files the service cannot start without (LauncherSettings::waitFor).
#pragma once

#include <functional>

#include "service/launch/launcher.h"

namespace vorlo::service {

// Waits until every file of `settings.waitFor` exists, saying once what it
// waits for and calling `serving` then (the launcher counts as started
// meanwhile); false when `stopAsked` turned true meanwhile.
bool waitForFiles(const LauncherSettings& settings,
                  const std::function<bool()>& stopAsked,
                  const std::function<void()>& serving);

}  // namespace vorlo::service
