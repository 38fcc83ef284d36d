// Eight clients at once send mixed requests; the service answers every one
// correctly, its state stays intact and no process leaks; once more with 32
// slow connections open beside them. The number of requests is
// SERVICE_LOAD_REQUESTS (2400 unless set); requests per second are printed.
// And every action on several integrations at once, some of them ending on
// their own and started again meanwhile: no request fails and the record on
// disk is what the service reports.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "service_test_support.h"
#include "test_support.h"

namespace vorlo::test {
namespace {

namespace fs = std::filesystem;

// Splits the total among the clients and rounds each share up to a full dozen, so more requests
// than asked for may be sent: 2400 over 8 gives 300 each, while 100 gives 12 each and 96 becomes
// the total.
int requestsEach(int clients) {
  const char* set = std::getenv("SERVICE_LOAD_REQUESTS");
  // atoi gives 0 for text that is no number, so such a value falls back to 2400 just as zero, a
  // negative one or an unset variable does.
  const int total =
      set != nullptr && std::atoi(set) > 0 ? std::atoi(set) : 2400;
  // A multiple of 12 each, so that the last toggle of client 0 is a stop.
  return (total / clients + 11) / 12 * 12;
}

// Every ASSERT here stands before the client threads start or after they are joined. A failed one
// returns from this function at once, and returning with a joinable std::thread would end the
// whole test program.
void runLoad(int slowConnections) {
  // Declared before the service, so it is destroyed after it and the directories outlast the
  // process that uses them.
  ScopedTempDir temp;
  const fs::path store = temp.path() / "store";
  const fs::path root = temp.path() / "root";
  addBuild(store, "steady", "v1.0.0", {{"run.sh", tickingScript("steady")}});
  // Two builds are in the store but only v2.0.0 gets installed: "list" must then show two builds
  // while "info" shows one entry for this name.
  addBuild(store, "toggled", "v2.0.0", {{"run.sh", tickingScript("toggled")}});
  addBuild(store, "toggled", "v2.1.0", {{"run.sh", tickingScript("toggled")}});

  // The slow connections stay open for the whole run, past the usual
  // request deadline.
  auto service = std::make_unique<ServiceProcess>(
      root, store,
      std::vector<std::string>{"--max-connections-per-peer", "64",
                               "--request-deadline-ms", "600000"});
  ServiceClient setup(service->port());
  for (const auto& [name, version] :
       {std::pair{"steady", "v1.0.0"}, std::pair{"toggled", "v2.0.0"}}) {
    ASSERT_EQ(setup.act("download", name, version).status, 200);
    ASSERT_EQ(setup.act("install", name, version).status, 200);
  }
  ASSERT_EQ(setup.act("start", "steady").status, 200);

  // With 32 of these, the eight clients and the setup client, at one connection each, 41 come from
  // one peer, which the limit of 64 given above leaves room for.
  std::vector<std::unique_ptr<SlowConnection>> slow;
  for (int i = 0; i < slowConnections; ++i) {
    slow.push_back(std::make_unique<SlowConnection>(service->port()));
    ASSERT_TRUE(slow.back()->connected());
    EXPECT_TRUE(slow.back()->trickle());
  }
  constexpr int kClients = 8;
  const int kRequestsEach = requestsEach(kClients);
  std::atomic<int> wrong{0};
  std::atomic<int> answered{0};
  const auto began = std::chrono::steady_clock::now();
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    // c is captured by value because the loop goes on changing it; the rest is captured by
    // reference and stays alive until the joins below.
    clients.emplace_back([&, c] {
      ServiceClient client(service->port());
      for (int i = 0; i < kRequestsEach; ++i) {
        JsonReply reply;
        bool good = false;
        // The offset c makes the clients send different kinds at the same i: at i = 0 clients 0 to
        // 5 cover all six cases, and 6 and 7 repeat the first two.
        switch ((i + c) % 6) {
          case 0:
            reply = client.get("info");
            good = reply.status == 200 &&
                   reply.body["data"]["integrations"].size() == 2;
            break;
          case 1:
            reply = client.act("list", "toggled");
            good =
                reply.status == 200 && reply.body["data"]["builds"].size() == 2;
            break;
          // Several clients overwrite the same configuration, and the last save wins. Each writes
          // both keys, such as {"client":3,"i":17}, which is what the check after the run looks
          // for.
          case 2:
            reply = client.act("config/save", "steady", "",
                               R"({"client":)" + std::to_string(c) +
                                   R"(,"i":)" + std::to_string(i) + "}");
            good = reply.status == 200;
            break;
          // Nothing orders this after a save, so a configuration nobody has saved yet must also
          // come back as text that begins with a brace.
          case 3:
            reply = client.act("config/get", "steady", "v1.0.0");
            good =
                reply.status == 200 &&
                reply.body["data"]["config"].get<std::string>().front() == '{';
            break;
          case 4:
            // Only client 0 toggles, so its outcome is known.
            reply = client.act(c == 0 && i % 12 == 4 ? "start" : "config/get",
                               "toggled");
            good = reply.status == 200;
            break;
          // For client 0 this case comes at i % 12 of 5 and 11. At 11 it stops what it started at
          // 4; at 5, and for the other clients, a start of an unknown name must give 404.
          default:
            reply = c == 0 && i % 12 == 11 ? client.act("stop", "toggled")
                                           : client.act("start", "nobody");
            good = c == 0 && i % 12 == 11 ? reply.status == 200
                                          : reply.status == 404;
            break;
        }
        ++answered;
        // The expected 404 replies must carry httpCode in their body too.
        if (!good || !reply.body.contains("httpCode")) {
          // Only the first four wrong replies are printed, but all are counted for the check after
          // the run.
          if (++wrong < 5) {
            ADD_FAILURE() << "client " << c << " request " << i << ": "
                          << reply.status << " " << reply.text;
          }
        }
      }
    });
  }
  for (auto& client : clients) client.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began)
          .count();
  std::printf(
      "%d requests from %d clients, %d slow connections open, in %.2f s "
      "(%.0f requests/s)\n",
      answered.load(), kClients, slowConnections, seconds,
      answered.load() / seconds);
  slow.clear();
  // Read while the service still runs, since its process id is needed; the bound below is 64 MiB
  // in KiB.
  const long peak = peakMemoryKib(service->pid());
  std::printf("peak resident memory of the service: %ld KiB\n", peak);
  EXPECT_LT(peak, 64 * 1024);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(answered.load(), kClients * kRequestsEach);

  // State intact: both installed, the steady one still running in one
  // process group, the configuration one of those written.
  const JsonReply info = setup.get("info");
  ASSERT_EQ(info.status, 200);
  ASSERT_EQ(info.body["data"]["integrations"].size(), 2u);
  EXPECT_EQ(info.body["data"]["integrations"][0]["name"], "steady");
  EXPECT_EQ(info.body["data"]["integrations"][0]["status"], "running")
      << service->log();
  // Certain only because client 0 alone starts and stops this one and its last such request is a
  // stop.
  EXPECT_EQ(info.body["data"]["integrations"][1]["status"], "stopped");
  const auto config = nlohmann::json::parse(
      info.body["data"]["integrations"][0]["config"].get<std::string>());
  EXPECT_TRUE(config.contains("client") && config.contains("i"));
  EXPECT_TRUE(processesIn(root / "integrations/toggled").empty());
  EXPECT_FALSE(processesIn(root / "integrations/steady").empty());

  // Nothing is left running once the service has stopped.
  const int status = service->signalAndWait(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(processesIn(root).empty());
}

// "<name> <version>" of every integration `info` reports.
std::set<std::string> installedOf(const JsonReply& info) {
  std::set<std::string> installed;
  // A service with nothing installed leaves the list out of its reply.
  const auto data = info.body.find("data");
  if (data == info.body.end() || !data->contains("integrations")) {
    return installed;
  }
  for (const auto& integration : data->at("integrations")) {
    installed.insert(integration.value("name", "") + " " +
                     integration.value("version", ""));
  }
  return installed;
}

TEST(ServiceLoadTest, EveryActionOnSeveralIntegrationsAtOnceKeepsTheRecord) {
  ScopedTempDir temp;
  const fs::path store = temp.path() / "store";
  const fs::path root = temp.path() / "root";
  const std::vector<std::string> names = {"a", "b", "c", "d"};
  for (const std::string& name : names) {
    addBuild(store, name, "v1.0.0", {{"run.sh", tickingScript(name)}});
    // Ends at once, again and again: supervision starts it meanwhile.
    addBuild(store, name, "v2.0.0", {{"run.sh", "#!/bin/sh\nexit 1\n"}});
  }
  auto service = std::make_unique<ServiceProcess>(
      root, store,
      std::vector<std::string>{"--restart-delay-ms", "10", "--grace-ms", "200",
                               "--max-connections-per-peer", "64"});
  std::mutex failuresMutex;
  std::vector<std::string> failures;
  std::atomic<int> done{0};
  std::vector<std::thread> clients;
  for (unsigned c = 0; c < 8; ++c) {
    clients.emplace_back([&, c] {
      ServiceClient client(service->port());
      // Seeded with the client's number, so each client draws the same requests in every run; only
      // how they interleave differs. Adding or reordering a draw changes the whole sequence.
      std::mt19937 random(c);
      for (int i = 0; i < 120; ++i) {
        const std::string& name = names[random() % names.size()];
        const std::string version = random() % 2 != 0 ? "v1.0.0" : "v2.0.0";
        const std::vector<std::string> actions = {
            "download", "install",     "start", "stop",
            "remove",   "config/save", "list"};
        const std::string& action = actions[random() % actions.size()];
        const JsonReply reply =
            action == "config/save"
                ? client.act(action, name, "", R"({"i":1})")
                : client.act(action, name,
                             action == "download" || action == "install"
                                 ? version
                                 : "");
        // Counts only requests carried out. The 960 printed below is 8 clients times 120 rounds
        // and has to follow those numbers; the extra "info" requests are not in it.
        if (reply.status == 200) ++done;
        // 404 and 409 say what was not there or in the way; nothing fails.
        if (reply.status != 200 && reply.status != 404 && reply.status != 409) {
          // The threads share the list; it is read without the lock only after all of them are
          // joined.
          const std::lock_guard lock(failuresMutex);
          failures.push_back(action + " " + name + ": " + reply.text);
        }
        if (c == 0 && i % 10 == 0) (void)client.get("info");
      }
    });
  }
  for (std::thread& client : clients) client.join();
  std::printf("%d of 960 requests carried out\n", done.load());
  EXPECT_TRUE(failures.empty())
      << failures.size()
      << " failed, first: " << (failures.empty() ? "" : failures[0]);

  ServiceClient client(service->port());
  // Only names and versions are taken, because supervision may still be restarting v2.0.0 builds
  // and their status can change between this reply and the stop.
  const std::set<std::string> reported = installedOf(client.get("info"));
  // Stopped before state.json and the folders are read, so that nothing is being written
  // meanwhile. The new service further down also needs this: it is constructed before the old
  // object is released.
  EXPECT_EQ(service->signalAndWait(SIGTERM), 0);
  const auto state =
      nlohmann::json::parse(readFile(root / "state.json"), nullptr, false);
  std::set<std::string> recorded;
  for (const auto& [name, entry] : state["integrations"].items()) {
    recorded.insert(name + " " + entry.value("version", ""));
  }
  EXPECT_EQ(recorded, reported);
  // Each version folder counts by itself, so one left behind by a remove or a change of version
  // shows up as an extra entry, such as "a v1.0.0" beside "a v2.0.0".
  std::set<std::string> onDisk;
  for (const auto& folder : fs::directory_iterator(root / "integrations")) {
    for (const auto& version : fs::directory_iterator(folder.path())) {
      onDisk.insert(folder.path().filename().string() + " " +
                    version.path().filename().string());
    }
  }
  EXPECT_EQ(onDisk, reported);
  // Started again, the service serves what it reported.
  service = std::make_unique<ServiceProcess>(root, store);
  EXPECT_EQ(installedOf(ServiceClient(service->port()).get("info")), reported);
}

// The same load and checks without slow connections, so the printed rate can be compared with that
// of the next test.
TEST(ServiceLoadTest, ConcurrentClientsGetCorrectAnswers) { runLoad(0); }

TEST(ServiceLoadTest, ConcurrentClientsBesideSlowConnections) { runLoad(32); }

}  // namespace
}  // namespace vorlo::test
