#include "applist/yaml_reader.h"

#include <yaml.h>

#include <cstring>
#include <deque>
#include <memory>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "applist/applist.h"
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
// grows past it moves to a hash table, so the check stays linear overall.
class KeySet {
 public:
  void clear() {
    small_.clear();
    if (!large_.empty()) large_.clear();
  }
  // Adds `key` met at `at`; fails when the mapping already holds it.
  Status add(std::string_view key, Mark at) {
    if (large_.empty()) {
      for (const auto& [seen, first] : small_) {
        if (seen == key) return duplicate(key, first, at);
      }
      if (small_.size() < kSmall) {
        small_.emplace_back(std::string(key), at);
        return {};
      }
      for (auto& [seen, first] : small_) large_.emplace(std::move(seen), first);
      small_.clear();
    }
    auto [it, added] = large_.try_emplace(std::string(key), at);
    if (added) return {};
    return duplicate(key, it->second, at);
  }

 private:
  static constexpr std::size_t kSmall = 8;

  static Status duplicate(std::string_view key, Mark first, Mark at) {
    return std::unexpected(yamlError(
        at, fillForm("mapping key \"%s\" already defined at line %s, column %s",
                     {key, std::to_string(first.line),
                      std::to_string(first.column)})));
  }

  std::vector<std::pair<std::string, Mark>> small_;
  std::unordered_map<std::string, Mark> large_;
};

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

  // The text a scalar gives: as written, or empty for null.
  std::string scalarText() const {
    return scalarIsNull() ? std::string() : std::string(scalarValue());
  }

 private:
  // libyaml decodes and checks every byte it is handed, however far past the
  // document's end it lies, and it takes as much as a read gives. Handing it
  // one byte per call makes it take only the bytes its parser asks for: the
  // first document and the few characters that show where it ends. What is
  // judged then depends on the text alone, never on how the file splits it
  // into reads, and bytes after the first document are never judged. The
  // file itself is still read in large pieces.
  static int read(void* data, unsigned char* buffer, std::size_t size,
                  std::size_t* sizeRead) {
    auto* self = static_cast<EventStream*>(data);
    *sizeRead = 0;
    if (size == 0) return 1;
    if (self->next_ == self->filled_) {
      if (self->atEnd_) return 1;
      self->next_ = 0;
      self->filled_ = 0;
      auto n = self->file_.Read(std::span<char>(self->chunk_));
      if (!n) {
        if (n.error().sameAs(endOfFile())) {
          self->atEnd_ = true;
          return 1;
        }
        self->readError_ = n.error();
        return 0;
      }
      if (*n == 0) {
        self->atEnd_ = true;
        return 1;
      }
      self->filled_ = *n;
    }
    *buffer = static_cast<unsigned char>(self->chunk_[self->next_++]);
    *sizeRead = 1;
    return 1;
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
  std::optional<Error> readError_;
  // Bytes read from the file and not yet handed to libyaml.
  std::vector<char> chunk_ = std::vector<char>(kChunkSize);
  std::size_t next_ = 0;
  std::size_t filled_ = 0;
};

class ListReader {
 public:
  ListReader(uniFile& file, std::optional<std::string_view> host)
      : events_(file), host_(host) {}

  Result<HostLists> read() {
    if (auto s = events_.next(); !s) return std::unexpected(s.error());
    if (auto s = events_.next(); !s) return std::unexpected(s.error());
    if (events_.type() == YAML_STREAM_END_EVENT) return fail(endOfFile());
    if (auto s = events_.next(); !s) return std::unexpected(s.error());

    HostLists lists;
    if (auto s = readRoot(lists); !s) return std::unexpected(s.error());
    // The end of the first document: whatever follows in it is checked, the
    // documents after it are neither read nor judged.
    if (auto s = events_.next(); !s) return std::unexpected(s.error());
    return lists;
  }

 private:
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
    KeySet& keys = keySets_[0];
    keys.clear();
    for (;;) {
      if (auto s = events_.next(); !s) return s;
      if (events_.type() == YAML_MAPPING_END_EVENT) return {};
      const Mark keyAt = events_.mark();
      auto key = readKey(1, true);
      if (!key) return std::unexpected(key.error());
      const std::string& host = **key;
      const bool forHost = host_ && host == *host_;
      const bool forAll = host == "All";
      if (auto s = keys.add(host, keyAt); !s) return s;
      if (auto s = events_.next(); !s) return s;
      if (!forHost && !forAll) {
        if (auto s = walk(Want::list, 1); !s) return s;
        continue;
      }
      auto node = build(1);
      if (!node) return std::unexpected(node.error());
      if (auto s = listOf(**node); !s) return s;
      requiredApps apps = appsOf(**node);
      if (forHost) lists.host = apps;
      if (forAll) lists.all = std::move(apps);
    }
  }

  // Reads a key at the current event. Gives its text, or nothing for a key
  // that is a collection (allowed only when `mustBeText` is false).
  Result<std::optional<std::string>> readKey(int depth, bool mustBeText) {
    const Mark at = events_.mark();
    const yaml_event_type_t type = events_.type();
    if (type == YAML_ALIAS_EVENT || events_.anchor() != nullptr) {
      auto node = type == YAML_ALIAS_EVENT ? alias() : build(depth);
      if (!node) return std::unexpected(node.error());
      if ((*node)->kind == Node::Kind::scalar) return (*node)->text;
      if (mustBeText) return fail(keyNotText((*node)->kind, at));
      return std::optional<std::string>();
    }
    if (type == YAML_SCALAR_EVENT) return events_.scalarText();
    const Node::Kind kind = type == YAML_SEQUENCE_START_EVENT
                                ? Node::Kind::sequence
                                : Node::Kind::mapping;
    if (mustBeText) return fail(keyNotText(kind, at));
    if (auto s = walk(Want::anything, depth); !s) {
      return std::unexpected(s.error());
    }
    return std::optional<std::string>();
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
        KeySet& keys = keySets_[static_cast<std::size_t>(depth)];
        keys.clear();
        for (;;) {
          if (auto s = events_.next(); !s) return s;
          if (events_.type() == YAML_MAPPING_END_EVENT) return {};
          const Mark keyAt = events_.mark();
          auto key = readKey(depth + 1, want == Want::item);
          if (!key) return std::unexpected(key.error());
          Want valueWant = Want::anything;
          if (*key) {
            if (want == Want::item && (**key == "name" || **key == "version")) {
              valueWant = Want::text;
            }
            if (auto s = keys.add(**key, keyAt); !s) return s;
          }
          if (auto s = events_.next(); !s) return s;
          if (auto s = walk(valueWant, depth + 1); !s) return s;
        }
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
        KeySet& keys = keySets_[static_cast<std::size_t>(depth)];
        keys.clear();
        for (;;) {
          if (auto s = events_.next(); !s) return std::unexpected(s.error());
          if (events_.type() == YAML_MAPPING_END_EVENT) break;
          const Mark keyAt = events_.mark();
          auto key = build(depth + 1);
          if (!key) return key;
          if ((*key)->kind == Node::Kind::scalar) {
            if (auto s = keys.add((*key)->text, keyAt); !s) {
              return std::unexpected(s.error());
            }
          }
          if (auto s = events_.next(); !s) return std::unexpected(s.error());
          auto value = build(depth + 1);
          if (!value) return value;
          node->children.push_back(std::move(*key));
          node->children.push_back(std::move(*value));
        }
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
  // One key set per nesting depth, reused by the mappings met at that depth.
  std::deque<KeySet> keySets_ = std::deque<KeySet>(kMaxDepth + 2);
};

}  // namespace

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
