// Elsewhere than on Windows the service manager (systemd) runs the program
// in the foreground and stops it with a signal, which the program handles
// itself: the body just runs.
#include "platform/system_service.h"

namespace vorlo::platform {
namespace {

class ForegroundStatus final : public ServiceStatus {
 public:
  ServiceMode mode() const override { return ServiceMode::kForeground; }
  void running() override {}
};

}  // namespace

int runAsSystemService(const SystemServiceSettings& settings,
                       const std::function<int(ServiceStatus&)>& body,
                       const std::function<void()>& stop) {
  (void)settings;
  (void)stop;
  ForegroundStatus status;
  return body(status);
}

}  // namespace vorlo::platform
