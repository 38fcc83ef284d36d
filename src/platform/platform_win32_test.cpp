// The Windows platform layer on real files: UTF-8 paths, the shared append
// through Windows' share modes, local time, unique directories. Runs under Wine
// in CI.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>

#include "common/format.h"
#include "platform/file.h"
#include "platform/messages.h"
#include "platform/platform.h"
#include "platform/shared_append.h"
#include "platform/utf16.h"
#include "platform/windows_api.h"
#include "test_support.h"

namespace vorlo::platform {
namespace {

using std::chrono::milliseconds;
using vorlo::test::ManualClock;
using vorlo::test::readFile;
using vorlo::test::ScopedTempDir;

// The limit of a real run's shared appends.
const milliseconds kSharedAppendLimit = SharedAppendPolicy{}.limit;

// UTF-8 sequences of one to four bytes; the last character lies beyond U+FFFF and needs a
// surrogate pair in UTF-16.
const std::string kName = "Kass\xc3\xa9_\xc3\xbc\xe6\x97\xa5\xf0\x9f\x98\x80";

TEST(Utf16, RoundTripsEveryPlaneAndReplacesBadBytes) {
  EXPECT_EQ(wideFromUtf8(kName), L"Kass\u00e9_\u00fc\u65e5\U0001F600");
  EXPECT_EQ(utf8FromWide(wideFromUtf8(kName)), kName);
  // The literal is split because a hex escape swallows following hex digits: "\xffb" would be a
  // single escape. The byte FF never occurs in UTF-8, so it alone becomes U+FFFD and both
  // neighbours survive.
  EXPECT_EQ(wideFromUtf8("a\xff"
                         "b"),
            L"a\ufffdb");
  EXPECT_EQ(pathToUtf8(pathFromUtf8(kName)), kName);
}

TEST(LocalFile, NonAsciiNamesReachTheFileSystemAsWritten) {
  ScopedTempDir dir;
  const std::filesystem::path folder = dir.path() / pathFromUtf8(kName);
  std::filesystem::create_directory(folder);
  // The opener gets UTF-8 text while the folder was made, and the file is read back, through
  // native paths; a name converted differently on either side would not be found.
  const std::string name = pathToUtf8(folder / pathFromUtf8(kName + ".log"));
  auto file = openLocalFile(name, kOpenReadWrite | kOpenCreate, 0644);
  ASSERT_TRUE(file) << file.error().message();
  ASSERT_TRUE((*file)->Write("line\n"));
  ASSERT_TRUE((*file)->Close());
  EXPECT_EQ(readFile(folder / pathFromUtf8(kName + ".log")), "line\n");

  // Without kOpenCreate an absent file is not created. Its folder exists, so the system reports
  // the file, not the path, as missing.
  auto missing = openLocalFile(name + ".not-there", kOpenReadWrite, 0644);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), windowsErrorText(ERROR_FILE_NOT_FOUND));
}

TEST(LocalFile, ReadWriteOpenStartsAtTheFirstByte) {
  ScopedTempDir dir;
  const std::filesystem::path path = dir.path() / "f.txt";
  vorlo::test::writeFile(path, "abcdef");
  auto file = openLocalFile(pathToUtf8(path), kOpenReadWrite, 0644);
  ASSERT_TRUE(file);
  // Reading and writing share one position: "XY" replaces "ab" and leaves it at 2, so the next
  // Read starts at "cdef". Without kOpenTruncate the old tail stays.
  ASSERT_TRUE((*file)->Write("XY"));
  char buffer[16];
  auto read = (*file)->Read(buffer);
  ASSERT_TRUE(read);
  EXPECT_EQ(std::string(buffer, *read), "cdef");
  // The first Read returned 4 bytes for a buffer of 16 and no error; the end is reported only by
  // the call that finds nothing left.
  auto end = (*file)->Read(buffer);
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().sameAs(endOfFile()));
  ASSERT_TRUE((*file)->Close());
  EXPECT_EQ(readFile(path), "XYcdef");
}

TEST(LocalFile, OnlyRegularFilesAreOpenedForReading) {
  ScopedTempDir dir;
  const std::filesystem::path log = dir.path() / pathFromUtf8(kName + ".log");
  vorlo::test::writeFile(log, "line\n");
  auto file = openRegularFileForReading(pathToUtf8(log));
  ASSERT_TRUE(file) << file.error().message();
  char buffer[16];
  auto read = (*file)->Read(buffer);
  ASSERT_TRUE(read);
  EXPECT_EQ(std::string(buffer, *read), "line\n");
  ASSERT_TRUE((*file)->Close());

  // A folder and a device name: NUL could be opened like a file, so the refusal has to come from
  // the check of its kind.
  for (const std::string& other :
       {pathToUtf8(dir.path()), std::string("NUL")}) {
    SCOPED_TRACE(other);
    auto refused = openRegularFileForReading(other);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "not a regular file");
  }
  // A missing file keeps the system's own reason instead of "not a regular file".
  auto missing = openRegularFileForReading(pathToUtf8(log) + ".not-there");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), windowsErrorText(ERROR_FILE_NOT_FOUND));
}

// A waiter that lets another writer's handle go after `releaseAfter` pauses.
class ReleasingWaiter final : public vorlo::test::ManualClock {
 public:
  // `held` is taken by reference because the test opens the handle only after building the waiter;
  // a copy would keep the invalid value.
  ReleasingWaiter(HANDLE& held, int releaseAfter)
      : held_(held), releaseAfter_(releaseAfter) {}
  // Records the pause instead of sleeping. Closing the handle on the chosen pause lets the attempt
  // that follows it succeed.
  void wait(milliseconds duration) override {
    waits.push_back(duration);
    if (static_cast<int>(waits.size()) == releaseAfter_) {
      CloseHandle(held_);
      held_ = INVALID_HANDLE_VALUE;
    }
  }

 private:
  HANDLE& held_;
  int releaseAfter_;
};

// Another process appending: a handle that keeps writers out.
HANDLE holdAsWriter(const std::filesystem::path& path) {
  // Sharing reads only makes another open for writing fail with a sharing violation. Share modes
  // apply between handles, so one process can play both writers. The file must already exist.
  return CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr,
                     OPEN_EXISTING, 0, nullptr);
}

TEST(SharedAppend, EntriesGoToTheEndAndWaitForAnotherWriter) {
  ScopedTempDir dir;
  const std::filesystem::path path = dir.path() / "fleet.log";
  vorlo::test::writeFile(path, "old\n");
  HANDLE held = INVALID_HANDLE_VALUE;
  ReleasingWaiter waiter(held, 3);
  auto file = openWindowsFile(systemFileApi(), {kSharedAppendLimit, waiter},
                              path.native(),
                              kOpenReadWrite | kOpenCreate | kOpenAppend);
  ASSERT_TRUE(file) << file.error().message();
  ASSERT_TRUE((*file)->Write("one\n"));
  // Nobody else holds the file yet, so the first entry goes out without a pause.
  EXPECT_TRUE(waiter.waits.empty());

  held = holdAsWriter(path);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  // Readers are never kept out.
  EXPECT_EQ(readFile(path), "old\none\n");
  ASSERT_TRUE((*file)->Write("two\n"));
  // Attempts one to three meet the held handle and each is followed by a pause; the third pause
  // frees it and the fourth attempt writes.
  ASSERT_EQ(waiter.waits.size(), 3u);
  for (const milliseconds pause : waiter.waits) {
    EXPECT_GE(pause, milliseconds(1));
    EXPECT_LE(pause, milliseconds(200));
  }
  ASSERT_TRUE((*file)->Close());
  EXPECT_EQ(readFile(path), "old\none\ntwo\n");
}

TEST(SharedAppend, GivesUpAfterTheBoundAndLeavesTheEntryOut) {
  ScopedTempDir dir;
  const std::filesystem::path path = dir.path() / "fleet.log";
  ManualClock waiter;
  // Opened before the file is held: this call creates the file that holdAsWriter needs, and
  // appending opens it at once, so a holder would already block it here.
  auto file = openWindowsFile(systemFileApi(), {kSharedAppendLimit, waiter},
                              path.native(),
                              kOpenReadWrite | kOpenCreate | kOpenAppend);
  ASSERT_TRUE(file) << file.error().message();
  HANDLE held = holdAsWriter(path);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  auto written = (*file)->Write("lost\n");
  // Released before the assertions, so a failing one does not leave the file locked while the
  // temporary folder is removed.
  CloseHandle(held);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(),
            fillForm(kStillInUseByAnotherWriter.text(),
                     {std::to_string(kSharedAppendLimit.count())}));
  milliseconds total{0};
  for (const milliseconds pause : waiter.waits) total += pause;
  // Exact equality: a last pause that ran past the limit would fail here.
  EXPECT_EQ(total, kSharedAppendLimit);
  // Giving up must leave no part of the entry behind.
  EXPECT_EQ(readFile(path), "");
  // The next entry finds the file free again.
  ASSERT_TRUE((*file)->Write("next\n"));
  // A failed Write does not spoil the object; the same file takes the next entry.
  EXPECT_EQ(readFile(path), "next\n");
}

TEST(LocalTime, FieldsAndOffsetGiveBackTheInstant) {
  // Winter and summer of a year, and the epoch.
  for (const std::time_t when :
       {std::time_t{0}, std::time_t{1767225600}, std::time_t{1783000000}}) {
    const LocalTime local = localTime(when);
    // _mkgmtime takes a pointer to non-const fields and may adjust them, so it works on a copy.
    std::tm fields = local.fields;
    // Reading the local fields as if they were UTC gives the instant plus the offset. One hour
    // ahead of UTC, instant 0 shows as 01:00, which reads as 3600; less the offset of 3600 that is
    // 0 again. The check therefore holds in whatever zone the machine uses.
    EXPECT_EQ(_mkgmtime(&fields) - local.utcOffsetSeconds, when) << when;
  }
}

TEST(UniqueDirectory, EachCallMakesANewDirectoryUnderANonAsciiParent) {
  ScopedTempDir dir;
  const std::filesystem::path parent = dir.path() / pathFromUtf8(kName);
  std::filesystem::create_directory(parent);
  auto first = makeUniqueDirectory(parent, "vorlo_installer_updater_temp_");
  auto second = makeUniqueDirectory(parent, "vorlo_installer_updater_temp_");
  ASSERT_TRUE(first && second);
  // Same parent and prefix, so only the random suffix can tell the two apart.
  EXPECT_NE(*first, *second);
  EXPECT_TRUE(std::filesystem::is_directory(*first));
  EXPECT_TRUE(pathToUtf8(first->filename())
                  .starts_with("vorlo_installer_updater_temp_"));
}

TEST(HostName, IsTheDnsNameWithItsCase) {
  auto name = hostName();
  ASSERT_TRUE(name) << name.error().message();
  wchar_t netbios[MAX_COMPUTERNAME_LENGTH + 1] = {};
  // Goes in as the buffer's room, terminator included, and comes back as the name's length without
  // it; that length then cuts the DNS name for the comparison.
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  ASSERT_TRUE(GetComputerNameW(netbios, &size));
  // The NetBIOS name is the upper-cased, cut-down DNS name.
  std::wstring upper = wideFromUtf8(*name).substr(0, size);
  // Upper-cases in place. A host "Till-Kassel-North-01" would be cut to 15 characters and compared
  // as "TILL-KASSEL-NOR".
  CharUpperW(upper.data());
  EXPECT_EQ(upper, std::wstring(netbios, size));
}

}  // namespace
}  // namespace vorlo::platform
