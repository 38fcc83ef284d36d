#include "applist/yaml_reader.h"

#include <yaml.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "applist/texts.h"
#include "common/format.h"

namespace vorlo {
namespace {

// Deeper nesting than this is refused rather than walked, so that a crafted
// document cannot exhaust the stack.
constexpr int kMaxDepth = 256;

// The size of the reads from the file.
constexpr std::size_t kChunkSize = std::size_t{64} * 1024;

// A position in the document, counted from 1.
struct Mark {
  std::size_t line = 0;
  std::size_t column = 0;
};

Mark markOf(const yaml_mark_t& mark) {
  return {mark.line + 1, mark.column + 1};
}

Error yamlError(Mark at, std::string_view problem) {
  return errorf("yaml: line %s, column %s: %s",
                {std::to_string(at.line), std::to_string(at.column), problem});
}

// A node kept whole: an anchored node, or the entry of this host or of
// "All". Aliases share the node they name, so nothing is ever copied.
struct Node;
using NodePtr = std::shared_ptr<const Node>;
struct Node {
  enum class Kind { scalar, sequence, mapping };
  Kind kind = Kind::scalar;
  Mark mark;
  std::string text;  // a scalar's text; empty for null
  bool null = false;
  // A sequence's items; a mapping's keys and values, alternating.
  std::vector<NodePtr> children;
  // The node read as a list and as an item, worked out once however many
  // aliases lead to it.
  mutable std::optional<Status> asList;
  mutable std::optional<Result<appData>> asItem;
};

// What the reader expects at a place of the document.
enum class Want { list, item, text, anything };

const char* kindName(Node::Kind kind) {
  switch (kind) {
    case Node::Kind::scalar:
      return "a text";
    case Node::Kind::sequence:
      return "a list";
    case Node::Kind::mapping:
      return "a mapping";
  }
  return "a text";
}

Error mismatch(Want want, Node::Kind found, Mark at) {
  std::string_view expected = "a text";
  switch (want) {
    case Want::list:
      expected = "a list of integrations";
      break;
    case Want::item:
      expected = "an integration (a mapping with name and version)";
      break;
    case Want::text:
    case Want::anything:
      break;
  }
  return yamlError(
      at, fillForm("expected %s, found %s", {expected, kindName(found)}));
}

Error keyNotText(Node::Kind found, Mark at) {
  return yamlError(at, fillForm("expected a text as mapping key, found %s",
                                {kindName(found)}));
}

// The keys met so far in one mapping, with where each was first met. Small
// mappings (the items) are checked against a short list; a mapping that
// grows past it (the hosts of a fleet) gets an open-addressing table over the
// same entries, so the check stays linear overall and costs no allocation per
// key. Entries are kept small: a fleet's mapping holds a key per host.
class KeySet {
 public:
  void clear() {
    entries_.clear();
    texts_.clear();
    slots_.clear();
  }

  // A key about to be added, once the set has grown into its table: where
  // it goes is fetched into the cache while its value is read, and its hash
  // is what add() is then given. 0 while the set is small.
  std::uint32_t prepare(std::string_view key) const {
    if (slots_.empty()) return 0;
    const std::uint32_t hash = hashOf(key);
    __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]);
    return hash;
  }

  // Adds `key` met at `at`, whose prepare() gave `hash`; fails when the
  // mapping already holds it.
  Status add(std::string_view key, std::uint32_t hash, Mark at) {
    if (texts_.size() + key.size() > kMostTextBytes) {
      return fail(yamlError(at, "too many mapping keys"));
    }
    if (slots_.empty()) {
      for (const Entry& entry : entries_) {
        if (textOf(entry) == key) return duplicate(key, entry, at);
      }
      append(key, 0, at);
      if (entries_.size() > kSmall) {
        for (Entry& entry : entries_) entry.hash = hashOf(textOf(entry));
        rehash(kFirstTableSize);
      }
      return {};
    }
    const std::size_t mask = slots_.size() - 1;
    std::size_t slot = hash & mask;
    for (; slots_[slot].entry != 0; slot = (slot + 1) & mask) {
      if (slots_[slot].hash != hash) continue;
      const Entry& entry = entries_[slots_[slot].entry - 1];
      if (textOf(entry) == key) return duplicate(key, entry, at);
    }
    append(key, hash, at);
    slots_[slot] = {hash, static_cast<std::uint32_t>(entries_.size())};
    if (entries_.size() * 2 > slots_.size()) rehash(slots_.size() * kGrowth);
    return {};
  }

 private:
  static constexpr std::size_t kSmall = 8;
  static constexpr std::size_t kFirstTableSize = 64;
  // A mapping that needs the table may be a fleet's of 100,000 hosts: the
  // table and the entries grow in large steps, so that few keys are moved
  // and little memory is touched twice. Room reserved but not yet used
  // costs no memory of the machine.
  static constexpr std::size_t kGrowth = 4;
  static constexpr std::size_t kEntriesGrowth = 8;
  // Offsets into the keys' texts are 32 bits.
  static constexpr std::size_t kMostTextBytes =
      std::numeric_limits<std::uint32_t>::max();

  static std::uint32_t hashOf(std::string_view key) {
    const std::size_t hash = std::hash<std::string_view>{}(key);
    return static_cast<std::uint32_t>(hash ^ (hash >> 32U));
  }

  // A slot of the table: the entry's number + 1 (0 for a free slot) and its
  // hash, so that most mismatches never touch the entry.
  struct Slot {
    std::uint32_t hash = 0;
    std::uint32_t entry = 0;
  };

  // A key: its hash (once the table is in use), where its text lies in
  // texts_, and where it was met (positions past 2^32 are kept as 2^32 - 1:
  // they only name the place in a message).
  struct Entry {
    std::uint32_t hash = 0;
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
    std::uint32_t line = 0;
    std::uint32_t column = 0;
  };

  static std::uint32_t narrow(std::size_t value) {
    return static_cast<std::uint32_t>(std::min<std::size_t>(
        value, std::numeric_limits<std::uint32_t>::max()));
  }

  std::string_view textOf(const Entry& entry) const {
    return std::string_view(texts_).substr(entry.offset, entry.length);
  }

  void append(std::string_view key, std::uint32_t hash, Mark at) {
    if (!slots_.empty()) {
      if (entries_.size() == entries_.capacity()) {
        entries_.reserve(entries_.capacity() * kEntriesGrowth);
      }
      if (texts_.size() + key.size() > texts_.capacity()) {
        texts_.reserve((texts_.size() + key.size()) * kEntriesGrowth);
      }
    }
    entries_.push_back({hash, static_cast<std::uint32_t>(texts_.size()),
                        static_cast<std::uint32_t>(key.size()), narrow(at.line),
                        narrow(at.column)});
    texts_ += key;
  }

  // Spreads the entries over a table of `size` slots (a power of two).
  void rehash(std::size_t size) {
    slots_.assign(size, Slot{});
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      const std::uint32_t hash = entries_[i].hash;
      std::size_t slot = hash & (size - 1);
      while (slots_[slot].entry != 0) slot = (slot + 1) & (size - 1);
      slots_[slot] = {hash, static_cast<std::uint32_t>(i + 1)};
    }
  }

  static Status duplicate(std::string_view key, const Entry& first, Mark at) {
    return std::unexpected(yamlError(
        at, fillForm("mapping key \"%s\" already defined at line %s, column %s",
                     {key, std::to_string(first.line),
                      std::to_string(first.column)})));
  }

  std::vector<Entry> entries_;
  // The keys' texts, end to end.
  std::string texts_;
  // Empty while the set is small.
  std::vector<Slot> slots_;
};

// The length of the longest prefix of `bytes` made of whole UTF-8 characters
// that libyaml's reader accepts: tab, line feed, carriage return, printable
// ASCII, U+0085, U+00A0-U+D7FF, U+E000-U+FFFD and U+10000-U+10FFFF, each in
// its shortest form. Stopping early is always safe; accepting a byte libyaml
// refuses is not.
std::size_t acceptedUtf8Prefix(std::string_view bytes) {
  // The ASCII characters accepted, looked up rather than compared: nearly
  // every byte of a list is one.
  static constexpr auto kAsciiAccepted = [] {
    std::array<bool, 256> accepted{};
    for (std::size_t c = 0x20; c < 0x7F; ++c) accepted[c] = true;
    accepted['\t'] = accepted['\n'] = accepted['\r'] = true;
    return accepted;
  }();
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Eight printable ASCII characters at a time: no byte below 0x20 or
    // above 0x7E.
    while (bytes.size() - i >= 8) {
      std::uint64_t word = 0;
      std::memcpy(&word, bytes.data() + i, 8);
      constexpr std::uint64_t kOnes = 0x0101010101010101U;
      constexpr std::uint64_t kHighs = 0x8080808080808080U;
      const std::uint64_t belowSpace = (word - kOnes * 0x20U) & ~word;
      const std::uint64_t aboveTilde = (word + kOnes * (0x80U - 0x7FU)) | word;
      if (((belowSpace | aboveTilde) & kHighs) != 0) break;
      i += 8;
    }
    if (i == bytes.size()) break;
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      if (!kAsciiAccepted[lead]) return i;
      ++i;
      continue;
    }
    std::size_t width = 0;
    char32_t value = 0;
    char32_t smallest = 0;
    if ((lead & 0xE0U) == 0xC0U) {
      width = 2;
      value = lead & 0x1FU;
      smallest = 0x80;
    } else if ((lead & 0xF0U) == 0xE0U) {
      width = 3;
      value = lead & 0x0FU;
      smallest = 0x800;
    } else if ((lead & 0xF8U) == 0xF0U) {
      width = 4;
      value = lead & 0x07U;
      smallest = 0x10000;
    } else {
      return i;
    }
    if (bytes.size() - i < width) return i;
    for (std::size_t k = 1; k < width; ++k) {
      const auto next = static_cast<unsigned char>(bytes[i + k]);
      if ((next & 0xC0U) != 0x80U) return i;
      value = (value << 6U) | (next & 0x3FU);
    }
    const bool allowed = value == 0x85 || (value >= 0xA0 && value <= 0xD7FF) ||
                         (value >= 0xE000 && value <= 0xFFFD) ||
                         (value >= 0x10000 && value <= 0x10FFFF);
    if (value < smallest || !allowed) return i;
    i += width;
  }
  return i;
}

// The event parser of libyaml over a uniFile, one event at a time.
class EventStream {
 public:
  explicit EventStream(uniFile& file) : file_(file) {
    initialized_ = yaml_parser_initialize(&parser_) != 0;
    if (initialized_) yaml_parser_set_input(&parser_, &EventStream::read, this);
  }
  ~EventStream() {
    if (haveEvent_) yaml_event_delete(&event_);
    if (initialized_) yaml_parser_delete(&parser_);
  }
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  // Moves to the next event; fails with the parser's or the file's error.
  Status next() {
    if (!initialized_) return fail("yaml: out of memory");
    if (haveEvent_) {
      yaml_event_delete(&event_);
      haveEvent_ = false;
    }
    if (!yaml_parser_parse(&parser_, &event_)) {
      return std::unexpected(parseError());
    }
    haveEvent_ = true;
    return {};
  }

  // Moves past an event that carries nothing the reader needs and that the
  // parser gives only at this place (stream and document boundaries).
  Status pass(yaml_event_type_t expected) {
    if (auto s = next(); !s) return s;
    if (type() != expected) return fail(yamlError(mark(), "unexpected event"));
    return {};
  }

  yaml_event_type_t type() const { return event_.type; }
  Mark mark() const { return markOf(event_.start_mark); }

  // The anchor of the current node event, or null.
  const char* anchor() const {
    const yaml_char_t* name = nullptr;
    switch (event_.type) {
      case YAML_SCALAR_EVENT:
        name = event_.data.scalar.anchor;
        break;
      case YAML_SEQUENCE_START_EVENT:
        name = event_.data.sequence_start.anchor;
        break;
      case YAML_MAPPING_START_EVENT:
        name = event_.data.mapping_start.anchor;
        break;
      case YAML_ALIAS_EVENT:
        name = event_.data.alias.anchor;
        break;
      default:
        break;
    }
    return reinterpret_cast<const char*>(name);
  }

  // A scalar that stands for null: plain ~, null, Null, NULL or nothing, or
  // one tagged as null.
  bool scalarIsNull() const {
    const auto& scalar = event_.data.scalar;
    if (scalar.tag != nullptr) {
      return std::strcmp(reinterpret_cast<const char*>(scalar.tag),
                         "tag:yaml.org,2002:null") == 0;
    }
    if (scalar.style != YAML_PLAIN_SCALAR_STYLE) return false;
    const std::string_view value = scalarValue();
    return value.empty() || value == "~" || value == "null" ||
           value == "Null" || value == "NULL";
  }

  std::string_view scalarValue() const {
    return {reinterpret_cast<const char*>(event_.data.scalar.value),
            event_.data.scalar.length};
  }

 private:
  // libyaml decodes and judges every byte it is handed, however far past the
  // document's end it lies. So that what is judged depends on the text alone,
  // never on how the file splits it into reads, libyaml is handed in large
  // pieces only bytes it is known to accept (acceptedUtf8Prefix), and any
  // other byte one per call, only when its parser asks for more: bytes after
  // the first document are then never judged. A list in UTF-16 (a byte order
  // mark of UTF-16 at its start) is handed over one byte per call throughout.
  static int read(void* data, unsigned char* buffer, std::size_t size,
                  std::size_t* sizeRead) {
    auto* self = static_cast<EventStream*>(data);
    *sizeRead = 0;
    if (size == 0) return 1;
    if (self->next_ >= self->checked_ && !self->refill()) return 0;
    std::size_t n = 0;
    if (self->next_ < self->checked_) {
      n = std::min(size, self->checked_ - self->next_);
    } else if (self->next_ < self->filled_) {
      n = 1;
    }
    std::memcpy(buffer, self->chunk_.data() + self->next_, n);
    self->next_ += n;
    *sizeRead = n;
    return 1;
  }

  // Makes bytes available past next_ and checks as many as it can. A
  // remainder too short to hold a whole character may be one cut off by the
  // read: it moves to the front and the file is read on. A failed read is
  // reported once the bytes before it have been handed over.
  bool refill() {
    constexpr std::size_t kLongestCharacter = 4;
    if (filled_ - next_ < kLongestCharacter) {
      const std::size_t kept = filled_ - next_;
      std::memmove(chunk_.data(), chunk_.data() + next_, kept);
      next_ = 0;
      filled_ = kept;
      while (filled_ < kLongestCharacter && !atEnd_ && !readError_) readMore();
      if (!encodingKnown_) {
        // libyaml tells the encoding from the first bytes.
        encodingKnown_ = true;
        const std::string_view start(chunk_.data(),
                                     std::min(filled_, std::size_t{2}));
        oneByteAtATime_ = start == "\xFF\xFE" || start == "\xFE\xFF";
      }
    }
    if (next_ == filled_ && readError_) return false;
    checked_ = next_;
    if (!oneByteAtATime_) {
      checked_ += acceptedUtf8Prefix(
          std::string_view(chunk_.data() + next_, filled_ - next_));
    }
    return true;
  }

  // Appends one read of the file to the buffer.
  void readMore() {
    auto n = file_.Read(std::span<char>(chunk_).subspan(filled_));
    if (!n) {
      if (n.error().sameAs(endOfFile())) {
        atEnd_ = true;
      } else {
        readError_ = n.error();
      }
      return;
    }
    if (*n == 0) atEnd_ = true;
    filled_ += *n;
  }

  Error parseError() const {
    if (readError_) return *readError_;
    const char* problem =
        parser_.problem != nullptr ? parser_.problem : "invalid document";
    switch (parser_.error) {
      case YAML_MEMORY_ERROR:
        return Error("yaml: out of memory");
      case YAML_READER_ERROR:
        return errorf("yaml: byte %s: %s",
                      {std::to_string(parser_.problem_offset), problem});
      default:
        return yamlError(markOf(parser_.problem_mark), problem);
    }
  }

  uniFile& file_;
  yaml_parser_t parser_{};
  yaml_event_t event_{};
  bool initialized_ = false;
  bool haveEvent_ = false;
  bool atEnd_ = false;
  bool encodingKnown_ = false;
  bool oneByteAtATime_ = false;
  std::optional<Error> readError_;
  // Bytes read from the file: [next_, checked_) may go to libyaml in one
  // piece, [checked_, filled_) only one byte per call.
  std::vector<char> chunk_ = std::vector<char>(kChunkSize);
  std::size_t next_ = 0;
  std::size_t checked_ = 0;
  std::size_t filled_ = 0;
};

// Reads the first document of an update list, keeping the lists of one host
// and of "All" and checking everything else as it passes.
class ListReader {
 public:
  ListReader(uniFile& file, std::optional<std::string_view> host)
      : events_(file), host_(host) {}

  Result<HostLists> read() {
    if (auto s = events_.pass(YAML_STREAM_START_EVENT); !s) {
      return std::unexpected(s.error());
    }
    if (auto s = events_.next(); !s) return std::unexpected(s.error());
    if (events_.type() == YAML_STREAM_END_EVENT) return fail(endOfFile());
    if (events_.type() != YAML_DOCUMENT_START_EVENT) {
      return fail(yamlError(events_.mark(), "unexpected event"));
    }
    if (auto s = events_.next(); !s) return std::unexpected(s.error());

    HostLists lists;
    if (auto s = readRoot(lists); !s) return std::unexpected(s.error());
    // Whatever follows in the first document is checked; the documents after
    // it are neither read nor judged.
    if (auto s = events_.pass(YAML_DOCUMENT_END_EVENT); !s) {
      return std::unexpected(s.error());
    }
    return lists;
  }

 private:
  // How a mapping's keys are read: as texts only (host names, the keys of an
  // item), as anything, checked and dropped, or kept as nodes.
  enum class Keys { text, any, kept };

  // A key read by readKey. `node` is set when the key was kept whole.
  struct Key {
    Mark at;
    Node::Kind kind = Node::Kind::scalar;
    std::string text;
    NodePtr node;
  };

  // The top level: a mapping of host names, or null for no hosts.
  Status readRoot(HostLists& lists) {
    const Mark at = events_.mark();
    switch (events_.type()) {
      case YAML_ALIAS_EVENT:
        return std::unexpected(alias().error());
      case YAML_SCALAR_EVENT:
        if (events_.scalarIsNull()) return {};
        return fail(
            yamlError(at, "expected a mapping of host names, found a text"));
      case YAML_SEQUENCE_START_EVENT:
        return fail(
            yamlError(at, "expected a mapping of host names, found a list"));
      default:
        break;
    }
    // The top level cannot be named by an alias inside itself.
    if (const char* name = events_.anchor()) ++open_[name];
    return eachEntry(0, Keys::text, [&](const Key& key) -> Status {
      const bool forHost = host_ && key.text == *host_;
      const bool forAll = key.text == "All";
      if (!forHost && !forAll) return walk(Want::list, 1);
      auto node = build(1);
      if (!node) return std::unexpected(node.error());
      if (auto s = listOf(**node); !s) return s;
      requiredApps apps = appsOf(**node);
      if (forHost) lists.host = apps;
      if (forAll) lists.all = std::move(apps);
      return {};
    });
  }

  // Walks the mapping that starts at the current event at `depth`: reads each
  // key as `keys` says, refuses a text key met before in this mapping, moves
  // to the value and hands the key to `onValue`, which reads the value.
  //
  // A key is checked against the earlier ones after its value is read (in a
  // fleet's mapping of many hosts, the check then finds its place in the
  // cache), but a repeated key is reported before anything its value got
  // wrong, as if it had been checked first.
  template <typename OnValue>
  Status eachEntry(int depth, Keys keys, OnValue onValue) {
    KeySet& seen = keySets_[static_cast<std::size_t>(depth)];
    Key& key = keys_[static_cast<std::size_t>(depth)];
    seen.clear();
    for (;;) {
      if (auto s = events_.next(); !s) return s;
      if (events_.type() == YAML_MAPPING_END_EVENT) return {};
      if (auto s = readKey(depth + 1, keys, key); !s) return s;
      const bool text = key.kind == Node::Kind::scalar;
      const std::uint32_t hash = text ? seen.prepare(key.text) : 0;
      Status value = events_.next();
      if (value) value = onValue(std::as_const(key));
      if (text) {
        if (auto s = seen.add(key.text, hash, key.at); !s) return s;
      }
      if (!value) return value;
    }
  }

  // Reads the key at the current event into `key`. A key that is not a
  // text fails when only texts are wanted, before its content is read.
  Status readKey(int depth, Keys keys, Key& key) {
    key.at = events_.mark();
    key.kind = Node::Kind::scalar;
    key.text.clear();
    key.node.reset();
    const yaml_event_type_t type = events_.type();
    if (type == YAML_ALIAS_EVENT || events_.anchor() != nullptr ||
        keys == Keys::kept) {
      auto node = type == YAML_ALIAS_EVENT ? alias() : build(depth);
      if (!node) return std::unexpected(node.error());
      if ((*node)->kind != Node::Kind::scalar && keys == Keys::text) {
        return fail(keyNotText((*node)->kind, key.at));
      }
      key.kind = (*node)->kind;
      key.text = (*node)->text;
      key.node = std::move(*node);
      return {};
    }
    if (type == YAML_SCALAR_EVENT) {
      if (!events_.scalarIsNull()) key.text.assign(events_.scalarValue());
      return {};
    }
    key.kind = type == YAML_SEQUENCE_START_EVENT ? Node::Kind::sequence
                                                 : Node::Kind::mapping;
    if (keys == Keys::text) return fail(keyNotText(key.kind, key.at));
    return walk(Want::anything, depth);
  }

  // Walks the node that starts at the current event, checking it as `want`
  // and keeping nothing of it unless it is anchored.
  Status walk(Want want, int depth) {
    const Mark at = events_.mark();
    if (depth > kMaxDepth) return fail(yamlError(at, "too deeply nested"));
    const yaml_event_type_t type = events_.type();
    if (type == YAML_ALIAS_EVENT || events_.anchor() != nullptr) {
      auto node = type == YAML_ALIAS_EVENT ? alias() : build(depth);
      if (!node) return std::unexpected(node.error());
      return check(**node, want);
    }
    switch (type) {
      case YAML_SCALAR_EVENT:
        if (want == Want::text || want == Want::anything) return {};
        if (events_.scalarIsNull()) return {};
        return fail(mismatch(want, Node::Kind::scalar, at));
      case YAML_SEQUENCE_START_EVENT: {
        if (want == Want::item || want == Want::text) {
          return fail(mismatch(want, Node::Kind::sequence, at));
        }
        const Want itemWant = want == Want::list ? Want::item : Want::anything;
        for (;;) {
          if (auto s = events_.next(); !s) return s;
          if (events_.type() == YAML_SEQUENCE_END_EVENT) return {};
          if (auto s = walk(itemWant, depth + 1); !s) return s;
        }
      }
      case YAML_MAPPING_START_EVENT: {
        if (want == Want::list || want == Want::text) {
          return fail(mismatch(want, Node::Kind::mapping, at));
        }
        const bool item = want == Want::item;
        return eachEntry(
            depth, item ? Keys::text : Keys::any, [&](const Key& key) {
              const bool field = item && key.kind == Node::Kind::scalar &&
                                 (key.text == "name" || key.text == "version");
              return walk(field ? Want::text : Want::anything, depth + 1);
            });
      }
      default:
        return fail(yamlError(at, "unexpected event"));
    }
  }

  // Reads the node that starts at the current event into a Node, checking
  // its mappings for repeated keys and registering its anchors.
  Result<NodePtr> build(int depth) {
    const Mark at = events_.mark();
    if (depth > kMaxDepth) return fail(yamlError(at, "too deeply nested"));
    const yaml_event_type_t type = events_.type();
    if (type == YAML_ALIAS_EVENT) return alias();

    std::string anchor;
    if (const char* name = events_.anchor()) {
      anchor = name;
      // Until it is complete, the node hides any earlier one of this name.
      anchors_.erase(anchor);
      ++open_[anchor];
    }
    auto node = std::make_shared<Node>();
    node->mark = at;
    switch (type) {
      case YAML_SCALAR_EVENT:
        node->kind = Node::Kind::scalar;
        node->null = events_.scalarIsNull();
        if (!node->null) node->text = events_.scalarValue();
        break;
      case YAML_SEQUENCE_START_EVENT:
        node->kind = Node::Kind::sequence;
        for (;;) {
          if (auto s = events_.next(); !s) return std::unexpected(s.error());
          if (events_.type() == YAML_SEQUENCE_END_EVENT) break;
          auto child = build(depth + 1);
          if (!child) return child;
          node->children.push_back(std::move(*child));
        }
        break;
      case YAML_MAPPING_START_EVENT: {
        node->kind = Node::Kind::mapping;
        auto entries =
            eachEntry(depth, Keys::kept, [&](const Key& key) -> Status {
              auto value = build(depth + 1);
              if (!value) return std::unexpected(value.error());
              node->children.push_back(key.node);
              node->children.push_back(std::move(*value));
              return {};
            });
        if (!entries) return std::unexpected(entries.error());
        break;
      }
      default:
        return fail(yamlError(at, "unexpected event"));
    }
    if (!anchor.empty()) {
      --open_[anchor];
      anchors_[anchor] = node;
    }
    return NodePtr(std::move(node));
  }

  // The node that the alias at the current event names.
  Result<NodePtr> alias() {
    const std::string name = events_.anchor();
    if (auto it = anchors_.find(name); it != anchors_.end()) return it->second;
    if (auto it = open_.find(name); it != open_.end() && it->second > 0) {
      return fail(
          yamlError(events_.mark(),
                    fillForm("anchor '%s' value contains itself", {name})));
    }
    return fail(yamlError(events_.mark(),
                          fillForm("unknown anchor '%s' referenced", {name})));
  }

  static Status check(const Node& node, Want want) {
    switch (want) {
      case Want::anything:
        return {};
      case Want::text:
        if (node.kind == Node::Kind::scalar) return {};
        return fail(mismatch(want, node.kind, node.mark));
      case Want::list:
        return listOf(node);
      case Want::item: {
        const Result<appData>& item = itemOf(node);
        if (!item) return std::unexpected(item.error());
        return {};
      }
    }
    return {};
  }

  // Whether `node` reads as a list of items.
  static const Status& listOf(const Node& node) {
    if (node.asList) return *node.asList;
    Status result;
    if (node.kind == Node::Kind::sequence) {
      for (const NodePtr& child : node.children) {
        const Result<appData>& item = itemOf(*child);
        if (!item) {
          result = std::unexpected(item.error());
          break;
        }
      }
    } else if (node.kind != Node::Kind::scalar || !node.null) {
      result = std::unexpected(mismatch(Want::list, node.kind, node.mark));
    }
    node.asList = std::move(result);
    return *node.asList;
  }

  // `node` read as one item.
  static const Result<appData>& itemOf(const Node& node) {
    if (node.asItem) return *node.asItem;
    Result<appData> result{appData{}};
    if (node.kind == Node::Kind::mapping) {
      for (std::size_t i = 0; i + 1 < node.children.size(); i += 2) {
        const Node& key = *node.children[i];
        const Node& value = *node.children[i + 1];
        if (key.kind != Node::Kind::scalar) {
          result = std::unexpected(keyNotText(key.kind, key.mark));
          break;
        }
        std::string* field = key.text == "name"      ? &result->Name
                             : key.text == "version" ? &result->Version
                                                     : nullptr;
        if (field == nullptr) continue;
        if (value.kind != Node::Kind::scalar) {
          result =
              std::unexpected(mismatch(Want::text, value.kind, value.mark));
          break;
        }
        *field = value.text;
      }
    } else if (node.kind != Node::Kind::scalar || !node.null) {
      result = std::unexpected(mismatch(Want::item, node.kind, node.mark));
    }
    node.asItem = std::move(result);
    return *node.asItem;
  }

  // The items of a node that listOf accepted.
  static requiredApps appsOf(const Node& node) {
    requiredApps apps;
    apps.reserve(node.children.size());
    for (const NodePtr& child : node.children) apps.push_back(*itemOf(*child));
    return apps;
  }

  EventStream events_;
  std::optional<std::string_view> host_;
  std::unordered_map<std::string, NodePtr> anchors_;
  std::unordered_map<std::string, int> open_;
  // One key set and one key per nesting depth, reused by the mappings met at
  // that depth.
  std::deque<KeySet> keySets_ = std::deque<KeySet>(kMaxDepth + 2);
  std::deque<Key> keys_ = std::deque<Key>(kMaxDepth + 2);
};

}  // namespace

const Error& noUpdates() {
  static const Error noUpdatesError{std::string(kNoUpdates.text())};
  return noUpdatesError;
}

Result<HostLists> readHostLists(uniFile& file,
                                std::optional<std::string_view> host) {
  ListReader reader(file, host);
  return reader.read();
}

Result<requiredApps> pickHostList(uniFile& file,
                                  const Result<std::string>& host) {
  auto lists = readHostLists(
      file, host ? std::optional<std::string_view>(*host) : std::nullopt);
  if (!lists) return std::unexpected(lists.error());
  if (!host) return std::unexpected(host.error());
  if (lists->host) return std::move(*lists->host);
  if (lists->all) return std::move(*lists->all);
  return fail(noUpdates());
}

}  // namespace vorlo
