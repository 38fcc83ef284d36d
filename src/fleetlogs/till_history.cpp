#include "fleetlogs/till_history.h"

#include <algorithm>
#include <iterator>
#include <tuple>
#include <utility>

namespace vorlo::fleetlogs {

bool byStartThenCompleted(const RunRecord& a, const RunRecord& b) {
  if (a.start == b.start) return a.completed() && !b.completed();
  const std::int64_t aSeconds = a.startSeconds();
  const std::int64_t bSeconds = b.startSeconds();
  if (aSeconds != bSeconds) return aSeconds < bSeconds;
  return a.start.unpacked().view() < b.start.unpacked().view();
}

bool sameStart(const RunRecord& a, const RunRecord& b) {
  // The same text names the same instant.
  return a.start == b.start;
}

RunRecord recordOf(const RunData& run) {
  const bool completed = run.completed && !run.interleaved;
  return {PackedStamp(run.start), completed, completed && run.failed};
}

TillHistory::TillHistory() : TillHistory(std::pmr::get_default_resource()) {}

TillHistory::TillHistory(std::pmr::memory_resource* bookkeeping)
    : integrationSources(bookkeeping) {
  std::map<std::string, Till> made;
  node = made.extract(made.emplace().first);
}

RunRecord TillHistory::lastAsEarlier() const {
  const bool completed = last.completed && !last.interleaved;
  return {till().last.start, completed, completed && last.failed};
}

// Takes the newest run of `other`.
void TillHistory::takeLast(TillHistory& other) {
  last = other.last;
  Till& mine = till();
  Till& theirs = other.till();
  mine.last = theirs.last;
  mine.reason = std::move(theirs.reason);
  mine.lines = std::move(theirs.lines);
  mine.lineGaps = std::move(theirs.lineGaps);
}

bool RunOrder::operator<(const RunOrder& other) const {
  if (startSeconds != other.startSeconds) {
    return startSeconds < other.startSeconds;
  }
  if (placed() != other.placed()) return !placed();
  // Runs of one file share their name's number: no texts compared.
  if (source != other.source) return source.view() < other.source.view();
  return index < other.index;
}

namespace {

// Takes what `other` knows from runs newer than the ones `state` knows of.
void absorbIntegration(IntegrationState& state, IntegrationSources& sources,
                       IntegrationState& other,
                       const IntegrationSources& otherSources) {
  if (otherSources.versionFrom.placed() &&
      (!sources.versionFrom.placed() ||
       sources.versionFrom < otherSources.versionFrom)) {
    sources.versionFrom = otherSources.versionFrom;
    state.version = other.version;
    state.uninstalled = other.uninstalled;
  }
  const RunOrder otherFrom = otherSources.stateFrom(other);
  if (const RunOrder from = sources.stateFrom(state);
      otherFrom.placed() && (!from.placed() || from < otherFrom)) {
    sources.setStateFrom(otherFrom);
    const PooledText version = state.version;
    const bool uninstalled = state.uninstalled;
    state = other;
    state.version = version;
    state.uninstalled = uninstalled;
  }
}

}  // namespace

RareRuns& TillHistory::rareRuns() {
  if (!rare) rare = std::make_unique<RareRuns>();
  return *rare;
}

std::span<const PooledText> TillHistory::lastAlsoIn() const {
  if (!rare) return {};
  return rare->lastAlsoIn;
}

bool TillHistory::noteAhead(const RunData& run) {
  RareRuns& runs = rareRuns();
  if (!runs.aheadStarts.emplace(run.start).second) {
    ++duplicates;
    return false;
  }
  if (till().clockAheadRuns++ == 0 ||
      run.startSeconds > runs.aheadLatestSeconds) {
    runs.aheadLatestSeconds = run.startSeconds;
    till().clockAheadLatest = run.start;
  }
  return true;
}

bool TillHistory::noteUnreadable(std::string key) {
  if (!rareRuns().unreadableKeys.emplace(std::move(key)).second) {
    ++duplicates;
    return false;
  }
  ++till().unreadableStampRuns;
  return true;
}

void TillHistory::compact() {
  EarlierRuns& held = till().earlier;
  const bool hasLast = order.placed();
  const RunRecord newest = hasLast ? lastAsEarlier() : RunRecord{};
  // Runs are mostly read once each and in the order they ran: then only the
  // oldest go.
  if (held.ascending() &&
      (!hasLast || held.empty() ||
       held.back().startSeconds() < newest.startSeconds())) {
    if (held.size() > kEarlierRunsKept) {
      held.dropOldest(held.size() - kEarlierRunsKept);
    }
    held.shrink_to_fit();
    return;
  }
  std::vector<RunRecord> earlier = held.runs();
  if (!std::ranges::is_sorted(earlier, byStartThenCompleted)) {
    std::ranges::sort(earlier, byStartThenCompleted);
  }
  const auto [first, end] = std::ranges::unique(earlier, sameStart);
  duplicates += static_cast<std::uint64_t>(end - first);
  earlier.erase(first, end);
  if (hasLast) {
    const auto copies = std::ranges::remove_if(
        earlier, [&](const RunRecord& run) { return sameStart(run, newest); });
    duplicates += static_cast<std::uint64_t>(copies.size());
    earlier.erase(copies.begin(), copies.end());
  }
  if (earlier.size() > kEarlierRunsKept) {
    earlier.erase(earlier.begin(), earlier.end() - static_cast<std::ptrdiff_t>(
                                                       kEarlierRunsKept));
  }
  held = EarlierRuns(earlier);
}

void TillHistory::compactWhenFull() {
  if (till().earlier.size() >= 2 * kEarlierRunsKept) compact();
}

bool TillHistory::isCopyOfLast(const RunData& run, const RunOrder& from) const {
  return order.placed() && from.startSeconds == order.startSeconds &&
         till().last.start == std::string_view(run.start) &&
         !(run.completed && !last.completed);
}

void TillHistory::addLastSource(PooledText source) {
  if (source != order.source &&
      std::ranges::find(lastAlsoIn(), source) == lastAlsoIn().end()) {
    rareRuns().lastAlsoIn.push_back(source);
  }
}

std::size_t TillHistory::integrationNamed(std::string_view name,
                                          TextPool& texts) {
  std::vector<IntegrationState>& integrations = till().integrations;
  const auto at = std::ranges::lower_bound(
      integrations, name, {},
      [](const IntegrationState& state) { return state.name.view(); });
  const auto index = static_cast<std::size_t>(at - integrations.begin());
  if (at == integrations.end() || at->name != name) {
    // Room for one more, not twice as many: a fleet holds a list per till.
    if (integrations.size() == integrations.capacity()) {
      integrations.reserve(integrations.size() + 1);
      integrationSources.reserve(integrationSources.size() + 1);
    }
    integrations
        .insert(integrations.begin() + static_cast<std::ptrdiff_t>(index),
                IntegrationState{})
        ->name = texts.intern(name);
    integrationSources.insert(
        integrationSources.begin() + static_cast<std::ptrdiff_t>(index),
        IntegrationSources{});
  }
  return index;
}

namespace {

// Sets `held` to `text`, held in the pool; most runs leave a text as the
// run before them did, and the pool is not asked.
void hold(PooledText& held, std::string_view text, TextPool& texts) {
  if (held != text) held = texts.intern(text);
}

}  // namespace

void TillHistory::addIntegrations(const RunData& run, const RunOrder& from,
                                  TextPool& texts) {
  std::vector<IntegrationState>& integrations = till().integrations;
  // A till's runs mostly name the same integrations: room for those of its
  // first run, without the slack of growing one at a time.
  if (integrations.empty()) {
    integrations.reserve(run.integrationCount);
    integrationSources.reserve(run.integrationCount);
  }
  for (std::size_t i = 0; i < run.integrationCount; ++i) {
    const RunIntegration& in = run.integrations[i];
    const std::size_t at = integrationNamed(in.name, texts);
    IntegrationState& state = till().integrations[at];
    IntegrationSources& sources = integrationSources[at];
    if (in.versionKnown &&
        (!sources.versionFrom.placed() || sources.versionFrom < from)) {
      sources.versionFrom = from;
      hold(state.version, in.version, texts);
      state.uninstalled = in.removed && !in.installed;
    }
    if (const RunOrder held = sources.stateFrom(state);
        !held.placed() || held < from) {
      sources.setStateFrom(from);
      state.outcome = in.outcome;
      hold(state.from, in.from, texts);
      hold(state.to, in.to, texts);
      hold(state.step, in.step, texts);
      hold(state.reason, in.reason, texts);
      hold(state.logsKept, in.logsKept, texts);
      state.seenIn = run.start;
    }
  }
}

bool TillHistory::addRun(const RunData& run, const RunOrder& from,
                         TextPool& texts) {
  addIntegrations(run, from, texts);
  if (isCopyOfLast(run, from)) {
    ++duplicates;
    addLastSource(from.source);
    return false;
  }
  Till& record = till();
  EarlierRuns& earlier = record.earlier;
  const bool replacesCopy = order.placed() &&
                            from.startSeconds == order.startSeconds &&
                            record.last.start == std::string_view(run.start);
  if (order.placed()) {
    if (!replacesCopy && from < order) {
      earlier.push_back(recordOf(run));
      compactWhenFull();
      return false;
    }
    if (replacesCopy) {
      ++duplicates;
    } else {
      earlier.push_back(lastAsEarlier());
      if (rare) rare->lastAlsoIn.clear();
    }
  }
  const PooledText previous = order.source;
  order = from;
  if (replacesCopy) addLastSource(previous);
  record.last.start = run.start;
  last.completed = run.completed;
  last.failed = run.failed;
  last.interleaved = run.interleaved;
  // Until the reading ends, the first failure of the last run.
  record.reason = run.firstFailure;
  hold(last.lastStep, run.lastStep, texts);
  record.lines = {};
  record.lineGaps.clear();
  compactWhenFull();
  return true;
}

void TillHistory::takeLastAlsoIn(RareRuns& theirs) {
  if (theirs.lastAlsoIn.empty()) {
    if (rare) rare->lastAlsoIn.clear();
  } else {
    rareRuns().lastAlsoIn = std::move(theirs.lastAlsoIn);
  }
}

void TillHistory::absorb(TillHistory& other, TextPool& texts) {
  Till& record = till();
  Till& theirs = other.till();
  for (std::size_t i = 0; i < theirs.integrations.size(); ++i) {
    const std::size_t at = integrationNamed(theirs.integrations[i].name, texts);
    absorbIntegration(record.integrations[at], integrationSources[at],
                      theirs.integrations[i], other.integrationSources[i]);
  }
  duplicates += other.duplicates;
  RareRuns none;
  RareRuns& theirRuns = other.rare ? *other.rare : none;
  if (other.rare) {
    RareRuns& runs = rareRuns();
    for (const auto& key : theirRuns.unreadableKeys) {
      if (runs.unreadableKeys.insert(key).second) {
        ++record.unreadableStampRuns;
      } else {
        ++duplicates;
      }
    }
    for (const auto& start : theirRuns.aheadStarts) {
      if (!runs.aheadStarts.insert(start).second) ++duplicates;
    }
  }
  record.clockAheadRuns =
      rare ? static_cast<std::uint32_t>(rare->aheadStarts.size()) : 0;
  if (theirs.clockAheadRuns > 0 &&
      (record.clockAheadLatest.empty() ||
       theirRuns.aheadLatestSeconds > rareRuns().aheadLatestSeconds)) {
    rareRuns().aheadLatestSeconds = theirRuns.aheadLatestSeconds;
    record.clockAheadLatest = theirs.clockAheadLatest;
  }
  if (!other.order.placed()) {
    // Nothing of the other placed in time.
  } else if (!order.placed()) {
    order = other.order;
    takeLast(other);
    takeLastAlsoIn(theirRuns);
  } else if (other.order.startSeconds == order.startSeconds &&
             theirs.last.start == record.last.start) {
    // The same last run in both: one of them counts.
    ++duplicates;
    std::vector<PooledText> sources;
    if (rare) sources = std::move(rare->lastAlsoIn);
    sources.push_back(order.source);
    sources.insert(sources.end(), theirRuns.lastAlsoIn.begin(),
                   theirRuns.lastAlsoIn.end());
    sources.push_back(other.order.source);
    if (other.last.completed && !last.completed) {
      order = other.order;
      takeLast(other);
    }
    if (rare) rare->lastAlsoIn.clear();
    for (const PooledText source : sources) addLastSource(source);
  } else if (order < other.order) {
    record.earlier.push_back(lastAsEarlier());
    order = other.order;
    takeLast(other);
    takeLastAlsoIn(theirRuns);
  } else {
    record.earlier.push_back(other.lastAsEarlier());
  }
  record.earlier.append(theirs.earlier);
  compactWhenFull();
}

}  // namespace vorlo::fleetlogs
