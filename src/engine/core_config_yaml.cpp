#include "engine/core_config_yaml.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "base/utf.hpp"
#include "engine/core_config.hpp"

namespace vellmora::engine::yaml {

namespace {

// The characters that end a plain scalar inside a flow collection.
constexpr std::string_view kFlowIndicators = ",[]{}";

// Whether the writer, keeping this plain scalar plain inside a flow
// collection, writes text that reads otherwise (see plain_with_flow_indicator).
// The core's reader (gopkg.in/yaml.v3), like PyYAML, also ends a plain
// scalar at a "?" inside a flow collection ("{a: why?}" does not read
// there), where libfyaml keeps it in the scalar as YAML 1.2 does.
bool misread_in_flow(std::string_view plain) {
  return plain.starts_with(':') || plain.find('?') != std::string_view::npos ||
         plain.find_first_of(kFlowIndicators) != std::string_view::npos;
}

// Whether libfyaml writes this node's tag as text that reads back as the
// same tag. It writes a tag's suffix with its %-escapes decoded, so the
// decoded suffix must hold only what YAML allows in a tag as it stands: in
// short form ("!x", "!!x", "!e!x") letters, digits and "-#;/?:@&=+$_.~*'()",
// in a verbatim one ("!<...>") also "!,[]". Bytes of other characters than
// ASCII pass: libfyaml writes and reads them as they are.
bool tag_written_faithfully(fy_node* node) {
  fy_token* tag = fy_node_get_tag_token(node);
  if (!tag) return true;
  std::size_t handle_length = 0;
  const char* handle = fy_tag_token_handle(tag, &handle_length);
  const bool verbatim = !handle || handle_length == 0;
  std::size_t suffix_length = 0;
  const char* suffix = fy_tag_token_suffix(tag, &suffix_length);
  if (!suffix) return suffix_length == 0;
  for (const char c : std::string_view(suffix, suffix_length)) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80 || (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') ||
        (byte >= 'A' && byte <= 'Z'))
      continue;
    if (std::string_view("-#;/?:@&=+$_.~*'()").find(c) != std::string_view::npos) continue;
    if (verbatim && std::string_view("!,[]").find(c) != std::string_view::npos) continue;
    return false;
  }
  return true;
}

struct ParserDeleter {
  void operator()(fy_parser* parser) const noexcept { fy_parser_destroy(parser); }
};

void discard_diagnostics(fy_diag*, void*, const char*, size_t) {}

// libfyaml reports parse errors with the offending source line on stderr
// even when asked to be quiet; the program prints nothing of a
// subscription, so every parser and document gets a diagnostics sink that
// drops it. Parsers and documents hold their own reference.
struct SilentDiag {
  fy_diag* diag = nullptr;
  SilentDiag() {
    fy_diag_cfg cfg{};
    fy_diag_cfg_default(&cfg);
    cfg.fp = nullptr;
    cfg.output_fn = discard_diagnostics;
    cfg.colorize = false;
    diag = fy_diag_create(&cfg);
  }
  SilentDiag(const SilentDiag&) = delete;
  SilentDiag& operator=(const SilentDiag&) = delete;
  ~SilentDiag() {
    if (diag) fy_diag_unref(diag);
  }
};

fy_parse_cfg parse_config(const SilentDiag& diag) {
  fy_parse_cfg cfg{};
  cfg.flags = FYPCF_QUIET;
  cfg.diag = diag.diag;
  return cfg;
}

// Where a single-quoted scalar's text lies in the source, between its quotes.
struct Span {
  std::size_t begin;
  std::size_t end;
};

// libfyaml 0.7 leaks a buffer (growing with the number of escapes) each time
// it formats a single-quoted scalar holding '' escapes, when its text is
// read and again when it is emitted; a hostile subscription would lose
// memory on every connect. Such scalars are handed to the library as the
// equivalent double-quoted scalar instead: both flow styles fold line breaks
// and trim spaces alike, so only the escapes differ ('' becomes ', a
// backslash and " get a backslash). The scalar stays a quoted string.
bool single_quoted_with_escapes(std::string_view text, fy_token* token, Span& span) {
  if (fy_token_scalar_style(token) != FYSS_SINGLE_QUOTED) return false;
  const fy_mark* start = fy_token_start_mark(token);
  const fy_mark* end = fy_token_end_mark(token);
  if (!start || !end || start->input_pos < 1 || end->input_pos < start->input_pos || end->input_pos >= text.size())
    return false;
  if (text[start->input_pos - 1] != '\'' || text[end->input_pos] != '\'') return false;
  span = Span{start->input_pos, end->input_pos};
  return text.substr(span.begin, span.end - span.begin).find("''") != std::string_view::npos;
}

std::string double_quoted_source(std::string_view text, const std::vector<Span>& spans) {
  std::string out;
  out.reserve(text.size() + spans.size() * 8);
  std::size_t at = 0;
  for (const Span& span : spans) {
    out.append(text.substr(at, span.begin - 1 - at));
    out += '"';
    for (std::size_t i = span.begin; i < span.end; ++i) {
      const char c = text[i];
      if (c == '\'' && i + 1 < span.end && text[i + 1] == '\'') {
        out += '\'';
        ++i;
      } else if (c == '"' || c == '\\') {
        out += '\\';
        out += c;
      } else {
        out += c;
      }
    }
    out += '"';
    at = span.end + 1;
  }
  out.append(text.substr(at));
  return out;
}

// The single-quoted scalars holding '' escapes, in source order, from one
// pass over the parser's events that builds nothing; false when the text
// does not parse. Only text with a "''" somewhere can hold one.
bool escaped_single_quoted(std::string_view text, std::vector<Span>& spans) {
  const SilentDiag diag;
  if (!diag.diag) return false;
  const fy_parse_cfg cfg = parse_config(diag);
  std::unique_ptr<fy_parser, ParserDeleter> parser(fy_parser_create(&cfg));
  if (!parser) return false;
  if (fy_parser_set_string(parser.get(), text.data(), text.size()) != 0) return false;
  while (fy_event* event = fy_parser_parse(parser.get())) {
    Span span{};
    if (event->type == FYET_SCALAR && single_quoted_with_escapes(text, event->scalar.value, span))
      spans.push_back(span);
    fy_parser_event_free(parser.get(), event);
  }
  return !fy_parser_get_stream_error(parser.get());
}

char* copy_for_libfyaml(std::string_view text) {
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (!copy) return nullptr;
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

std::string_view scalar_text(fy_node* node) {
  std::size_t length = 0;
  const char* text = fy_node_get_scalar(node, &length);
  return text ? std::string_view(text, length) : std::string_view();
}

enum class Load { one_document, no_document, refused };

// The stream's only document, as libfyaml builds it; a second document, or
// an error anywhere in the stream, refuses the text. The document owns its
// copy of the text (libfyaml refers to it), so the caller's text need not
// outlive it.
Load load_one_document(std::string_view text, Document& out) {
  const SilentDiag diag;
  if (!diag.diag) return Load::refused;
  fy_parse_cfg cfg = parse_config(diag);
  // libfyaml's default loader checks each new key of a mapping against every
  // key before it, and its recursive loader, which looks keys up in hash
  // tables instead, leaves a document that costs several times as much to
  // change and to free. So the loader checks no keys at all: DocumentWalk
  // refuses a mapping whose keys are not distinct, with the library's own
  // sameness, before anything reads the document.
  cfg.flags = static_cast<fy_parse_cfg_flags>(cfg.flags | FYPCF_ALLOW_DUPLICATE_KEYS);
  std::unique_ptr<fy_parser, ParserDeleter> parser(fy_parser_create(&cfg));
  if (!parser) return Load::refused;
  char* copy = copy_for_libfyaml(text);
  if (!copy) return Load::refused;
  if (fy_parser_set_malloc_string(parser.get(), copy, text.size()) != 0) {
    std::free(copy);
    return Load::refused;
  }
  Document doc(fy_parse_load_document(parser.get()));
  if (doc && Document(fy_parse_load_document(parser.get()))) return Load::refused;
  if (fy_parser_get_stream_error(parser.get())) return Load::refused;
  if (!doc) return Load::no_document;
  out = std::move(doc);
  return Load::one_document;
}

// The share of a document's nodes that may come from expanding aliases once
// it has `nodes` nodes: 99 % up to 400,000 nodes, falling linearly to 10 %
// at 4,000,000 (the rule of Go's gopkg.in/yaml.v3, the proxy core's own
// YAML reader). So a few lines cannot stand for millions of nodes,
// while a large document may still share its common parts; at any size the
// nodes from aliases stay below about 400,000.
bool aliasing_allowed(std::uint64_t nodes, std::uint64_t aliased) {
  if (aliased <= 100 || nodes <= 1000) return true;
  constexpr std::uint64_t kLow = 400'000;
  constexpr std::uint64_t kHigh = 4'000'000;
  // Exact at the two ends, where the share is fixed.
  if (nodes <= kLow) return aliased * 100 <= nodes * 99;
  if (nodes >= kHigh) return aliased * 10 <= nodes;
  const double n = static_cast<double>(nodes);
  const double share =
      0.99 - 0.89 * ((n - static_cast<double>(kLow)) / static_cast<double>(kHigh - kLow));
  return static_cast<double>(aliased) <= share * n;
}

// What a scalar costs once expanded, in units of about one small node's
// work for every reader and writer after the parse: one for the node and one
// for every 16 bytes of its text, so that copies of one long scalar weigh as
// much as the text they turn into.
std::uint64_t scalar_weight(std::string_view text) { return 1 + text.size() / 16; }

// The weight aliases may bring a document of `bytes` bytes up to: a few
// units for each byte of its own text (a plain document weighs well under
// one unit per byte), with a small floor so that short texts may still share
// their parts. So no text costs more than a small multiple of a plain one
// of its size, however it uses aliases.
std::uint64_t weight_allowed(std::size_t bytes) {
  constexpr std::uint64_t kFloor = 4'000;
  constexpr std::uint64_t kPerByte = 3;
  return std::max<std::uint64_t>(kFloor, kPerByte * static_cast<std::uint64_t>(bytes));
}

// A hash that nodes fy_node_compare holds equal share: a scalar by its
// text (an alias by its anchor's name, apart from scalars; an empty one is
// null), a sequence by its items in order, a mapping by its pairs in any
// order. Deep down it stays coarse, which costs comparisons only.
std::size_t node_hash(fy_node* node, int depth = 0) {
  constexpr std::size_t kNull = 0x9e3779b97f4a7c15u;
  if (!node) return kNull;
  const fy_node_type type = fy_node_get_type(node);
  if (type == FYNT_SCALAR) {
    const std::string_view text = scalar_text(node);
    if (text.empty()) return kNull;
    const std::size_t hash = std::hash<std::string_view>{}(text);
    return fy_node_is_alias(node) ? ~hash : hash;
  }
  std::size_t hash = type == FYNT_MAPPING ? 0x51ed27u : 0x2545f491u;
  if (depth >= 16) return hash;
  void* iter = nullptr;
  if (type == FYNT_SEQUENCE) {
    while (fy_node* item = fy_node_sequence_iterate(node, &iter))
      hash = hash * 1000003u ^ node_hash(item, depth + 1);
    return hash;
  }
  while (fy_node_pair* pair = fy_node_mapping_iterate(node, &iter)) {
    const std::size_t key = node_hash(fy_node_pair_key(pair), depth + 1);
    hash += (key * 1000003u) ^ node_hash(fy_node_pair_value(pair), depth + 1);
  }
  return hash;
}

// The keys of one mapping, with the sameness libfyaml's own duplicate check
// uses (fy_node_compare), found by hash instead of against every key
// before. Most mappings hold a few keys: their hashes are compared pairwise
// on the stack and fy_node_compare runs only where two agree; past a few, a
// hash table takes them, so a mapping of many keys costs time in proportion
// to them.
class KeySet {
 public:
  // False when an equal key is in already.
  bool insert(fy_node* key) {
    const std::size_t hash = node_hash(key);
    if (wide_.empty()) {
      for (int i = 0; i < count_; ++i)
        if (hashes_[i] == hash && fy_node_compare(keys_[i], key)) return false;
      if (count_ < kFew) {
        keys_[count_] = key;
        hashes_[count_] = hash;
        ++count_;
        return true;
      }
      for (int i = 0; i < count_; ++i) wide_.emplace(hashes_[i], keys_[i]);
    }
    auto [first, last] = wide_.equal_range(hash);
    for (auto it = first; it != last; ++it)
      if (fy_node_compare(it->second, key)) return false;
    wide_.emplace(hash, key);
    return true;
  }

 private:
  static constexpr int kFew = 24;
  fy_node* keys_[kFew];
  std::size_t hashes_[kFew];
  int count_ = 0;
  std::unordered_multimap<std::size_t, fy_node*> wide_;
};

bool keys_distinct(fy_node* mapping) {
  KeySet keys;
  void* iter = nullptr;
  while (fy_node_pair* pair = fy_node_mapping_iterate(mapping, &iter))
    if (!keys.insert(fy_node_pair_key(pair))) return false;
  return true;
}

// Whether the core's YAML reader (gopkg.in/yaml.v3, after libyaml) can
// read this anchor name: it takes only ASCII letters, digits, "-" and "_",
// where YAML and libfyaml allow any character but the flow indicators
// ("&type:", "&香港"). The writer keeps anchors as they were read, so a name
// the core cannot read would make runtime.yaml unreadable to it.
bool anchor_name_read_by_core(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

// Only a plain, untagged "<<" merges. The core's reader also merges a
// tagged one (`! <<`, `!!merge '<<'`) and not a `!!str <<`; such keys stay
// keys here, for the configuration builder to refuse, rather than be read
// one way here and another way there.
bool is_merge_key(fy_node* key) {
  std::size_t tag_length = 0;
  return key && fy_node_get_type(key) == FYNT_SCALAR && fy_node_get_style(key) == FYNS_PLAIN &&
         !fy_node_get_tag(key, &tag_length) && scalar_text(key) == "<<";
}

// Whether the core's YAML reader (gopkg.in/yaml.v3) reads this mapping key
// as the very text libfyaml holds, so that every key the builder looks for,
// removes or refuses is the key the core gets. It is not so for a key with
// a tag other than "!!str" or the non-specific "!" (a "!!binary" key is
// decoded to its bytes, so "!!binary bGlzdGVu" is "listen" to the core), a
// "<<" left after merging (the core merges a tagged one, `!!merge "<<"`,
// which this reader keeps as a key), an empty or null key (the core reads
// "", or refuses the file) and a key that is no scalar (the core refuses
// the file). Subscriptions write plain keys; none of these.
bool key_read_alike(fy_node* key) {
  if (!key || fy_node_get_type(key) != FYNT_SCALAR) return false;
  std::size_t tag_length = 0;
  const char* tag = fy_node_get_tag(key, &tag_length);
  if (tag) {
    const std::string_view t(tag, tag_length);
    if (t != "tag:yaml.org,2002:str" && t != "!") return false;
  }
  const std::string_view value = scalar_text(key);
  if (value.empty() || value == "<<") return false;
  // Under "!" a plain scalar resolves as an untagged one does: "~" is null.
  const bool untagged = !tag || tag_length == 1;
  if (fy_node_get_style(key) == FYNS_PLAIN && untagged &&
      (value == "~" || value == "null" || value == "Null" || value == "NULL"))
    return false;
  return true;
}

// Whether every mapping key anywhere under `node` passes key_read_alike.
// Iterative: the tree is as deep as the parse allowed.
bool keys_read_alike(fy_node* node) {
  std::vector<fy_node*> pending{node};
  while (!pending.empty()) {
    fy_node* next = pending.back();
    pending.pop_back();
    if (!next) continue;
    void* iter = nullptr;
    if (fy_node_get_type(next) == FYNT_MAPPING) {
      while (fy_node_pair* pair = fy_node_mapping_iterate(next, &iter)) {
        if (!key_read_alike(fy_node_pair_key(pair))) return false;
        pending.push_back(fy_node_pair_value(pair));
      }
    } else if (fy_node_get_type(next) == FYNT_SEQUENCE) {
      while (fy_node* item = fy_node_sequence_iterate(next, &iter)) pending.push_back(item);
    }
  }
  return true;
}

// libfyaml 0.7.12 writes a folded block scalar wrongly once it holds
// multi-byte characters: a character after a space comes out as other
// bytes, control characters among them, so another reader refuses the whole
// file or reads another value. Which of them it gets right depends on the
// bytes around them, so every folded scalar with a byte above 0x7F counts.
bool emitted_wrongly(fy_node* node) {
  if (fy_node_get_type(node) != FYNT_SCALAR || fy_node_get_style(node) != FYNS_FOLDED) return false;
  for (char c : scalar_text(node))
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  return false;
}

// libfyaml 0.7.12 writes every block sequence without indentation and then
// cannot read back an empty item that ends one ("a:\n- x\n- \nb: 1" is
// refused), although the core and any other reader take it as null. Such an
// item is written as "~": the same null, in a form every reader reads.
bool empty_plain(fy_node* node) {
  std::size_t tag_length = 0;
  return fy_node_get_type(node) == FYNT_SCALAR && fy_node_get_style(node) == FYNS_PLAIN &&
         !fy_node_get_tag(node, &tag_length) && scalar_text(node).empty();
}

// The one walk over a document as libfyaml built it, in document order,
// that checks it and resolves it.
//
// Checks: a mapping's keys must be distinct as built (an alias key is the
// same as another alias of its anchor, not as the anchor's value, as the
// library's loader compares them) and again once merging or aliases changed
// them; nesting no deeper than kMaxYamlDepth; an alias only of an anchor
// complete before it (one inside its own anchor would never end); no more
// than kMaxYamlNodes once expanded, no more of them from aliases than
// aliasing_allowed grants and, once aliases are involved, an expanded weight
// within weight_allowed for the text's size. An alias counts as one node of
// its own plus, as aliased nodes, the whole subtree of its anchor (with the
// aliases inside that subtree expanded), and the budget is checked after
// every node, before anything it stands for is copied. A tag must be written
// as it was read (tag_written_faithfully) and an anchor's name be one the
// core can read (anchor_name_read_by_core).
//
// Resolves as fy_document_resolve does and with its answers, but without its
// cost (that one compares every key of a mapping with every other: a
// subscription of one wide mapping took minutes): an alias becomes a copy of
// the anchor's node last completed before it; a plain untagged "<<" key
// takes from the mappings it names (one alias, or a sequence of them) the
// pairs whose keys the mapping lacks at that point, and is dropped; a value
// under "<<" that names no mapping refuses the text. Copies are whole
// already and are not walked again, so the recursion stays within the depth
// the walk allowed. A name whose anchor goes away with a "<<" pair (on its
// key or on its value) names nothing after it: an alias of it refuses the
// text, rather than copy a node that is gone or one the budget did not count.
//
// On the way it notes what the writer will need to repair (see emit) and
// which values of the top-level mapping hold a key the core reads otherwise
// (key_read_alike), so that nobody walks the tree again for them.
class DocumentWalk {
 public:
  DocumentWalk(fy_document* doc, std::size_t bytes) : doc_(doc), max_weight_(weight_allowed(bytes)) {}

  // False refuses the text.
  bool run() {
    fy_node* root = fy_document_root(doc_);
    if (!root) return true;
    void* iter = nullptr;
    while (fy_anchor* anchor = fy_document_anchor_iterate(doc_, &iter)) {
      std::size_t length = 0;
      const char* name = fy_anchor_get_text(anchor, &length);
      if (!name || !anchor_name_read_by_core(std::string_view(name, length))) return false;
      anchor_of_.emplace_back(fy_anchor_node(anchor), std::string(name, length));
    }
    std::sort(anchor_of_.begin(), anchor_of_.end());
    if (fy_node_is_alias(root)) return false;  // nothing before it to name
    bool odd = false;
    return walk(root, 0, false, false, true, odd);
  }

  bool holds_folded() const { return holds_folded_; }
  bool holds_empty_items() const { return holds_empty_items_; }
  bool holds_flow_plain() const { return holds_flow_plain_; }
  std::vector<fy_node*> take_odd_key_values() { return std::move(odd_key_values_); }

 private:
  struct Size {
    std::uint64_t nodes;
    std::uint64_t weight;
  };
  struct Anchored {
    fy_node* node;
    Size size;
    bool odd_keys;  // a key under it is not read alike
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  // The pairs "<<" takes, and whether any of its mappings holds an odd key.
  struct Merged {
    std::vector<fy_node_pair*> pairs;
    bool odd_keys = false;
  };

  bool within_budget() const {
    return nodes_ <= kMaxYamlNodes && aliasing_allowed(nodes_, aliased_) &&
           (aliased_ == 0 || weight_ <= max_weight_);
  }

  // Looked up for every node: a sorted list, since documents hold a few.
  const std::string* name_of(fy_node* node) const {
    if (anchor_of_.empty()) return nullptr;
    auto found = std::lower_bound(anchor_of_.begin(), anchor_of_.end(), node,
                                  [](const auto& entry, fy_node* n) { return entry.first < n; });
    return found != anchor_of_.end() && found->first == node ? &found->second : nullptr;
  }

  void complete(const std::string& name, fy_node* node, Size size, bool odd_keys) {
    completed_.insert_or_assign(name, Anchored{node, size, odd_keys});
  }

  void forget(fy_node* node) {
    if (const std::string* name = name_of(node))
      if (auto found = completed_.find(*name); found != completed_.end()) completed_.erase(found);
  }

  // What the writer must repair, as far as this scalar can bring it there:
  // only one inside a flow collection, or inside an anchor that an alias
  // may copy into one, is written in flow style; only a sequence item, or
  // an anchored scalar an alias may make one, is an item.
  void note_scalar(fy_node* node, std::string_view text, bool may_be_in_flow, bool may_be_item) {
    const fy_node_style style = fy_node_get_style(node);
    if (style == FYNS_PLAIN) {
      if (may_be_item && !holds_empty_items_ && empty_plain(node)) holds_empty_items_ = true;
      if (may_be_in_flow && !holds_flow_plain_ && misread_in_flow(text)) holds_flow_plain_ = true;
    } else if (style == FYNS_FOLDED && !holds_folded_ && emitted_wrongly(node)) {
      holds_folded_ = true;
    }
  }

  // Counts an alias where it stands; the anchor it names, or null when it
  // names none or the budget is spent.
  const Anchored* count_alias(fy_node* alias) {
    if (!tag_written_faithfully(alias)) return nullptr;
    auto found = completed_.find(scalar_text(alias));
    if (found == completed_.end()) return nullptr;
    nodes_ += 1 + found->second.size.nodes;
    aliased_ += found->second.size.nodes;
    weight_ += 1 + found->second.size.weight;
    return within_budget() ? &found->second : nullptr;
  }

  fy_node* expand(fy_node* alias, bool& odd) {
    const Anchored* anchored = count_alias(alias);
    if (!anchored) return nullptr;
    odd = odd || anchored->odd_keys;
    ++copies_;
    return fy_node_copy(doc_, anchored->node);
  }

  // `depth`: the collections above `node`; `odd`: set when a key under it
  // is not read alike.
  bool walk(fy_node* node, int depth, bool in_flow, bool item, bool top, bool& odd) {
    if (!tag_written_faithfully(node)) return false;
    const std::string* name = name_of(node);
    const fy_node_type type = fy_node_get_type(node);
    if (type == FYNT_SCALAR) {
      const std::string_view text = scalar_text(node);
      const std::uint64_t weight = scalar_weight(text);
      ++nodes_;
      weight_ += weight;
      note_scalar(node, text, in_flow || open_anchors_ > 0 || name, item || name);
      if (name) complete(*name, node, Size{1, weight}, false);
      return within_budget();
    }
    if (depth >= kMaxYamlDepth) return false;
    if (type == FYNT_MAPPING && !keys_distinct(node)) return false;
    const Size first{nodes_, weight_};
    ++nodes_;
    ++weight_;
    if (!within_budget()) return false;
    const bool flow = in_flow || fy_node_get_style(node) == FYNS_FLOW;
    if (name) ++open_anchors_;
    bool odd_here = false;
    const bool ok = type == FYNT_MAPPING ? walk_mapping(node, depth + 1, flow, top, odd_here)
                                         : walk_sequence(node, depth + 1, flow, odd_here);
    if (!ok) return false;
    if (name) {
      --open_anchors_;
      complete(*name, node, Size{nodes_ - first.nodes, weight_ - first.weight}, odd_here);
    }
    odd = odd || odd_here;
    return true;
  }

  // Aliases are replaced by their copies once all items are walked: the
  // items are taken off the front and put back, since libfyaml's insert and
  // remove look for the item from the front.
  bool walk_sequence(fy_node* sequence, int depth, bool flow, bool& odd) {
    std::vector<std::pair<fy_node*, fy_node*>> copies;  // alias, its copy
    void* iter = nullptr;
    while (fy_node* item = fy_node_sequence_iterate(sequence, &iter)) {
      if (fy_node_is_alias(item)) {
        fy_node* copy = expand(item, odd);
        if (!copy) return free_copies(copies);
        copies.emplace_back(item, copy);
      } else if (!walk(item, depth, flow, true, false, odd)) {
        return free_copies(copies);
      }
    }
    return copies.empty() || put_copies(sequence, copies);
  }

  static bool free_copies(std::vector<std::pair<fy_node*, fy_node*>>& copies) {
    for (auto& [alias, copy] : copies) fy_node_free(copy);
    copies.clear();
    return false;
  }

  static bool put_copies(fy_node* sequence, std::vector<std::pair<fy_node*, fy_node*>>& copies) {
    const std::vector<fy_node*> all = items(sequence);
    for (fy_node* item : all)
      if (fy_node_sequence_remove(sequence, item) != item) return free_copies(copies);
    std::size_t next = 0;
    // The item to put back at `i`: an alias is freed for its copy.
    auto take = [&](std::size_t i) {
      if (next < copies.size() && copies[next].first == all[i]) {
        fy_node_free(all[i]);
        return copies[next++].second;
      }
      return all[i];
    };
    for (std::size_t i = 0; i < all.size(); ++i) {
      fy_node* item = take(i);
      if (fy_node_sequence_append(sequence, item) != 0) {
        fy_node_free(item);
        for (std::size_t j = i + 1; j < all.size(); ++j) fy_node_free(take(j));
        return false;
      }
    }
    return true;
  }

  // The key or the value of `pair`: an alias is replaced by a copy of what
  // it names, anything else walked in place.
  bool walk_part(fy_node_pair* pair, fy_node* node, int (*put)(fy_node_pair*, fy_node*), int depth, bool flow,
                 bool& odd) {
    if (!node) return true;
    if (!fy_node_is_alias(node)) return walk(node, depth, flow, false, false, odd);
    fy_node* copy = expand(node, odd);
    if (!copy) return false;
    if (put(pair, copy) == 0) return true;
    fy_node_free(copy);
    return false;
  }

  bool walk_mapping(fy_node* mapping, int depth, bool flow, bool top, bool& odd) {
    fy_node_pair* merge = nullptr;
    Merged merged;
    std::vector<fy_node_pair*> tail;  // the pairs after the "<<" one
    bool tail_stays = false;
    bool keys_changed = false;
    void* iter = nullptr;
    while (fy_node_pair* pair = fy_node_mapping_iterate(mapping, &iter)) {
      fy_node* key = fy_node_pair_key(pair);
      if (is_merge_key(key)) {
        fy_node* value = fy_node_pair_value(pair);
        if (!count_merge(key, value, depth) || !take_merged(mapping, value, merged)) return false;
        // Both go with the pair.
        forget(key);
        forget(value);
        merge = pair;
        continue;
      }
      const std::uint64_t before = copies_;
      if (merge) {
        tail.push_back(pair);
        // Moving such a pair would free a node an anchor names.
        tail_stays = tail_stays || fy_node_get_type(key) != FYNT_SCALAR || name_of(key);
      }
      bool odd_inside_key = false;  // the key itself is then odd
      if (!walk_part(pair, key, fy_node_pair_set_key, depth, flow, odd_inside_key)) return false;
      keys_changed = keys_changed || copies_ != before;
      if (merge) tail_stays = tail_stays || copies_ != before;
      bool odd_pair = !key_read_alike(fy_node_pair_key(pair));
      if (!walk_part(pair, fy_node_pair_value(pair), fy_node_pair_set_value, depth, flow, odd_pair)) return false;
      if (odd_pair) {
        odd = true;
        if (top) odd_key_values_.push_back(fy_node_pair_value(pair));
      }
    }
    if (merge && !apply_merge(mapping, merge, tail, tail_stays, merged, top, odd)) return false;
    return !(merge || keys_changed) || keys_distinct(mapping);
  }

  // Counts a "<<" key and its value where they stand, as any others: the
  // value must be an alias or a sequence of them (take_merged refuses
  // anything else).
  bool count_merge(fy_node* key, fy_node* value, int depth) {
    if (!tag_written_faithfully(key)) return false;
    ++nodes_;
    weight_ += scalar_weight(scalar_text(key));
    if (!within_budget() || !value) return false;
    if (fy_node_is_alias(value)) return count_alias(value) != nullptr;
    if (fy_node_get_type(value) != FYNT_SEQUENCE || !tag_written_faithfully(value) || depth >= kMaxYamlDepth)
      return false;
    ++nodes_;
    ++weight_;
    if (!within_budget()) return false;
    void* iter = nullptr;
    while (fy_node* item = fy_node_sequence_iterate(value, &iter))
      if (!fy_node_is_alias(item) || !count_alias(item)) return false;
    return true;
  }

  const Anchored* merged_mapping(fy_node* alias) const {
    if (!fy_node_is_alias(alias)) return nullptr;
    auto found = completed_.find(scalar_text(alias));
    if (found == completed_.end() || fy_node_get_type(found->second.node) != FYNT_MAPPING) return nullptr;
    return &found->second;
  }

  // The pairs of the mappings `value` names whose keys `mapping` lacks,
  // each mapping in turn, as the "<<" key is reached.
  bool take_merged(fy_node* mapping, fy_node* value, Merged& merged) {
    std::vector<const Anchored*> sources;
    if (const Anchored* one = merged_mapping(value)) {
      sources.push_back(one);
    } else if (fy_node_get_type(value) == FYNT_SEQUENCE) {
      void* iter = nullptr;
      while (fy_node* item = fy_node_sequence_iterate(value, &iter)) {
        const Anchored* source = merged_mapping(item);
        if (!source) return false;
        sources.push_back(source);
      }
    } else {
      return false;
    }
    KeySet present;
    void* iter = nullptr;
    while (fy_node_pair* pair = fy_node_mapping_iterate(mapping, &iter))
      present.insert(fy_node_pair_key(pair));
    for (const Anchored* source : sources) {
      merged.odd_keys = merged.odd_keys || source->odd_keys;
      iter = nullptr;
      while (fy_node_pair* pair = fy_node_mapping_iterate(source->node, &iter))
        if (present.insert(fy_node_pair_key(pair))) merged.pairs.push_back(pair);
    }
    return true;
  }

  // libfyaml puts the merged pairs where the "<<" pair was, the last taken
  // first; so do we. Where pairs follow the "<<" key, they are moved behind
  // the merged ones (found by key in the mapping's hash table), each with a
  // copy of its key. Should one of their keys have changed on resolving, that
  // table may no longer know it, and where one is anchored or holds anchors,
  // freeing it would leave its name naming a freed node: the merged pairs
  // then come first instead (the order of keys means nothing to a reader).
  bool apply_merge(fy_node* mapping, fy_node_pair* merge, const std::vector<fy_node_pair*>& tail,
                   bool tail_stays, const Merged& merged, bool top, bool& odd) {
    fy_node* value = fy_node_mapping_remove_by_key(mapping, fy_node_pair_key(merge));
    if (!value) return false;
    fy_node_free(value);
    const bool at_front = !tail.empty() && tail_stays;
    struct Moved {
      fy_node* key;
      fy_node* value;
    };
    std::vector<Moved> moved;
    if (!at_front) {
      for (fy_node_pair* pair : tail) {
        fy_node* key = fy_node_copy(doc_, fy_node_pair_key(pair));
        fy_node* rest = key ? fy_node_mapping_remove_by_key(mapping, fy_node_pair_key(pair)) : nullptr;
        if (!rest) {
          if (key) fy_node_free(key);
          for (const Moved& m : moved) fy_node_free(m.key), fy_node_free(m.value);
          return false;
        }
        moved.push_back(Moved{key, rest});
      }
    }
    auto add = [&](fy_node* key, fy_node* node) {
      const int rc =
          at_front ? fy_node_mapping_prepend(mapping, key, node) : fy_node_mapping_append(mapping, key, node);
      if (rc == 0) return true;
      if (key) fy_node_free(key);
      if (node) fy_node_free(node);
      return false;
    };
    bool ok = true;
    for (std::size_t i = 0; ok && i < merged.pairs.size(); ++i) {
      fy_node_pair* pair = at_front ? merged.pairs[i] : merged.pairs[merged.pairs.size() - 1 - i];
      ++copies_;
      fy_node* copy = fy_node_copy(doc_, fy_node_pair_value(pair));
      // Only a mapping that holds an odd key can bring one.
      if (merged.odd_keys && copy &&
          (!key_read_alike(fy_node_pair_key(pair)) || !keys_read_alike(fy_node_pair_value(pair)))) {
        odd = true;
        if (top) odd_key_values_.push_back(copy);
      }
      ok = add(fy_node_copy(doc_, fy_node_pair_key(pair)), copy);
    }
    for (const Moved& m : moved) {
      if (ok)
        ok = add(m.key, m.value);
      else
        fy_node_free(m.key), fy_node_free(m.value);
    }
    return ok;
  }

  fy_document* doc_;
  const std::uint64_t max_weight_;
  std::vector<std::pair<fy_node*, std::string>> anchor_of_;  // sorted by node
  std::unordered_map<std::string, Anchored, Hash, std::equal_to<>> completed_;
  std::uint64_t nodes_ = 0;
  std::uint64_t aliased_ = 0;
  std::uint64_t weight_ = 0;
  std::uint64_t copies_ = 0;
  int open_anchors_ = 0;  // anchored collections around the node walked
  bool holds_folded_ = false;
  bool holds_empty_items_ = false;
  bool holds_flow_plain_ = false;
  std::vector<fy_node*> odd_key_values_;
};

bool is_digits(std::string_view text, int base) {
  if (text.empty()) return false;
  for (char c : text) {
    const bool ok = base == 8    ? (c >= '0' && c <= '7')
                    : base == 10 ? (c >= '0' && c <= '9')
                                 : ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
    if (!ok) return false;
  }
  return true;
}

bool is_core_int(std::string_view text) {
  if (text.starts_with("0o")) return is_digits(text.substr(2), 8);
  if (text.starts_with("0x")) return is_digits(text.substr(2), 16);
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) text.remove_prefix(1);
  return is_digits(text, 10);
}

bool is_core_float(std::string_view text) {
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) text.remove_prefix(1);
  if (text == ".inf" || text == ".Inf" || text == ".INF") return true;
  if (text == ".nan" || text == ".NaN" || text == ".NAN") return true;
  // [0-9]* ( \. [0-9]* )? ( [eE] [-+]? [0-9]+ )?, with at least one digit
  // before the exponent.
  std::size_t i = 0;
  std::size_t digits = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    const std::size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    if (i == start) return false;
  }
  return i == text.size();
}

Kind plain_kind(std::string_view text) {
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") return Kind::null;
  if (text == "true" || text == "True" || text == "TRUE" || text == "false" || text == "False" || text == "FALSE")
    return Kind::boolean;
  if (is_core_int(text)) return Kind::integer;
  if (is_core_float(text)) return Kind::floating;
  return Kind::string;
}

// Whether valid UTF-8 text holds only the characters a YAML stream may
// carry as they stand (YAML 1.2's printable set: tab, line feed, carriage
// return, U+0020..U+007E, U+0085, U+00A0..U+D7FF, U+E000..U+FFFD and beyond
// U+FFFF). The core's reader refuses a whole file holding any other, and
// libfyaml takes a raw NUL for the end of the text, silently cutting the
// scalar and the rest of the document. Escapes in double-quoted scalars
// ("\0", "\x01") are text like any other and stay allowed.
bool printable(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char byte = p[i];
    if (byte >= 0x20 && byte < 0x7F) continue;
    if (byte < 0x20) {
      if (byte != '\t' && byte != '\n' && byte != '\r') return false;
    } else if (byte == 0x7F) {
      return false;
    } else if (byte == 0xC2) {
      // U+0080..U+009F are C2 80..C2 9F; only U+0085 (next line) passes.
      if (p[i + 1] < 0xA0 && p[i + 1] != 0x85) return false;
    } else if (byte == 0xEF) {
      // U+FFFE and U+FFFF are EF BF BE and EF BF BF.
      if (p[i + 1] == 0xBF && p[i + 2] >= 0xBE) return false;
    }
  }
  return true;
}

void append_escape(std::string& out, char32_t cp) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
}

}  // namespace

std::optional<Parsed> parse(std::string_view text) {
  // libfyaml's scanner can loop forever on some bytes that are not UTF-8
  // (a directive line "%" followed by one): it never sees such text.
  if (!is_valid_utf8(text) || !printable(text)) return std::nullopt;
  std::string rewritten;
  if (text.find("''") != std::string_view::npos) {
    std::vector<Span> spans;
    if (!escaped_single_quoted(text, spans)) return std::nullopt;
    if (!spans.empty()) {
      rewritten = double_quoted_source(text, spans);
      text = rewritten;
    }
  }
  Document doc;
  switch (load_one_document(text, doc)) {
    case Load::refused:
      return std::nullopt;  // e.g. a key given twice
    case Load::no_document:
      return Parsed{};
    case Load::one_document:
      break;
  }
  DocumentWalk walk(doc.get(), text.size());
  if (!walk.run()) return std::nullopt;
  // With every alias expanded the anchors are dead weight, and a copied
  // subtree would otherwise define the same anchor twice.
  std::vector<fy_node*> anchored;
  void* iter = nullptr;
  while (fy_anchor* anchor = fy_document_anchor_iterate(doc.get(), &iter)) anchored.push_back(fy_anchor_node(anchor));
  for (fy_node* node : anchored) fy_node_remove_anchor(node);
  return Parsed{std::move(doc), walk.holds_folded(), walk.holds_empty_items(), walk.holds_flow_plain(),
                walk.take_odd_key_values()};
}

Document new_document() {
  const SilentDiag diag;
  if (!diag.diag) return nullptr;
  const fy_parse_cfg cfg = parse_config(diag);
  return Document(fy_document_create(&cfg));
}

Kind kind_of(fy_node* node) {
  if (!node) return Kind::null;
  switch (fy_node_get_type(node)) {
    case FYNT_MAPPING:
      return Kind::mapping;
    case FYNT_SEQUENCE:
      return Kind::sequence;
    case FYNT_SCALAR:
      break;
  }
  std::size_t tag_length = 0;
  if (const char* tag = fy_node_get_tag(node, &tag_length)) {
    const std::string_view t(tag, tag_length);
    if (t == "tag:yaml.org,2002:str" || t == "!") return Kind::string;
    if (t == "tag:yaml.org,2002:int") return Kind::integer;
    if (t == "tag:yaml.org,2002:float") return Kind::floating;
    if (t == "tag:yaml.org,2002:bool") return Kind::boolean;
    if (t == "tag:yaml.org,2002:null") return Kind::null;
    // Any other tag: the value under it counts.
  }
  if (fy_node_get_style(node) != FYNS_PLAIN) return Kind::string;
  return plain_kind(scalar_text(node));
}

std::optional<std::string_view> string_of(fy_node* node) {
  if (kind_of(node) != Kind::string) return std::nullopt;
  return scalar_text(node);
}

std::optional<std::uint64_t> unsigned_of(fy_node* node) {
  if (kind_of(node) != Kind::integer) return std::nullopt;
  std::string_view text = scalar_text(node);
  int base = 10;
  if (text.starts_with("0o")) {
    base = 8;
    text.remove_prefix(2);
  } else if (text.starts_with("0x")) {
    base = 16;
    text.remove_prefix(2);
  } else if (text.starts_with("+")) {
    text.remove_prefix(1);
  }
  if (!is_digits(text, base)) return std::nullopt;  // a negative number, or a tagged non-number
  std::uint64_t value = 0;
  for (char c : text) {
    const unsigned digit = c <= '9' ? static_cast<unsigned>(c - '0') : static_cast<unsigned>((c | 0x20) - 'a' + 10);
    if (value > (UINT64_MAX - digit) / static_cast<unsigned>(base)) return std::nullopt;
    value = value * static_cast<unsigned>(base) + digit;
  }
  return value;
}

fy_node_pair* find_pair(fy_node* map, std::string_view key) {
  if (!map || fy_node_get_type(map) != FYNT_MAPPING) return nullptr;
  void* iter = nullptr;
  while (fy_node_pair* pair = fy_node_mapping_iterate(map, &iter)) {
    if (auto text = string_of(fy_node_pair_key(pair)); text && *text == key) return pair;
  }
  return nullptr;
}

fy_node* find_value(fy_node* map, std::string_view key) {
  fy_node_pair* pair = find_pair(map, key);
  return pair ? fy_node_pair_value(pair) : nullptr;
}

std::vector<fy_node*> items(fy_node* sequence) {
  std::vector<fy_node*> out;
  if (!sequence || fy_node_get_type(sequence) != FYNT_SEQUENCE) return out;
  out.reserve(static_cast<std::size_t>(fy_node_sequence_item_count(sequence)));
  void* iter = nullptr;
  while (fy_node* item = fy_node_sequence_iterate(sequence, &iter)) out.push_back(item);
  return out;
}

std::vector<fy_node_pair*> pairs(fy_node* mapping) {
  std::vector<fy_node_pair*> out;
  if (!mapping || fy_node_get_type(mapping) != FYNT_MAPPING) return out;
  void* iter = nullptr;
  while (fy_node_pair* pair = fy_node_mapping_iterate(mapping, &iter)) out.push_back(pair);
  return out;
}

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '"' || byte == '\\') {
      out += '\\';
      out += static_cast<char>(byte);
      ++i;
    } else if (byte < 0x20 || byte == 0x7F) {
      append_escape(out, byte);
      ++i;
    } else if (byte < 0x80) {
      out += static_cast<char>(byte);
      ++i;
    } else {
      // Valid UTF-8 by the time names get here; the characters YAML does
      // not allow unescaped (C1 controls, line and paragraph separators,
      // the byte-order mark) are escaped.
      const std::size_t begin = i;
      const char32_t cp = next_code_point(text, i).value_or(kReplacementCharacter);
      if ((cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF || cp == 0xFFFE ||
          cp == 0xFFFF)
        append_escape(out, cp);
      else
        out.append(text.substr(begin, i - begin));
    }
  }
  out += '"';
  return out;
}

fy_node* build(fy_document* doc, std::string_view snippet) {
  if (!is_valid_utf8(snippet)) return nullptr;  // as in parse
  char* copy = copy_for_libfyaml(snippet);
  if (!copy) return nullptr;
  return fy_node_build_from_malloc_string(doc, copy, snippet.size());
}

namespace {

// The same value with the same tag, as a double-quoted scalar: that style
// holds any value, and the writer copies it unchanged.
fy_node* double_quoted_copy(fy_document* doc, fy_node* node) {
  std::string snippet;
  std::size_t tag_length = 0;
  if (const char* tag = fy_node_get_tag(node, &tag_length)) {
    constexpr std::string_view kCoreTags = "tag:yaml.org,2002:";
    const std::string_view text(tag, tag_length);
    if (text.starts_with(kCoreTags))
      snippet = "!!" + std::string(text.substr(kCoreTags.size())) + " ";
    else
      snippet = "!<" + std::string(text) + "> ";
  }
  snippet += quoted(scalar_text(node));
  return build(doc, snippet);
}

// libfyaml 0.7.12 keeps a plain scalar plain wherever it is written: one
// that holds a flow indicator, legal in the block context it was read in
// ("a: x,*b]"), comes out inside a flow collection, where another reader
// splits it into items, or reads an alias out of it. A lone "?", legal in a
// flow collection written on one line, comes out at the end of a line of
// one written on several, where it opens an explicit key and the text no
// longer reads; one that begins with ":" no longer reads there once it
// carries a tag.
bool plain_with_flow_indicator(fy_node* node) {
  return fy_node_get_type(node) == FYNT_SCALAR && fy_node_get_style(node) == FYNS_PLAIN &&
         misread_in_flow(scalar_text(node));
}

// Replaces every scalar the writer would get wrong; false when one of them
// cannot be replaced (the caller then writes nothing rather than a changed
// value). Iterative: the tree is as deep as the input allowed.
bool replace_wrongly_emitted(fy_document* doc, bool folded, bool empty_items, bool flow_plain) {
  fy_node* root = fy_document_root(doc);
  if (!root) return true;
  // `in_flow`: the node is written inside a flow collection, where
  // everything below is written in flow style too.
  auto wrong = [folded, flow_plain](fy_node* node, bool in_flow) {
    return (folded && emitted_wrongly(node)) || (flow_plain && in_flow && plain_with_flow_indicator(node));
  };
  if (wrong(root, false)) {
    fy_node* copy = double_quoted_copy(doc, root);
    return copy && fy_document_set_root(doc, copy) == 0;
  }
  struct Pending {
    fy_node* node;
    bool in_flow;
  };
  std::vector<Pending> pending{{root, false}};
  while (!pending.empty()) {
    const auto [node, node_in_flow] = pending.back();
    pending.pop_back();
    const bool in_flow = node_in_flow || fy_node_get_style(node) == FYNS_FLOW;
    if (fy_node_get_type(node) == FYNT_MAPPING) {
      for (fy_node_pair* pair : pairs(node)) {
        // set_key and set_value free the node they replace.
        if (fy_node* key = fy_node_pair_key(pair); key && wrong(key, in_flow)) {
          fy_node* copy = double_quoted_copy(doc, key);
          if (!copy || fy_node_pair_set_key(pair, copy) != 0) {
            if (copy) fy_node_free(copy);
            return false;
          }
        } else if (key) {
          pending.push_back({key, in_flow});
        }
        if (fy_node* value = fy_node_pair_value(pair); value && wrong(value, in_flow)) {
          fy_node* copy = double_quoted_copy(doc, value);
          if (!copy || fy_node_pair_set_value(pair, copy) != 0) {
            if (copy) fy_node_free(copy);
            return false;
          }
        } else if (value) {
          pending.push_back({value, in_flow});
        }
      }
    } else if (fy_node_get_type(node) == FYNT_SEQUENCE) {
      for (fy_node* item : items(node)) {
        const bool empty = empty_items && empty_plain(item);
        if (!empty && !wrong(item, in_flow)) {
          pending.push_back({item, in_flow});
          continue;
        }
        fy_node* copy = empty ? build(doc, "~") : double_quoted_copy(doc, item);
        if (!copy || fy_node_sequence_insert_before(node, item, copy) != 0) {
          if (copy) fy_node_free(copy);
          return false;
        }
        fy_node_free(fy_node_sequence_remove(node, item));
      }
    }
  }
  return true;
}

}  // namespace

namespace {

struct EmitterDeleter {
  void operator()(fy_emitter* emitter) const noexcept { fy_emitter_destroy(emitter); }
};

// The writer's output goes straight into the result: no buffer of its own
// to grow, copy and free (a few megabytes for a large subscription).
int append_output(fy_emitter*, fy_emitter_write_type, const char* text, int length, void* userdata) {
  try {
    static_cast<std::string*>(userdata)->append(text, static_cast<std::size_t>(length));
    return length;
  } catch (...) {
    return -1;
  }
}

}  // namespace

std::optional<std::string> emit(fy_document* doc, bool may_hold_folded, bool may_hold_empty_items,
                                std::size_t size_hint, bool may_hold_flow_plain) {
  if ((may_hold_folded || may_hold_empty_items || may_hold_flow_plain) &&
      !replace_wrongly_emitted(doc, may_hold_folded, may_hold_empty_items, may_hold_flow_plain))
    return std::nullopt;
  const SilentDiag diag;
  if (!diag.diag) return std::nullopt;
  std::string text;
  text.reserve(size_hint);
  fy_emitter_cfg cfg{};
  cfg.flags = static_cast<fy_emitter_cfg_flags>(FYECF_MODE_ORIGINAL | FYECF_WIDTH_INF | FYECF_INDENT_2);
  cfg.output = append_output;
  cfg.userdata = &text;
  cfg.diag = diag.diag;
  std::unique_ptr<fy_emitter, EmitterDeleter> emitter(fy_emitter_create(&cfg));
  if (!emitter || fy_emit_document(emitter.get(), doc) != 0) return std::nullopt;
  return text;
}

}  // namespace vellmora::engine::yaml
