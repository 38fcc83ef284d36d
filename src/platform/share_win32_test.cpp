// The share opener through a table of fake WNet functions: each error code,
// a connection that already exists under other credentials, failures of
// cancel.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file.h"
#include "platform/utf16.h"
#include "platform/windows_api.h"
#include "test_support.h"

namespace vorlo::platform {
namespace {

using vorlo::test::ManualClock;
// Fakes of the WNet functions that record their calls; CreateFileW fails
// with `createError` or opens nothing (a null handle stands for success).
struct FakeNetwork {
  // A test sets the results before the calls that use them; the vectors collect what the code
  // under test passed in, in call order.
  DWORD addResult = NO_ERROR;
  DWORD cancelResult = NO_ERROR;
  DWORD createError = NO_ERROR;
  std::vector<std::wstring> added;
  std::vector<std::wstring> users;
  std::vector<std::wstring> passwords;
  std::vector<DWORD> addFlags;
  std::vector<std::wstring> cancelled;
  std::vector<std::wstring> opened;
  // Stands in for the thread's last error: the file and search fakes store their code here and the
  // lastError fake hands it back.
  DWORD lastError = NO_ERROR;
  // A folder's entries as FindFirstFileW and FindNextFileW give them, and
  // the error that ends the listing.
  struct Entry {
    std::wstring name;
    DWORD attributes;
  };
  std::vector<Entry> entries;
  DWORD findFirstError = NO_ERROR;
  // ERROR_NO_MORE_FILES is the normal end of a search; another code makes the listing break off
  // after the last entry.
  DWORD listingEnd = ERROR_NO_MORE_FILES;
  // Takes both the search patterns of findFirstFile and the paths of fileAttributes, so comparing
  // the whole vector also shows that no extra call of either kind was made.
  std::vector<std::wstring> patterns;
  std::size_t nextEntry = 0;
  int searchesClosed = 0;
  DWORD attributes = FILE_ATTRIBUTE_DIRECTORY;
  DWORD attributesError = NO_ERROR;

  // The fakes capture this, so the FakeNetwork must stay in place and outlive the table. They read
  // the result fields at the time of each call, not when the table is built.
  WindowsFileApi api() {
    WindowsFileApi table;
    table.addConnection = [this](NETRESOURCEW* resource,
                                 const wchar_t* password,
                                 const wchar_t* userName, DWORD flags) {
      EXPECT_EQ(resource->dwType, static_cast<DWORD>(RESOURCETYPE_DISK));
      // No local name means that the connection takes no drive letter.
      EXPECT_EQ(resource->lpLocalName, nullptr);
      added.emplace_back(resource->lpRemoteName);
      users.emplace_back(userName ? userName : L"<none>");
      passwords.emplace_back(password ? password : L"<none>");
      addFlags.push_back(flags);
      return addResult;
    };
    table.cancelConnection = [this](const wchar_t* name, DWORD, BOOL force) {
      EXPECT_FALSE(force);
      cancelled.emplace_back(name);
      return cancelResult;
    };
    table.extendedErrorText = [] {
      return std::string("Provider: the server refused the session");
    };
    table.createFile = [this](const wchar_t* path, DWORD, DWORD, DWORD,
                              DWORD) -> HANDLE {
      opened.emplace_back(path);
      // Stored on success too, so that no code from an earlier call is left behind.
      lastError = createError;
      if (createError != NO_ERROR) return INVALID_HANDLE_VALUE;
      // A real handle, so the opened file can be closed as usual.
      return CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                         OPEN_EXISTING, 0, nullptr);
    };
    table.lastError = [this] { return lastError; };
    // Captured by value in both search fakes, because this local is gone once api() returns. It
    // needs an entry at nextEntry: findNextFile checks for that first, while a findFirstFile that
    // succeeds relies on entries not being empty.
    const auto fill = [this](WIN32_FIND_DATAW* found) {
      *found = WIN32_FIND_DATAW{};
      const Entry& entry = entries[nextEntry++];
      found->dwFileAttributes = entry.attributes;
      // wstring::copy writes no terminator. The zeroed structure supplies it, and the limit of
      // MAX_PATH - 1 keeps the last element zero for long names.
      entry.name.copy(found->cFileName, MAX_PATH - 1);
    };
    table.findFirstFile = [this, fill](const wchar_t* pattern,
                                       WIN32_FIND_DATAW* found) -> HANDLE {
      patterns.emplace_back(pattern);
      nextEntry = 0;
      lastError = findFirstError;
      if (findFirstError != NO_ERROR) return INVALID_HANDLE_VALUE;
      fill(found);
      // Has to differ from INVALID_HANDLE_VALUE and nothing more; the other search fakes ignore
      // the handle.
      return reinterpret_cast<HANDLE>(0x5ea);
    };
    table.findNextFile = [this, fill](HANDLE, WIN32_FIND_DATAW* found) -> BOOL {
      // With five entries, findFirstFile gives the first, four calls here give the rest, and the
      // fifth call fails with listingEnd.
      if (nextEntry == entries.size()) {
        lastError = listingEnd;
        return FALSE;
      }
      fill(found);
      return TRUE;
    };
    table.findClose = [this](HANDLE) { ++searchesClosed; };
    table.fileAttributes = [this](const wchar_t* path) -> DWORD {
      patterns.emplace_back(path);
      lastError = attributesError;
      return attributesError != NO_ERROR ? INVALID_FILE_ATTRIBUTES : attributes;
    };
    return table;
  }
};

// Follows one connection through its whole life. The first release clears owned_ before it
// cancels, so the second returns early and one cancel is recorded.
TEST(WindowsShare, ConnectsOpensByUncPathAndCancelsItsOwnConnection) {
  FakeNetwork net;
  const WindowsFileApi api = net.api();
  // Declared before the share, like the table and the fake, and so destroyed after it: the share's
  // destructor may still call through them.
  ManualClock waiter;
  auto share = connectShare(api, {std::chrono::seconds(10), waiter}, "srv",
                            "dept", "ann", "s3cr\xc3\xa9t");
  ASSERT_TRUE(share) << share.error().message();
  // Asserted, not just expected, because the lines below index the first element of the sibling
  // vectors.
  ASSERT_EQ(net.added, std::vector<std::wstring>{L"\\\\srv\\dept"});
  EXPECT_EQ(net.users[0], L"ann");
  // The two UTF-8 bytes C3 A9 must arrive as the single UTF-16 unit 00E9.
  EXPECT_EQ(net.passwords[0], L"s3cr\u00e9t");
  EXPECT_EQ(net.addFlags[0], static_cast<DWORD>(CONNECT_TEMPORARY));

  auto file = (*share)->open("lists\\update.yaml", kOpenReadWrite);
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(net.opened,
            std::vector<std::wstring>{L"\\\\srv\\dept\\lists\\update.yaml"});
  EXPECT_TRUE((*file)->Close());
  // Closing a file must leave the connection up; ending it is the job of release.
  EXPECT_TRUE(net.cancelled.empty());

  (*share)->release();
  (*share)->release();
  EXPECT_EQ(net.cancelled, std::vector<std::wstring>{L"\\\\srv\\dept"});
}

// These codes take the default branch of connectShare, which returns before a WindowsShare exists,
// so no destructor runs that could cancel anything.
TEST(WindowsShare, EachConnectErrorGivesTheSystemTextAndLeavesNothing) {
  const DWORD codes[] = {
      ERROR_INVALID_PASSWORD,    // 86
      2202,                      // bad user name
      ERROR_ACCESS_DENIED,       // 5
      ERROR_BAD_NET_NAME,        // 67
      ERROR_NO_NET_OR_BAD_PATH,  // 1203
      ERROR_NO_NETWORK,          // 1222, what Wine answers
      ERROR_BAD_NETPATH,         // 53
  };
  for (const DWORD code : codes) {
    SCOPED_TRACE(code);
    FakeNetwork net;
    net.addResult = code;
    const WindowsFileApi api = net.api();
    ManualClock waiter;
    auto share = connectShare(api, {std::chrono::seconds(10), waiter}, "srv",
                              "dept", "ann", "pw-9");
    ASSERT_FALSE(share);
    EXPECT_EQ(share.error().message(), windowsErrorText(code));
    // The password must not find its way into a text that may be shown or logged.
    EXPECT_EQ(share.error().message().find("pw-9"), std::string::npos);
    EXPECT_TRUE(net.cancelled.empty());
    EXPECT_TRUE(net.opened.empty());
  }
}

// ERROR_EXTENDED_ERROR says just that the provider has an error of its own, so the message has to
// come from extendedErrorText and not from windowsErrorText.
TEST(WindowsShare, ExtendedErrorTakesTheProvidersText) {
  FakeNetwork net;
  net.addResult = ERROR_EXTENDED_ERROR;
  const WindowsFileApi api = net.api();
  ManualClock waiter;
  auto share = connectShare(api, {std::chrono::seconds(10), waiter}, "srv",
                            "dept", "ann", "pw");
  ASSERT_FALSE(share);
  EXPECT_EQ(share.error().message(),
            "Provider: the server refused the session");
}

// The conflict code still yields a usable share, but with owned_ false, so neither release nor the
// destructor reaches cancelConnection.
TEST(WindowsShare, ExistingConnectionUnderOtherCredentialsIsUsedNotCancelled) {
  FakeNetwork net;
  net.addResult = ERROR_SESSION_CREDENTIAL_CONFLICT;  // 1219
  const WindowsFileApi api = net.api();
  ManualClock waiter;
  auto share = connectShare(api, {std::chrono::seconds(10), waiter}, "srv",
                            "dept", "ann", "pw");
  ASSERT_TRUE(share) << share.error().message();
  auto file = (*share)->open("a.log", kOpenReadWrite | kOpenCreate);
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_TRUE((*file)->Close());
  (*share)->release();
  EXPECT_TRUE(net.cancelled.empty());
}

// Ownership is given up before the cancel is tried, whatever its result, so a failing code leads
// to no second attempt.
TEST(WindowsShare, FailedCancelIsIgnoredAndNotRepeated) {
  for (const DWORD code : {2250ul, 2401ul, 2404ul}) {
    SCOPED_TRACE(code);
    FakeNetwork net;
    net.cancelResult = code;
    const WindowsFileApi api = net.api();
    ManualClock waiter;
    {
      auto share = connectShare(api, {std::chrono::seconds(10), waiter}, "srv",
                                "dept", "", "");
      ASSERT_TRUE(share);
      // No user name: the account's own credentials, no password.
      EXPECT_EQ(net.users[0], L"<none>");
      EXPECT_EQ(net.passwords[0], L"<none>");
      (*share)->release();
    }  // the destructor does not cancel again
    EXPECT_EQ(net.cancelled.size(), 1u);
  }
}

// Connecting succeeds here and the open alone fails; its message must match the code the fake left
// in lastError.
TEST(WindowsShare, FileThatCannotBeOpenedGivesTheSystemText) {
  FakeNetwork net;
  net.createError = ERROR_FILE_NOT_FOUND;
  const WindowsFileApi api = net.api();
  ManualClock waiter;
  auto share = connectShare(api, {std::chrono::seconds(10), waiter}, "srv",
                            "dept", "ann", "pw");
  ASSERT_TRUE(share);
  auto file = (*share)->open("missing.yaml", kOpenReadWrite);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(), windowsErrorText(ERROR_FILE_NOT_FOUND));
}

// Nobody calls release, so leaving the inner block has to do it. The host also shows the
// conversion of a non-ASCII name: bytes C3 B6 become 00F6.
TEST(WindowsShare, DestructorCancelsAnUnreleasedConnection) {
  FakeNetwork net;
  const WindowsFileApi api = net.api();
  ManualClock waiter;
  {
    auto share = connectShare(api, {std::chrono::seconds(10), waiter},
                              "h\xc3\xb6st", "d", "u", "p");
  }
  EXPECT_EQ(net.cancelled, std::vector<std::wstring>{L"\\\\h\u00f6st\\d"});
}

TEST(WindowsShare, ListsTheFilesOfAFolderByItsUncPattern) {
  struct Case {
    const char* fsPath;
    DWORD findFirstError;
    // Not reached when findFirstError is set, hence the 0 in those rows.
    DWORD listingEnd;
    std::vector<std::string> names;  // empty with `error`
    // 0 means that the listing succeeds and names is compared, even when it is empty.
    DWORD error;
  };
  // A trailing backslash must not change the pattern. In the last row the search breaks off after
  // entries were already read, and the error must win over a partial list.
  const Case cases[] = {
      {"logs", NO_ERROR, ERROR_NO_MORE_FILES, {"a.log", "b\xc3\xa9.log"}, 0},
      {"logs\\", NO_ERROR, ERROR_NO_MORE_FILES, {"a.log", "b\xc3\xa9.log"}, 0},
      // An empty share root has no "." or ".." to find.
      {"", ERROR_FILE_NOT_FOUND, 0, {}, 0},
      {"logs", ERROR_PATH_NOT_FOUND, 0, {}, ERROR_PATH_NOT_FOUND},
      {"logs", NO_ERROR, ERROR_NETNAME_DELETED, {}, ERROR_NETNAME_DELETED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fsPath);
    FakeNetwork net;
    // Each row gets the same folder. The three directories must be left out, and the two files
    // must come back in this order with their names in UTF-8.
    net.entries = {{L".", FILE_ATTRIBUTE_DIRECTORY},
                   {L"..", FILE_ATTRIBUTE_DIRECTORY},
                   {L"a.log", FILE_ATTRIBUTE_ARCHIVE},
                   {L"archive", FILE_ATTRIBUTE_DIRECTORY},
                   {L"b\u00e9.log", FILE_ATTRIBUTE_NORMAL}};
    net.findFirstError = c.findFirstError;
    net.listingEnd = c.listingEnd;
    const WindowsFileApi api = net.api();
    ManualClock waiter;
    auto share = connectShare(api, {std::chrono::seconds(10), waiter}, "srv",
                              "dept", "", "");
    ASSERT_TRUE(share);
    auto names = (*share)->list(c.fsPath);
    // Both spellings of logs give \\srv\dept\logs\*, and the root gives \\srv\dept\* without a
    // doubled backslash.
    const std::wstring folder =
        std::string_view(c.fsPath).empty() ? L"" : L"\\logs";
    EXPECT_EQ(net.patterns,
              std::vector<std::wstring>{L"\\\\srv\\dept" + folder + L"\\*"});
    if (c.error != 0) {
      ASSERT_FALSE(names);
      EXPECT_EQ(names.error().message(), windowsErrorText(c.error));
    } else {
      ASSERT_TRUE(names) << names.error().message();
      EXPECT_EQ(*names, c.names);
    }
    // A search that never started has no handle to close; one that did is closed exactly once,
    // also when it ends in an error.
    EXPECT_EQ(net.searchesClosed, c.findFirstError == NO_ERROR ? 1 : 0);
  }
}

TEST(WindowsShare, TellsFoldersFromFilesAndMissingPaths) {
  struct Case {
    DWORD attributes;
    DWORD error;
    bool folder;
  };
  // A missing file or path is a plain false, not an error. The attributes of 0 in those rows go
  // unused, since the fake then returns INVALID_FILE_ATTRIBUTES.
  const Case cases[] = {
      {FILE_ATTRIBUTE_DIRECTORY, NO_ERROR, true},
      {FILE_ATTRIBUTE_ARCHIVE, NO_ERROR, false},
      {0, ERROR_FILE_NOT_FOUND, false},
      {0, ERROR_PATH_NOT_FOUND, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    FakeNetwork net;
    net.attributes = c.attributes;
    net.attributesError = c.error;
    const WindowsFileApi api = net.api();
    ManualClock waiter;
    auto share = connectShare(api, {std::chrono::seconds(10), waiter}, "srv",
                              "dept", "", "");
    ASSERT_TRUE(share);
    // The trailing backslash must be gone from the queried path, as the comparison with
    // \\srv\dept\logs below shows.
    auto folder = (*share)->isFolder("logs\\");
    ASSERT_TRUE(folder) << folder.error().message();
    EXPECT_EQ(*folder, c.folder);
    EXPECT_EQ(net.patterns, std::vector<std::wstring>{L"\\\\srv\\dept\\logs"});
  }
  // A refused query leaves open whether the folder exists, so it must surface as an error and not
  // as false. It stands apart from the table, whose rows all expect an answer.
  FakeNetwork denied;
  denied.attributesError = ERROR_ACCESS_DENIED;
  const WindowsFileApi api = denied.api();
  ManualClock waiter;
  auto share = connectShare(api, {std::chrono::seconds(10), waiter}, "srv",
                            "dept", "", "");
  ASSERT_TRUE(share);
  auto folder = (*share)->isFolder("logs");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(), windowsErrorText(ERROR_ACCESS_DENIED));
}

}  // namespace
}  // namespace vorlo::platform
