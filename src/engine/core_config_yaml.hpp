#pragma once
// The small layer over libfyaml that the core configuration code works
// with: a bounded parse, typed looks at nodes (tags looked through), keyed
// lookups, quoted scalars we generate, and the writer.

#include <libfyaml.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellmora::engine::yaml {

struct DocumentDeleter {
  void operator()(fy_document* document) const noexcept { fy_document_destroy(document); }
};
using Document = std::unique_ptr<fy_document, DocumentDeleter>;

// One parsed YAML document. `doc` is empty for a stream without any
// document (empty text, only comments): that is no failure, the root is
// then null.
struct Parsed {
  Document doc;
  // False when the text holds no folded block scalar with a character
  // beyond ASCII, so the writer need not look for one.
  bool may_hold_folded = true;
  // False when no empty plain scalar is a sequence item or anchored (so
  // that an alias could make it one), so no sequence item is one.
  bool may_hold_empty_items = true;
  // False when no plain scalar that reads otherwise in a flow collection
  // (one holding a flow indicator ",", "[", "]", "{", "}", legal in a block
  // context but not in a flow one, or a "?", or beginning with ":") stands
  // in a flow collection or inside an anchor, whose copies may stand in
  // one: none is then written in flow style.
  bool may_hold_flow_plain = true;
  // The values of the top-level mapping under which a mapping key stands
  // that the proxy core's reader (gopkg.in/yaml.v3) reads as other text
  // than libfyaml holds: one with a tag other than "!!str" or "!", a "<<"
  // left after merging, an empty or null key, or one that is no scalar.
  std::vector<fy_node*> odd_key_values;
  fy_node* root() const { return doc ? fy_document_root(doc.get()) : nullptr; }
  bool holds_odd_key(fy_node* value) const {
    return std::find(odd_key_values.begin(), odd_key_values.end(), value) != odd_key_values.end();
  }
};

// Parses exactly one document. Text that is not valid UTF-8, or that holds
// a character a YAML stream may not carry as it stands (a raw control
// character, U+FFFE, U+FFFF), is refused before libfyaml sees it. One walk
// over the tree as built then checks it and resolves it: it refuses
// duplicate keys (before aliases are expanded and again after merging), a
// tag holding (once its %-escapes are decoded) a character YAML allows in a
// tag only escaped, such as a flow indicator in a short one, since libfyaml
// would write it decoded; an anchor name the core's reader cannot read (it
// takes ASCII letters, digits, "-" and "_" only); nesting deeper than
// kMaxYamlDepth and aliases that would expand it beyond kMaxYamlNodes, make
// up more of it than its size allows (a share falling from 99 % to 10 % as
// it grows) or make it weigh more than a few times the text's own size,
// each counted before the alias is expanded; a second document refuses the
// text. Aliases and merge keys are expanded and anchors dropped, so every
// value stands on its own wherever it is copied. The document keeps its own
// copy of the text.
std::optional<Parsed> parse(std::string_view text);

// A fresh empty document for output (nothing to outlive).
Document new_document();

enum class Kind { null, boolean, integer, floating, string, mapping, sequence, other };

// The type of a value as a YAML 1.2 core-schema reader sees it. A tag of
// the core schema decides; any other tag is looked through (the tagged
// value counts). Quoted and block scalars are strings.
Kind kind_of(fy_node* node);

// The text of a string-kind scalar, else none.
std::optional<std::string_view> string_of(fy_node* node);
// A non-negative integer-kind scalar's value (decimal, 0o, 0x), else none.
std::optional<std::uint64_t> unsigned_of(fy_node* node);

// The pair whose key is the string `key`; null when absent or `map` is no
// mapping.
fy_node_pair* find_pair(fy_node* map, std::string_view key);
fy_node* find_value(fy_node* map, std::string_view key);

// The items of a sequence node, in order (empty for anything else).
std::vector<fy_node*> items(fy_node* sequence);
std::vector<fy_node_pair*> pairs(fy_node* mapping);

// A double-quoted YAML scalar literal of `text` (UTF-8), escaping what the
// double-quoted style needs.
std::string quoted(std::string_view text);
// A node built from a YAML snippet in `doc`; null on failure (also for a
// snippet that is not valid UTF-8).
fy_node* build(fy_document* doc, std::string_view snippet);

// The document as YAML text; none when the writer fails. Scalars in a
// style the library writes wrongly are first replaced in `doc` by the same
// value and tag in a style it writes correctly; `may_hold_folded` false
// says there is none (nodes built from our own snippets never fold).
// Empty plain sequence items are written as "~" (the same null), which
// libfyaml reads back where it cannot read an empty one; `may_hold_empty_items`
// false says there is none. A plain scalar holding a flow indicator, which
// the writer would copy as it stands into a flow collection where it reads
// as several items (or aliases), is written double-quoted, and so are a lone
// "?" there, which it may put at the end of a line, and one beginning with
// ":";
// `may_hold_flow_plain` false says there is none. (The flags of a Parsed
// hold for its document as long as nothing puts one of its nodes into a flow
// collection.) `size_hint`: the bytes to make room for at once.
std::optional<std::string> emit(fy_document* doc, bool may_hold_folded = true, bool may_hold_empty_items = true,
                                std::size_t size_hint = 0, bool may_hold_flow_plain = true);

}  // namespace vellmora::engine::yaml

namespace vellmora::engine {

// The first item of a proxy-groups sequence whose "name" is the string
// "GLOBAL"; null when there is none.
fy_node* find_global_group(fy_node* proxy_groups);

}  // namespace vellmora::engine
