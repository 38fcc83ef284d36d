#include "runlog/logger.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "common/timestamp.h"
#include "platform/platform.h"

namespace vorlo {

logger::logger(Clock clock) : clock_(std::move(clock)) {}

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
  if (closed_) return;
  const platform::LocalTime now = platform::localTime(clock_());
  std::string entry = formatTimestamp(now.fields, now.utcOffsetSeconds);
  entry += beginLine ? " " : " \t";
  entry += fillForm(form.text(), args);
  entry += '\n';
  // The line end too: a password holding one must not survive either.
  entry = redactor_.apply(entry);
  for (const auto& out : outs_) {
    (void)out->write(entry);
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
  explicit FileOutput(std::unique_ptr<uniFile> file) : file_(std::move(file)) {}
  Status write(std::string_view entry) override {
    auto written = file_->Write(entry);
    if (!written) return std::unexpected(written.error());
    return {};
  }
  void close() override { (void)file_->Close(); }

 private:
  std::unique_ptr<uniFile> file_;
};

}  // namespace

std::unique_ptr<LogOutput> standardOutput() {
  return std::make_unique<StandardOutput>();
}

std::unique_ptr<LogOutput> fileOutput(std::unique_ptr<uniFile> file) {
  return std::make_unique<FileOutput>(std::move(file));
}

std::unique_ptr<logger> newLogger(logger::Clock clock) {
  auto log = std::make_unique<logger>(std::move(clock));
  log->addLogger(standardOutput());
  return log;
}

std::unique_ptr<logger> initLogger(const uniFilerInput& p,
                                   const std::string& logFileName,
                                   bool logToFile, logger::Clock clock) {
  const std::time_t startedAt = clock();
  auto log = newLogger(std::move(clock));
  log->hideAddress(logFileName, p.password);
  std::string fileName = logFileName;
  if (fileName.empty()) {
    if (!logToFile) return log;
    fileName = "vorlo_updater_" + std::to_string(startedAt) + ".log";
  }
  uniFilerInput input;
  input.fileName = fileName;
  input.userName = p.userName;
  input.password = p.password;
  input.addFlag = kOpenAppend;
  input.create = true;
  auto file = newUniFiler(input);
  if (!file) {
    log->log(false, "creating log file, error: %s (%s)",
             {file.error().message(), fileName});
    return log;
  }
  log->addLogger(fileOutput(std::move(*file)));
  return log;
}

}  // namespace vorlo
