/*
 * Runs the whole program against a scripted installer and checks the run log, the requests sent
 * and the exit status. RunTest swaps in a scripted transport and a manual clock, moves to a
 * temporary directory and turns captured standard output into a list of entries; its tests then
 * look at which integrations were asked for with "list", since that shows what the run selected.
 * The last part covers command lines that must end before a client is made.
 */
#include "app/run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <thread>

#include "applist/applist.h"
#include "scripted_transport.h"
#include "test_support.h"

namespace vorlo {
namespace {

using test::ManualClock;

namespace fs = std::filesystem;
using test::RecordedRequest;
using test::ScriptedTransport;
using test::TransportScript;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr const char* kBaseUrl = "https://installer.test:7777/api/v1/";

// The data is pasted in as it stands, so it must already be JSON text.
Result<HttpReply> okReply(const std::string& data) {
  return HttpReply{
      200,
      R"({"httpCode":200,"dateTime":"","status":"OK","data":)" + data + "}"};
}

// The installer of the tests: "info" reports `integrations` (a JSON array, or
// empty for none at all); "list" offers one build, the installed one, so the
// update pass asks but never replaces anything.
std::shared_ptr<TransportScript> installer(const std::string& integrations) {
  auto script = std::make_shared<TransportScript>();
  // Captures the text by value because the script keeps this function after installer has
  // returned.
  script->answer = [integrations](const RecordedRequest& request) {
    if (request.url.ends_with("/info")) {
      // Leaves the "integrations" key out altogether, which is not the same as sending an empty
      // array.
      if (integrations.empty()) return okReply(R"({"version":"2.0.1"})");
      return okReply(R"({"version":"2.0.1","integrations":)" + integrations +
                     "}");
    }
    if (request.url.ends_with("/list")) {
      return okReply(R"({"builds":["v1.0.0"]})");
    }
    return okReply("{}");
  };
  return script;
}

// The order matters: the tests expect selected integrations in this order, not in that of the
// request.
const std::string kThreeInstalled =
    R"([{"name":"integr-one","version":"v1.0.0"},)"
    R"({"name":"integr-two","version":"v1.0.0"},)"
    R"({"name":"integr-three","version":"v1.0.0"}])";

// One run of the program against a scripted installer, in a fresh current
// directory, with the run log captured from standard output.
class RunTest : public ::testing::Test {
 protected:
  // dir_ is declared before previous_, so it exists when the constructor body enters it. The
  // destructor body goes back before dir_ is destroyed.
  RunTest() : previous_(fs::current_path()) { fs::current_path(dir_.path()); }
  ~RunTest() override { fs::current_path(previous_); }

  // Runs the program with `options` (after the program's name) and gives the
  // run log's entries without their time stamps: a headline entry as its
  // text, a detail entry as a tab and its text.
  std::vector<std::string> run(std::vector<std::string> options) {
    std::vector<std::string> args = {"updater", "-silentMode=false",
                                     "-logToFile=false"};
    // The test's own options come last, so they can override the two set above: the last value
    // wins.
    args.insert(args.end(), options.begin(), options.end());
    RunEnvironment environment;
    // Reads script_ only when the run makes its client, so a test may replace the script or its
    // answer before calling run.
    environment.makeClient = [this](logger& log, Clock& waiter) {
      return std::make_unique<instClient>(
          std::make_unique<ScriptedTransport>(script_), log, waiter, kBaseUrl);
    };
    // Shares the fixture's clock with the run, so a test can look at its waits afterwards.
    environment.clock = waiter_;

    // The run log closes standard output at the end of the run.
    test::StandardOutputCapture capture;
    std::ostringstream out, err;
    exitStatus_ = updaterMain(args, out, err, environment);
    const std::string text = capture.finish();

    std::vector<std::string> entries;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      // Cuts at the first space, the one after the time stamp. The tab of a detail entry comes
      // after that space and is kept, so tests can tell it from a headline; a line without a space
      // is kept whole.
      const std::size_t space = line.find(' ');
      entries.push_back(space == std::string::npos ? line
                                                   : line.substr(space + 1));
    }
    return entries;
  }

  // The entities of the "list" requests, in the order sent.
  std::vector<std::string> listedEntities() const {
    std::vector<std::string> entities;
    for (const RecordedRequest& request : script_->requests) {
      if (!request.url.ends_with("/list")) continue;
      const std::size_t at = request.body.find(R"("entity":")");
      // The key, its quotes, the colon and the opening quote make 10 characters, so begin is the
      // first character of the value, which ends at the next quote.
      const std::size_t begin = at + 10;
      entities.push_back(
          request.body.substr(begin, request.body.find('"', begin) - begin));
    }
    return entities;
  }

  std::vector<std::string> requestedUrls() const {
    std::vector<std::string> urls;
    for (const RecordedRequest& request : script_->requests) {
      // Drops the base address, so the query reads simply "info".
      urls.push_back(request.url.substr(std::string(kBaseUrl).size()));
    }
    return urls;
  }

  // Uses the same path on every call, so a test works with one list at a time.
  std::string writeList(const std::string& content) {
    const fs::path path = dir_.path() / "update.yaml";
    test::writeFile(path, content);
    return path.string();
  }

  test::ScopedTempDir dir_;
  fs::path previous_;
  std::shared_ptr<TransportScript> script_ = installer(kThreeInstalled);
  ManualClock waiter_;
  // A value the program does not return, so a test that reads the status without a run would
  // notice.
  int exitStatus_ = -1;
  const std::string host_ = hostName();
};

TEST_F(RunTest, LocalUpdateFileNamesTheIntegrations) {
  // The host has its own entry, so integr-two under "All" must not be picked. The host's names are
  // listed in reverse to show that the installed order decides.
  const std::string list =
      writeList(host_ + ":\n  - name: integr-three\n  - name: integr-one\n" +
                "All:\n  - name: integr-two\n");
  auto entries = run({"-updateFile", list});
  EXPECT_EQ(exitStatus_, 0);
  // Stops the test here if entries are missing, since the lines below index into them.
  ASSERT_GE(entries.size(), 3u);
  EXPECT_EQ(entries.front(),
            "Starting update process on host " + host_ + "...");
  EXPECT_EQ(entries[1], "Version of the installer: 2.0.1");
  EXPECT_EQ(entries.back(), "Update process completed!");
  // Installed order, only the two of this host's entry.
  EXPECT_THAT(listedEntities(), ElementsAre("integr-one", "integr-three"));
}

TEST_F(RunTest, UpdateFileOverHttp) {
  httplib::Server server;
  server.Get("/lists/update.yaml",
             [](const httplib::Request&, httplib::Response& response) {
               response.set_content("All: [{name: integr-two, version: ''}]\n",
                                    "application/yaml");
             });
  // Lets the system pick a free port. Binding before the thread starts means the port is known,
  // and a failed bind returns while there is no thread to join.
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  // listen_after_bind blocks until the server is stopped, so it needs a thread of its own; the
  // wait that follows keeps the run and stop from coming before the server is up.
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::yield();

  auto entries =
      run({"-updateFile",
           "http://127.0.0.1:" + std::to_string(port) + "/lists/update.yaml"});
  server.stop();
  // Joined before the checks, because destroying a thread that is still joinable ends the whole
  // program.
  serving.join();
  EXPECT_THAT(listedEntities(), ElementsAre("integr-two"));
  EXPECT_EQ(entries.back(), "Update process completed!");
}

TEST_F(RunTest, PasswordOfTheUpdateFileIsNeverShown) {
  // Nothing listens on port 1; the download fails and names the address.
  auto entries =
      run({"-updateFile", "http://ann:se'cret 99@127.0.0.1:1/update.yaml"});
  ASSERT_GE(entries.size(), 2u);
  // Requires at least one entry with the masked address. Without this, a run that logged nothing
  // about the download would pass as well.
  bool named = false;
  for (const std::string& entry : entries) {
    EXPECT_EQ(entry.find("se'cret 99"), std::string::npos) << entry;
    named = named || entry.find("ann:xxxxx@127.0.0.1:1") != std::string::npos;
  }
  EXPECT_TRUE(named);
  EXPECT_EQ(entries.back(), "Update process completed!");
}

TEST_F(RunTest, NamesOnTheCommandLineWinOverTheFile) {
  // The file would fail to open; it is never looked at.
  auto entries =
      run({"-u", "integr-two", "-updateFile", "/nonexistent/update.yaml"});
  EXPECT_THAT(listedEntities(), ElementsAre("integr-two"));
  for (const std::string& entry : entries) {
    EXPECT_THAT(entry, ::testing::Not(HasSubstr("opening a file")));
  }
}

TEST_F(RunTest, EmptyNamesFallBackToTheFile) {
  const std::string list = writeList("All:\n  - name: integr-three\n");
  // "-u=" leaves the option as empty as if it were not given, so the run goes on to the update
  // file.
  run({"-u=", "-updateFile", list});
  EXPECT_THAT(listedEntities(), ElementsAre("integr-three"));
}

TEST_F(RunTest, ExampleFileIsTheOnlyOutcome) {
  const std::string list = writeList("All:\n  - name: integr-three\n");
  // Sets every competing option as well. That "info" is the only request shows that none of them
  // took effect.
  auto entries = run({"-createExampleUpdateFile", "-updateInstaller", "-u",
                      "integr-one", "-updateFile", list});
  EXPECT_THAT(requestedUrls(), ElementsAre("info"));
  EXPECT_THAT(entries,
              ElementsAre("Starting update process on host " + host_ + "...",
                          "Version of the installer: 2.0.1",
                          "Update process completed!"));
  // The file lands in the current directory, which is the fixture's temporary one. It lists
  // everything installed, although -u names just one integration.
  EXPECT_EQ(test::readFile(dir_.path() / exampleUpdateFileName()),
            host_ +
                ":\n"
                "    - name: integr-one\n      version: v1.0.0\n"
                "    - name: integr-two\n      version: v1.0.0\n"
                "    - name: integr-three\n      version: v1.0.0\n");
}

TEST_F(RunTest, EndingsWithAMessage) {
  struct Case {
    const char* name;
    std::string installed;  // the "integrations" of "info"; empty: none
    std::vector<std::string> options;
    std::string listContent;  // written to the update list when not empty
    std::string message;
  };
  // The cases stop at different steps: two at the update list, one when the filter leaves nothing,
  // and one before any selection, because the installer sends no list.
  const Case cases[] = {
      {"no entry for this host",
       kThreeInstalled,
       {},
       "NOT-THIS-HOST: []\n",
       "\tno updates"},
      {"update list cannot be read",
       kThreeInstalled,
       {},
       "- a\n",
       "\tyaml: line 1, column 1: expected a mapping of host names, found a "
       "list"},
      {"requested names not installed",
       kThreeInstalled,
       {"-u", "integr-x"},
       "",
       "\tIntegrations with provided names not found, are they installed?"},
      {"installer reports no list",
       "",
       {"-u", "integr-one"},
       "",
       "\tIntegrations not installed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new script starts with no recorded requests, so the check of the addresses sees this case
    // alone.
    script_ = installer(c.installed);
    std::vector<std::string> options = c.options;
    if (!c.listContent.empty()) {
      options.push_back("-updateFile=" + writeList(c.listContent));
    }
    auto entries = run(options);
    // Matches the complete log, so a second message or a missing closing entry fails too.
    EXPECT_THAT(entries,
                ElementsAre("Starting update process on host " + host_ + "...",
                            "Version of the installer: 2.0.1", c.message,
                            "Update process completed!"));
    EXPECT_THAT(requestedUrls(), ElementsAre("info"));
  }
}

TEST_F(RunTest, UnreachableInstallerGivesThreeEntries) {
  // Fails every request, the first "info" included, so the run ends before the entry with the
  // installer's version; that is why three entries are expected and not four.
  script_->answer = [](const RecordedRequest&) -> Result<HttpReply> {
    return fail(
        "Get \"https://installer.test:7777/api/v1/info\": connection "
        "refused");
  };
  auto entries = run({"-u", "integr-one"});
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0], "Starting update process on host " + host_ + "...");
  EXPECT_THAT(entries[1], HasSubstr("connection refused"));
  EXPECT_EQ(entries[1].front(), '\t');
  EXPECT_EQ(entries[2], "Update process completed!");
  // The failed query must end the run at once, without pausing on the clock.
  EXPECT_TRUE(waiter_.waits.empty());
}

}  // namespace
}  // namespace vorlo

namespace vorlo {
namespace {

// Runs updaterMain in an empty directory with an environment whose installer
// client must never be made; gives the exit status, standard output and
// standard error.
struct EarlyExit {
  int status;
  std::string out;
  std::string err;
};
EarlyExit runWithoutInstaller(const fs::path& dir,
                              std::vector<std::string> args) {
  const fs::path previous = fs::current_path();
  // A log file with a relative name would land in this directory, where the test can find it.
  fs::current_path(dir);
  RunEnvironment environment;
  environment.makeClient = [](logger&, Clock&) -> std::unique_ptr<instClient> {
    // This line is what fails the test: runUpdate catches the exception thrown next and would
    // otherwise only log it.
    ADD_FAILURE() << "the installer was contacted";
    throw std::runtime_error("no installer in this test");
  };
  args.insert(args.begin(), "updater");
  std::ostringstream out, err;
  const int status = updaterMain(args, out, err, environment);
  fs::current_path(previous);
  return {status, out.str(), err.str()};
}

TEST(UpdaterMain, BannerHelpAndOptionErrorsEndBeforeAnyRun) {
  test::ScopedTempDir dir;
  // Options around -v are still parsed, and -logFileName names a file that would appear if a log
  // were opened.
  const EarlyExit banner = runWithoutInstaller(
      dir.path(), {"-logFileName=run.log", "-u", "a b", "-v", "-saveConfig"});
  EXPECT_EQ(banner.status, 0);
  // The banner ends its last line itself and enterProgram adds one more newline, hence the two at
  // the end.
  EXPECT_EQ(banner.out,
            "Vorlo microservice\n  Name: updater\n  Version: v0.0.4\n"
            "  Commit: 2022.08.30-10:25 (1e7f6a0)\n  OS: windows\n\n");
  EXPECT_EQ(banner.err, "");

  const EarlyExit help = runWithoutInstaller(dir.path(), {"-help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, "");
  EXPECT_EQ(help.err, usageText("updater"));

  // The whole command line is read before the banner is considered, so the unknown option wins
  // although -v comes first.
  const EarlyExit wrong = runWithoutInstaller(dir.path(), {"-v", "-x"});
  EXPECT_EQ(wrong.status, 2);
  EXPECT_EQ(wrong.out, "");
  EXPECT_EQ(wrong.err,
            "flag provided but not defined: -x\n" + usageText("updater"));

  // No run log was set up, so no log file exists.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
}  // namespace vorlo
