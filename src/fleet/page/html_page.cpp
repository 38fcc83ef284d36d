#include "fleet/page/html_page.h"

#include <zlib.h>

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "fleet/page/page_template.h"

namespace vorlo::fleet {
namespace {

using Json = nlohmann::json;

// Walks a JSON text one value at a time without reading it into objects:
// the report's list of tills is read a till at a time, so the page of a
// large fleet never holds the whole document as objects.
class JsonScan {
 public:
  explicit JsonScan(std::string_view text) : text_(text) {}

  // Takes `c` (after white space) when it comes next.
  bool take(char c) {
    skipSpace();
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }

  // The next string's raw text between its quotes (escapes left as they
  // are: the member names of the report are plain).
  std::optional<std::string_view> string() {
    skipSpace();
    const std::size_t start = at_;
    if (!skipString()) return std::nullopt;
    return text_.substr(start + 1, at_ - start - 2);
  }

  // The next value's text, whatever its kind.
  std::optional<std::string_view> value() {
    skipSpace();
    const std::size_t start = at_;
    if (at_ >= text_.size()) return std::nullopt;
    const char first = text_[at_];
    if (first == '"') {
      if (!skipString()) return std::nullopt;
    } else if (first == '{' || first == '[') {
      if (!skipNested()) return std::nullopt;
    } else {
      while (at_ < text_.size() && !isEnd(text_[at_])) ++at_;
      if (at_ == start) return std::nullopt;
    }
    return text_.substr(start, at_ - start);
  }

 private:
  static bool isEnd(char c) {
    return c == ',' || c == '}' || c == ']' || c == ' ' || c == '\n' ||
           c == '\r' || c == '\t';
  }

  void skipSpace() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\n' ||
                                  text_[at_] == '\r' || text_[at_] == '\t')) {
      ++at_;
    }
  }

  bool skipString() {
    if (at_ >= text_.size() || text_[at_] != '"') return false;
    for (++at_; at_ < text_.size(); ++at_) {
      if (text_[at_] == '\\') {
        ++at_;
      } else if (text_[at_] == '"') {
        ++at_;
        return true;
      }
    }
    return false;
  }

  bool skipNested() {
    std::size_t depth = 0;
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (c == '"') {
        if (!skipString()) return false;
        continue;
      }
      ++at_;
      if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return true;
      }
    }
    return false;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

std::string dump(const Json& json) {
  return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string textOf(const Json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>()
                                                     : std::string();
}

// The failures of the fleet by what failed: integration, step and reason.
// A failed till that names no failed integration (the installer could not be
// reached, say) counts under its own reason with no integration.
class FailureGroups {
 public:
  void add(const Json& till) {
    bool named = false;
    const auto integrations = till.find("integrations");
    if (integrations != till.end() && integrations->is_array()) {
      for (const Json& integration : *integrations) {
        if (!integration.is_object()) continue;
        const std::string outcome = textOf(integration, "outcome");
        if (outcome != "failed" && outcome != "correction failed") continue;
        named = true;
        ++tills_[{textOf(integration, "name"), textOf(integration, "step"),
                  textOf(integration, "reason")}];
      }
    }
    if (!named && textOf(till, "status") == "failed") {
      ++tills_[{"", "", textOf(till, "reason")}];
    }
  }

  // Most tills first.
  Json json() const {
    std::vector<std::pair<const Key*, std::size_t>> order;
    order.reserve(tills_.size());
    for (const auto& [key, tills] : tills_) order.emplace_back(&key, tills);
    std::ranges::stable_sort(order, [](const auto& a, const auto& b) {
      return a.second > b.second;
    });
    Json groups = Json::array();
    for (const auto& [key, tills] : order) {
      groups.push_back({{"integration", std::get<0>(*key)},
                        {"step", std::get<1>(*key)},
                        {"reason", std::get<2>(*key)},
                        {"tills", tills}});
    }
    return groups;
  }

 private:
  using Key = std::tuple<std::string, std::string, std::string>;
  std::map<Key, std::size_t> tills_;
};

// `json` without its members that say nothing (an empty text, false), at
// every depth: the page reads a missing member as empty, and the list of
// 100,000 tills is read before the table shows.
void dropEmpty(Json& json) {
  if (json.is_array()) {
    for (Json& item : json) dropEmpty(item);
    return;
  }
  if (!json.is_object()) return;
  for (auto member = json.begin(); member != json.end();) {
    const bool empty = (member->is_string() &&
                        member->get_ref<const std::string&>().empty()) ||
                       (member->is_boolean() && !member->get<bool>());
    if (empty) {
      member = json.erase(member);
    } else {
      dropEmpty(*member);
      ++member;
    }
  }
}

// Blocks of items, each a JSON array deflated in base64 as soon as it is
// full, so that the page of a large fleet holds one block as text at a time.
class PackedBlocks {
 public:
  explicit PackedBlocks(std::size_t size) : size_(size) {}

  void add(const std::string& item) {
    if (count_ % size_ == 0) {
      finish();
      open_ = "[";
    } else {
      open_ += ',';
    }
    open_ += item;
    ++count_;
  }

  // The packed blocks, the last one closed.
  std::vector<std::string>& done() {
    finish();
    return packed_;
  }

 private:
  void finish() {
    if (open_.empty()) return;
    open_ += ']';
    packed_.push_back(deflateBase64(open_));
    open_.clear();
  }

  std::size_t size_;
  std::size_t count_ = 0;
  std::string open_;
  std::vector<std::string> packed_;
};

// The report split for the page: the first view's data as JSON, the list of
// tills without their lines, and the lines and earlier runs of each block of
// tills.
struct PageData {
  std::string head;
  PackedBlocks tills{kListBlockTills};
  PackedBlocks details{kDetailBlockTills};
  // Stale tills whose every run starts after the reference time: their
  // clock runs ahead, so none of their runs is the last.
  std::size_t staleClockAhead = 0;
};

bool staleWithClockAhead(const Json& till) {
  const auto ahead = till.find("clockAheadRuns");
  return textOf(till, "status") == "stale" && textOf(till, "lastRun").empty() &&
         ahead != till.end() && ahead->is_number() && ahead->get<double>() > 0;
}

// The members of a till that only its detail shows.
constexpr const char* kDetailMembers[] = {"lines", "earlierRuns"};

bool addTills(JsonScan& scan, PageData& data, FailureGroups& failures,
              std::size_t& count) {
  if (!scan.take('[')) return false;
  while (!scan.take(']')) {
    if (count > 0 && !scan.take(',')) return false;
    const auto text = scan.value();
    if (!text) return false;
    Json till = Json::parse(*text, nullptr, false);
    if (!till.is_object()) return false;
    failures.add(till);
    if (staleWithClockAhead(till)) ++data.staleClockAhead;
    Json detail = Json::object();
    for (const char* member : kDetailMembers) {
      const auto found = till.find(member);
      if (found == till.end()) continue;
      detail[member] = std::move(*found);
      till.erase(member);
    }
    dropEmpty(till);
    data.tills.add(dump(till));
    data.details.add(dump(detail));
    ++count;
  }
  return true;
}

// Nothing when `json` is not an object with a list of tills.
std::optional<PageData> splitReport(std::string_view json) {
  PageData data;
  FailureGroups failures;
  std::size_t tills = 0;
  bool sawTills = false;
  JsonScan scan(json);
  if (!scan.take('{')) return std::nullopt;
  data.head = "{";
  bool first = true;
  while (!scan.take('}')) {
    if (!first && !scan.take(',')) return std::nullopt;
    first = false;
    const auto key = scan.string();
    if (!key || !scan.take(':')) return std::nullopt;
    if (*key == "tills") {
      if (sawTills || !addTills(scan, data, failures, tills)) {
        return std::nullopt;
      }
      sawTills = true;
      continue;
    }
    const auto value = scan.value();
    if (!value) return std::nullopt;
    data.head += '"';
    data.head += *key;
    data.head += "\":";
    data.head += *value;
    data.head += ',';
  }
  if (!sawTills) return std::nullopt;
  data.head += "\"failureGroups\":" + dump(failures.json());
  data.head += ",\"staleClockAhead\":" + std::to_string(data.staleClockAhead);
  data.head += ",\"tillCount\":" + std::to_string(tills);
  data.head += ",\"listBlockTills\":" + std::to_string(kListBlockTills);
  data.head += ",\"detailBlockTills\":" + std::to_string(kDetailBlockTills);
  data.head += '}';
  return data;
}

void appendBase64(std::string& out, const unsigned char* bytes,
                  std::size_t size) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out.reserve(out.size() + (size + 2) / 3 * 4);
  std::size_t at = 0;
  for (; at + 3 <= size; at += 3) {
    const unsigned group = (unsigned{bytes[at]} << 16) |
                           (unsigned{bytes[at + 1]} << 8) | bytes[at + 2];
    for (const int shift : {18, 12, 6, 0}) {
      out += kAlphabet[(group >> shift) & 63];
    }
  }
  if (at < size) {
    const bool two = at + 1 < size;
    const unsigned group =
        (unsigned{bytes[at]} << 16) | (two ? unsigned{bytes[at + 1]} << 8 : 0);
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    out += two ? kAlphabet[(group >> 6) & 63] : '=';
    out += '=';
  }
}

// One data element of the page. Its text is base64 or script-safe JSON, so
// it cannot end the element.
void appendDataElement(std::string& page, std::string_view type,
                       std::string_view id, std::string_view text) {
  page += "<script type=\"";
  page += type;
  page += "\" id=\"";
  page += id;
  page += "\">";
  page += text;
  page += "</script>\n";
}

}  // namespace

std::string scriptSafeJson(std::string_view json) {
  std::string safe;
  safe.reserve(json.size() + json.size() / 16);
  for (const char c : json) {
    switch (c) {
      case '<':
        safe += "\\u003c";
        break;
      case '>':
        safe += "\\u003e";
        break;
      case '&':
        safe += "\\u0026";
        break;
      default:
        safe += c;
    }
  }
  return safe;
}

std::string deflateBase64(std::string_view data) {
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::vector<unsigned char> packed(size);
  const int done = compress2(packed.data(), &size,
                             reinterpret_cast<const Bytef*>(data.data()),
                             static_cast<uLong>(data.size()), 6);
  // compress2 fails only without memory or room, and compressBound gives
  // room for any input.
  if (done != Z_OK) return {};
  std::string out;
  appendBase64(out, packed.data(), size);
  return out;
}

std::string htmlPage(std::string_view reportJson) {
  std::optional<PageData> data = splitReport(reportJson);
  std::string head;
  std::string packed;
  if (!data) {
    appendDataElement(head, "application/json", "report-head",
                      R"({"error":"it is not a report document"})");
  } else {
    appendDataElement(head, "application/json", "report-head",
                      scriptSafeJson(data->head));
    for (const auto& [name, blocks] :
         {std::pair{"report-tills-", &data->tills.done()},
          std::pair{"report-details-", &data->details.done()}}) {
      for (std::size_t block = 0; block < blocks->size(); ++block) {
        appendDataElement(packed, "application/octet-stream",
                          name + std::to_string(block), (*blocks)[block]);
      }
    }
  }
  std::string page;
  page.reserve(pageBefore().size() + head.size() + pageMiddle().size() +
               packed.size() + pageAfter().size());
  page += pageBefore();
  page += head;
  page += pageMiddle();
  page += packed;
  page += pageAfter();
  return page;
}

}  // namespace vorlo::fleet
