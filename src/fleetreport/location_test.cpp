#include "fleetreport/location.h"

#include <gtest/gtest.h>

#include "platform/platform.h"

namespace vorlo::fleetreport {
namespace {

TEST(Location, KindFromTheExactBeginning) {
  struct Case {
    const char* text;
    LocationKind kind;
  };
  for (const Case& c : {
           Case{"http://srv/logs/POS-01.log", LocationKind::http},
           Case{"https://srv/POS-01.log", LocationKind::http},
           Case{"\\\\srv\\logs", LocationKind::share},
           Case{"smb://srv/logs", LocationKind::share},
           // Local folders whose names only begin like the others.
           Case{"http-logs", LocationKind::local},
           Case{"https_backup/POS-01.log", LocationKind::local},
           Case{"smbfiles", LocationKind::local},
           Case{"HTTP://srv/x", LocationKind::local},
           Case{"/var/log/tills", LocationKind::local},
           Case{"C:\\logs", LocationKind::local},
       }) {
    const Location location = parseLocation(c.text);
    EXPECT_EQ(location.kind, c.kind) << c.text;
    EXPECT_EQ(location.text, c.text);
  }
}

TEST(Location, FilesInsideAFolderKeepItsKind) {
  const std::string local(1, platform::pathSeparator());
  EXPECT_EQ(
      childOf(parseLocation("http-logs"), "POS-01.log"),
      (Location{LocationKind::local, "http-logs" + local + "POS-01.log"}));
  EXPECT_EQ(childOf(parseLocation("logs/"), "a.log").text, "logs/a.log");
  EXPECT_EQ(childOf(parseLocation("\\\\srv\\logs"), "a.log"),
            (Location{LocationKind::share, "\\\\srv\\logs\\a.log"}));
}

}  // namespace
}  // namespace vorlo::fleetreport
