// Asking a running launcher to stop from outside its own signals: the
// service control manager's stop on Windows, and Ctrl+C or Ctrl+Break when
// it runs in a console. Windows only.
#pragma once

namespace vorlo::service {

// Asks runLauncher to stop its service and return once it has ended; safe
// from any thread, before runLauncher starts too.
void requestLauncherStop();

}  // namespace vorlo::service
