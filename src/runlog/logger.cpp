/*
 * Turns a form and its arguments into one stamped, redacted line and hands it to the outputs in
 * the order they were added. initLogger builds a run's log in steps: standard output first, then
 * the password to hide, then the log file, so that a file that cannot be opened is reported
 * through the log being built. Position in outs_ carries meaning: output 0 is where write failures
 * of the others are reported.
 */
#include "runlog/logger.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "common/timestamp.h"
#include "platform/platform.h"
#include "runlog/texts.h"

namespace vorlo {

logger::logger(Clock& clock) : clock_(clock) {}

logger::~logger() = default;

void logger::addLogger(std::unique_ptr<LogOutput> output) {
  outs_.push_back(std::move(output));
}

void logger::hideAddress(std::string_view address,
                         std::string_view loginPassword) {
  redactor_.hideAddress(address, loginPassword);
}

void logger::log(bool beginLine, Form form,
                 std::initializer_list<std::string_view> args) {
  // close() has passed stdout to fclose by then, and writing to it again would be undefined.
  if (closed_) return;
  const platform::LocalTime now =
      platform::localTime(std::chrono::system_clock::to_time_t(clock_.now()));
  std::string entry = formatTimestamp(now.fields, now.utcOffsetSeconds);
  // With a stamp S, a headline begins "S " and a detail "S \t"; the failure report below relies on
  // that space to cut the stamp off.
  entry += beginLine ? " " : " \t";
  entry += fillForm(form.text(), args);
  entry += '\n';
  // The line end too: a password holding one must not survive either.
  entry = redactor_.apply(entry);
  for (std::size_t i = 0; i < outs_.size(); ++i) {
    auto written = outs_[i]->write(entry);
    // A failed write to output 0 is dropped, as there is no other console to report it on; the
    // loop still serves the remaining outputs.
    if (!written && i > 0) {
      // The entry did reach the console; say there that the file lacks it.
      std::string report = entry.substr(0, entry.find(' '));
      report += " \t";
      // The error text and the file name were not part of the entry redacted above, so the report
      // needs its own pass.
      report += fillForm(kWritingLogFileFailed.text(),
                         {written.error().message(), outs_[i]->name()});
      report += '\n';
      (void)outs_[0]->write(redactor_.apply(report));
    }
  }
}

void logger::close() {
  if (closed_) return;
  closed_ = true;
  for (const auto& out : outs_) {
    out->close();
  }
}

namespace {

class StandardOutput final : public LogOutput {
 public:
  Status write(std::string_view entry) override {
    // Flushing per entry puts the line out at once and lets an error that shows only when the
    // buffer is emptied count against this entry.
    if (std::fwrite(entry.data(), 1, entry.size(), stdout) != entry.size() ||
        std::fflush(stdout) != 0) {
      return fail("writing to standard output failed");
    }
    return {};
  }
  void close() override { (void)std::fclose(stdout); }
};

class FileOutput final : public LogOutput {
 public:
  FileOutput(std::unique_ptr<uniFile> file, std::string name)
      : file_(std::move(file)), name_(std::move(name)) {}
  Status write(std::string_view entry) override {
    auto written = file_->Write(entry);
    if (!written) return std::unexpected(written.error());
    return {};
  }
  void close() override { (void)file_->Close(); }
  std::string name() const override { return name_; }

 private:
  std::unique_ptr<uniFile> file_;
  std::string name_;
};

}  // namespace

std::unique_ptr<LogOutput> standardOutput() {
  return std::make_unique<StandardOutput>();
}

std::unique_ptr<LogOutput> fileOutput(std::unique_ptr<uniFile> file,
                                      std::string name) {
  return std::make_unique<FileOutput>(std::move(file), std::move(name));
}

std::unique_ptr<logger> newLogger(Clock& clock) {
  auto log = std::make_unique<logger>(clock);
  // Must be the first output added, because log() takes index 0 for the console.
  log->addLogger(standardOutput());
  return log;
}

std::unique_ptr<logger> initLogger(const uniFilerInput& p,
                                   const std::string& logFileName,
                                   bool logToFile, Clock& clock) {
  const std::time_t startedAt =
      std::chrono::system_clock::to_time_t(clock.now());
  auto log = newLogger(clock);
  // Has to precede the first log() call: the failure entries below print the file name, which may
  // hold a password.
  log->hideAddress(logFileName, p.password);
  std::string fileName = logFileName;
  if (fileName.empty()) {
    if (!logToFile) return log;
    // A clock at Unix time 42 gives vorlo_updater_42.log, a relative name and so a file in the
    // working directory.
    fileName = "vorlo_updater_" + std::to_string(startedAt) + ".log";
  }
  uniFilerInput input;
  input.fileName = fileName;
  input.userName = p.userName;
  input.password = p.password;
  input.addFlag = kOpenAppend;
  input.create = true;
  // An HTTP address would only download the file: what is written to it
  // stays in memory and is lost when the run ends.
  if (detectTargetType(fileName) == osType::http) {
    log->log(false, kCreatingLogFileFailed,
             {"an HTTP address cannot hold a log file, only a local path or "
              "a share path can",
              fileName});
    return log;
  }
  auto file = newUniFiler(input);
  if (!file) {
    log->log(false, kCreatingLogFileFailed, {file.error().message(), fileName});
    return log;
  }
  log->addLogger(fileOutput(std::move(*file), fileName));
  return log;
}

}  // namespace vorlo
