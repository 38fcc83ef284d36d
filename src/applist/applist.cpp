/*
 * Ties the list reader and the example writer to this machine. Reading takes the platform's host
 * name as it came, failure included, while file names and the example use hostName() with its
 * fallback.
 */
#include "applist/applist.h"

#include "applist/example_writer.h"
#include "applist/texts.h"
#include "applist/yaml_reader.h"
#include "platform/platform.h"

namespace vorlo {

const Error& noUpdates() {
  static const Error noUpdatesError{std::string(kNoUpdates.text())};
  return noUpdatesError;
}

std::string hostName() {
  auto host = platform::hostName();
  return host ? *host : "unknown_host";
}

std::string exampleUpdateFileName() { return exampleFileNameFor(hostName()); }

Result<requiredApps> getRequireApps(const uniFilerInput& input) {
  // One list serves a whole fleet: reading it must not need the right to
  // change it.
  uniFilerInput reading = input;
  reading.readOnly = true;
  auto file = newUniFiler(reading);
  if (!file) return std::unexpected(file.error());
  // The result waits in apps, errors included, so that the file is closed on both paths before
  // returning.
  auto apps = readAppList(**file);
  (void)(*file)->Close();
  return apps;
}

Result<requiredApps> readAppList(uniFile& file) {
  return pickHostList(file, platform::hostName());
}

void createExampleFile(const Integrations& apps, logger& log) {
  writeExampleFile(apps, log, hostName());
}

}  // namespace vorlo
