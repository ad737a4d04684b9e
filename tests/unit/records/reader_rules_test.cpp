// The shared reading rules, applied to every record through one table of
// generated cases per record: each record is described once (its keys, their
// kinds, a valid value each, its extra-key policy) and the cases below are
// derived from that description.

#include <cctype>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "records/readers.hpp"

namespace vellmora {
namespace {

using Kind = ReadError::Kind;
using records::ExtraKeys;

// Picks which value rules cases_for derives for a member. A record member has no block of its own,
// so it gets the key rules and the null refusal only.
enum class Type { text, optional_text, u16, u32, u64, any, name, list, record };

// The key must start with a lower-case ASCII letter, because rule 2 upper-cases that letter and
// expects a different key. A list value needs at least one element, because rule 9 doubles its
// contents.
struct Member {
  std::string key;
  std::string value;  // valid JSON text for the field
  Type type;
  // False means the key may be absent. Whether null is allowed is a separate matter, decided by
  // the type: a notice's fingerprint may be left out but may not be null.
  bool required = true;
};

// Reads a document; nullopt when accepted, else the kind of refusal.
using Reader = std::function<std::optional<Kind>(std::string_view)>;

// Drops the value and keeps the refusal kind, so that readers returning different record types all
// fit the one Reader signature.
template <typename T>
std::optional<Kind> outcome(const ReadResult<T>& result) {
  if (result) return std::nullopt;
  return result.error().kind;
}

// With a prefix and suffix, each generated record is placed between them and the whole text goes
// to the reader. The extra-key policy describes the record itself, not the document around it.
struct RecordSpec {
  std::string name;
  Reader read;
  std::vector<Member> members;
  ExtraKeys extra_keys;
  // The record may stand inside a larger document that is valid on its own.
  std::string prefix = {};
  // Has to close exactly what the prefix opens. The cut-short case drops the last character of the
  // whole input and expects end_of_input, so that character must be a closing one.
  std::string suffix = {};
};

std::string render(const std::vector<Member>& members) {
  std::string out = "{";
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i) out += ",";
    out += "\"" + members[i].key + "\":" + members[i].value;
  }
  return out + "}";
}

struct Case {
  std::string name;
  std::string input;
  std::optional<Kind> expected;  // nullopt: accepted
  // Takes precedence over expected, which is left at nullopt in these cases and would otherwise
  // read as accepted.
  bool any_refusal = false;      // refused, the kind does not matter
};

// Meant for integer types only: u64 is served by the default branch, and so would be a type that
// is no integer. The caller checks is_integer first.
std::string max_of(Type type) {
  switch (type) {
    case Type::u16:
      return "65535";
    case Type::u32:
      return "4294967295";
    default:
      return "18446744073709551615";
  }
}

// One more than max_of for the same type, for example 65536 against 65535 for u16. The limits are
// text because 18446744073709551616 does not fit a 64-bit integer.
std::string beyond(Type type) {
  switch (type) {
    case Type::u16:
      return "65536";
    case Type::u32:
      return "4294967296";
    default:
      return "18446744073709551616";
  }
}

bool is_integer(Type type) {
  return type == Type::u16 || type == Type::u32 || type == Type::u64;
}
// A name is left out although it is a JSON string too: it must match a known spelling, so the
// arbitrary texts of rule 8 would be refused for it.
bool is_text(Type type) {
  return type == Type::text || type == Type::optional_text;
}

// Starts from the valid record and changes one thing per case, so that a refusal can be traced to
// that change. The result owns its strings and does not refer back to the spec.
std::vector<Case> cases_for(const RecordSpec& spec) {
  std::vector<Case> cases;
  const auto& base = spec.members;
  auto wrap = [&](const std::string& record) { return spec.prefix + record + spec.suffix; };
  auto with = [&](std::vector<Member> members) { return wrap(render(members)); };
  auto refused = [&](std::string name, std::string input, Kind kind) {
    cases.push_back({std::move(name), std::move(input), kind});
  };
  auto accepted = [&](std::string name, std::string input) {
    cases.push_back({std::move(name), std::move(input), std::nullopt});
  };
  // For input where only the refusal is fixed. Use it when the text is malformed or when two
  // faults compete, so that the test does not tie the reader to one error kind.
  auto broken = [&](std::string name, std::string input) {
    cases.push_back({std::move(name), std::move(input), std::nullopt, true});
  };
  const std::string valid = with(base);
  // Decides the expectation wherever a case puts an undefined key into the record: passed over
  // when true, refused as extra_key when false.
  const bool skip = spec.extra_keys == ExtraKeys::skip;

  // Rule 1: one value, whitespace around it, nothing else.
  accepted("rule1 valid record", valid);
  accepted("rule1 line feed after", valid + "\n");
  accepted("rule1 whitespace around", " \t\r\n" + valid + " \r\n\t ");
  refused("rule1 second record after", valid + valid, Kind::trailing);
  refused("rule1 second record after a line feed", valid + "\n" + valid, Kind::trailing);
  refused("rule1 stray character after", valid + " x", Kind::trailing);
  // The NUL is built with an explicit length, since appending the literal "\0" would stop at its
  // terminator and add nothing.
  refused("rule1 NUL after", valid + std::string(1, '\0'), Kind::trailing);
  // A form feed counts as space for C's isspace but is not JSON whitespace, so a reader built on
  // isspace would wrongly let it pass.
  refused("rule1 form feed after", valid + "\f", Kind::trailing);
  broken("rule1 byte-order mark before", "\xEF\xBB\xBF" + valid);
  broken("rule1 stray character before", "x" + valid);
  refused("rule1 empty input", "", Kind::end_of_input);
  refused("rule1 whitespace only", "  \n", Kind::end_of_input);
  refused("rule1 cut short", valid.substr(0, valid.size() - 1), Kind::end_of_input);
  // These inputs replace the whole document. With a prefix they would test the enclosing record
  // instead of the one described.
  if (spec.prefix.empty()) {
    refused("rule1 array instead of object", "[]", Kind::wrong_kind);
    refused("rule1 string instead of object", "\"x\"", Kind::wrong_kind);
    refused("rule1 null instead of object", "null", Kind::wrong_kind);
  }
  // Expects missing_key, so every spec needs at least one required member.
  refused("rule5 empty object", wrap("{}"), Kind::missing_key);

  for (std::size_t i = 0; i < base.size(); ++i) {
    const Member& m = base[i];
    // Copies the members on each call, so one replacement never carries over into the next case.
    auto replaced = [&](std::string value) {
      auto members = base;
      members[i].value = std::move(value);
      return with(members);
    };
    const std::string at = " (" + m.key + ")";

    // Rule 2: exact keys after unescaping.
    {
      auto members = base;
      // Spell the first character as a \u escape.
      char first[7];
      std::snprintf(first, sizeof first, "\\u%04x", static_cast<unsigned>(m.key[0]));
      members[i].key = first + m.key.substr(1);
      accepted("rule2 escaped key" + at, with(members));
    }
    {
      auto members = base;
      members[i].key[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(m.key[0])));
      // The renamed key is both unknown and the cause of a missing one. A skipping record reports
      // the absence, a refusing record the unknown key. Optional members are left out because
      // their absence is no fault.
      if (m.required) {
        refused("rule2 key in other case" + at, with(members),
                skip ? Kind::missing_key : Kind::extra_key);
      }
      // Puts the correct member back in front of the renamed one, so that the other spelling is
      // the only oddity left. It must count as an extra key, not as a repeat of the defined one.
      members.insert(members.begin() + static_cast<std::ptrdiff_t>(i), base[i]);
      if (skip) {
        accepted("rule2 key in other case beside the key" + at, with(members));
      } else {
        refused("rule2 key in other case beside the key" + at, with(members), Kind::extra_key);
      }
    }

    // Rule 3: a defined key twice, even with an equal value.
    {
      auto members = base;
      members.push_back(m);
      refused("rule3 repeated key, equal value" + at, with(members), Kind::repeated_key);
      members = base;
      // The copy now stands in front, so the original is the repeat. For a record with one member
      // this gives the same text as the case above.
      members.insert(members.begin(), m);
      refused("rule3 repeated key first" + at, with(members), Kind::repeated_key);
    }

    // Rule 5: required keys.
    {
      auto members = base;
      members.erase(members.begin() + static_cast<std::ptrdiff_t>(i));
      if (m.required) {
        refused("rule5 required key absent" + at, with(members), Kind::missing_key);
      } else {
        accepted("rule5 optional key absent" + at, with(members));
      }
    }

    // Rule 6: null only for "text or null" (and inside general values).
    if (m.type == Type::optional_text || m.type == Type::any) {
      accepted("rule6 null accepted" + at, replaced("null"));
    } else {
      refused("rule6 null refused" + at, replaced("null"), Kind::wrong_kind);
    }

    // Rule 7: integers as plain digits within range.
    if (is_integer(m.type)) {
      accepted("rule7 zero" + at, replaced("0"));
      accepted("rule7 largest" + at, replaced(max_of(m.type)));
      refused("rule7 beyond the range" + at, replaced(beyond(m.type)), Kind::out_of_range);
      // A one with forty zeros is too large even for 64 bits, so it covers readers that switch to
      // floating point or wrap around while collecting digits.
      refused("rule7 far beyond the range" + at, replaced("1" + std::string(40, '0')),
              Kind::out_of_range);
      refused("rule7 negative" + at, replaced("-1"), Kind::out_of_range);
      refused("rule7 minus zero" + at, replaced("-0"), Kind::out_of_range);
      refused("rule7 fraction" + at, replaced("3600.0"), Kind::out_of_range);
      refused("rule7 exponent" + at, replaced("3.6e3"), Kind::out_of_range);
      refused("rule7 capital exponent" + at, replaced("1E2"), Kind::out_of_range);
      refused("rule7 string of digits" + at, replaced("\"3600\""), Kind::wrong_kind);
      refused("rule7 boolean" + at, replaced("true"), Kind::wrong_kind);
      broken("rule7 leading zero" + at, replaced("01"));
      broken("rule7 plus sign" + at, replaced("+1"));
    }

    // Rule 8: strings.
    if (is_text(m.type)) {
      accepted("rule8 surrogate pair" + at, replaced(R"("\ud83d\ude00")"));
      accepted("rule8 escaped control character" + at, replaced(R"("a\u0001\n\t")"));
      accepted("rule8 Chinese text" + at, replaced("\"维尔莫拉\""));
      broken("rule8 unpaired high surrogate" + at, replaced(R"("\ud83d")"));
      broken("rule8 unpaired low surrogate" + at, replaced(R"("\ude00x")"));
      broken("rule8 raw control character" + at, replaced("\"a\x01\""));
      broken("rule8 raw line feed" + at, replaced("\"a\nb\""));
      broken("rule8 invalid UTF-8" + at, replaced("\"\xff\""));
      // The bytes C0 AF spell "/" (2F) in two bytes where one is enough, which UTF-8 forbids.
      broken("rule8 overlong UTF-8" + at, replaced("\"\xc0\xaf\""));
      broken("rule8 bad escape" + at, replaced(R"("\x41")"));
      refused("rule8 number for text" + at, replaced("1"), Kind::wrong_kind);
      refused("rule8 object for text" + at, replaced("{}"), Kind::wrong_kind);
      refused("rule8 array for text" + at, replaced("[\"a\"]"), Kind::wrong_kind);
    }
    if (m.type == Type::name) {
      refused("rule8 number for name" + at, replaced("1"), Kind::wrong_kind);
      // Builds for example {"global":null}, an object with the valid name as its key. It must not
      // pass as another way to write the name.
      refused("rule8 object form of a name" + at, replaced("{" + m.value + ":null}"),
              Kind::wrong_kind);
      // The value has the right kind, a string, but matches no name, hence unknown_name and not
      // wrong_kind.
      refused("rule8 unknown name" + at, replaced("\"nonesuch\""), Kind::unknown_name);
      refused("rule8 empty name" + at, replaced("\"\""), Kind::unknown_name);
    }

    // Rule 9: arrays.
    if (m.type == Type::list) {
      accepted("rule9 empty array" + at, replaced("[]"));
      // Cuts the closing bracket from one copy and the opening bracket from the other: [x] becomes
      // [x,x]. An empty list would give [,] and break the case.
      std::string twice = m.value.substr(0, m.value.size() - 1) + "," + m.value.substr(1);
      accepted("rule9 two elements" + at, replaced(twice));
      broken("rule9 trailing comma in array" + at,
             replaced(m.value.substr(0, m.value.size() - 1) + ",]"));
      refused("rule9 object for array" + at, replaced("{}"), Kind::wrong_kind);
      refused("rule9 string for array" + at, replaced("\"a\""), Kind::wrong_kind);
      refused("rule9 null element" + at, replaced("[null]"), Kind::wrong_kind);
    }
  }

  // Rule 4: extra keys, wherever they stand.
  const std::string extra_value =
      R"({"a":[1,2.5,-0,1e999999,{"b":null,"b":"\ud83d\ude00"}],"c":true})";
  // The extra value holds a number too large for a double, and a key repeated inside a nested
  // object. Skipping must check the form only and not apply the rules for values that are read.
  // Both positions are tried, since an extra key may come before or after the defined ones.
  for (const char* where : {"first", "last"}) {
    auto members = base;
    Member extra{"extra", extra_value, Type::any};
    // Compares as std::string because comparing two char pointers would compare addresses, not
    // text.
    if (std::string(where) == "first") {
      members.insert(members.begin(), extra);
    } else {
      members.push_back(extra);
    }
    if (skip) {
      accepted(std::string("rule4 extra key skipped, ") + where, with(members));
    } else {
      refused(std::string("rule4 extra key refused, ") + where, with(members), Kind::extra_key);
    }
  }
  {
    // The malformed values lead to refusal under both policies, for the key or for the value, so
    // the kind is left open. The deep value says something only where extra keys are skipped.
    auto members = base;
    members.push_back({"extra", "[1,]", Type::any});
    broken("rule4 skipped value must be well-formed", with(members));
    members.back().value = "\"\xff\"";
    broken("rule4 skipped string must be UTF-8", with(members));
    members.back().value =
        "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]"
        "]]]]]]]]]]]]]]]]";
    if (skip) {
      accepted("rule4 skipped value nests deep", with(members));
    }
  }

  // Rule 9: trailing comma in the record's own object.
  {
    std::string record = render(base);
    // Inserts before the closing brace and before wrapping, so the comma lands in the record
    // itself: {"a":1} becomes {"a":1,}.
    record.insert(record.size() - 1, ",");
    broken("rule9 trailing comma in object", wrap(record));
  }
  return cases;
}

class ReaderRules : public testing::TestWithParam<RecordSpec> {};

// Runs once per spec and walks all its cases in one test, so each message carries the record and
// case name to tell them apart.
TEST_P(ReaderRules, EveryRuleHolds) {
  const RecordSpec& spec = GetParam();
  for (const Case& c : cases_for(spec)) {
    const std::optional<Kind> got = spec.read(c.input);
    if (c.any_refusal) {
      EXPECT_TRUE(got.has_value()) << spec.name << ": " << c.name << " was accepted: " << c.input;
    } else if (!c.expected) {
      // Reading *got in the message is fine because gtest evaluates it only on failure, and then
      // got holds a kind.
      EXPECT_FALSE(got.has_value()) << spec.name << ": " << c.name << " was refused ("
                                    << records::read_error_kind_name(*got) << "): " << c.input;
    } else {
      // Must be ASSERT, since the next check dereferences got. A failure here ends the test for
      // this record, and its remaining cases do not run.
      ASSERT_TRUE(got.has_value()) << spec.name << ": " << c.name << " was accepted: " << c.input;
      EXPECT_EQ(*got, *c.expected)
          << spec.name << ": " << c.name << " refused as " << records::read_error_kind_name(*got)
          << " instead of " << records::read_error_kind_name(*c.expected) << ": " << c.input;
    }
  }
}

// Reads a page as the top-level document, without the "data" member that parse_notice_reply
// expects around it.
std::optional<Kind> read_page(std::string_view input) {
  return outcome(records::read_record<service::Page>(input, *visit_notice_page().record));
}

// To add a record, list its members with valid values and the policy its reader follows; the cases
// come by themselves. CustomRule and Notice have no entry point of their own here, so each is
// tested as the single array element of a valid outer document. The prefix must therefore be
// complete enough that the outer record causes no refusal.
const RecordSpec kSpecs[] = {
    {"Launch",
     [](std::string_view in) { return outcome(parse_launch(in)); },
     {{"dir", R"("/home/u/.local/share/us.okrav.vellmora")", Type::text},
      {"binary", R"("/opt/vellmora/mihomo")", Type::text},
      {"port", "7890", Type::u16},
      {"api", "9090", Type::u16},
      {"secret", R"("0123456789abcdef")", Type::text}},
     ExtraKeys::skip},
    {"Saved",
     [](std::string_view in) { return outcome(parse_saved(in)); },
     {{"refresh_token", R"("rt-1")", Type::text},
      {"device_id", R"("8a4f1c1e-2d3b-4c5d-8e9f-0a1b2c3d4e5f")", Type::text}},
     ExtraKeys::skip},
    {"Settings",
     [](std::string_view in) { return outcome(parse_settings(in)); },
     {{"interval_seconds", "3600", Type::u64}},
     ExtraKeys::refuse},
    {"Snapshot",
     [](std::string_view in) { return outcome(parse_recovery_snapshot(in)); },
     {{"port", "7890", Type::u16},
      {"original", R"({"ProxyEnable":{"type":4,"bytes":[0,0,0,0]},"ProxyServer":null})",
       Type::any}},
     ExtraKeys::skip},
    {"Envelope",
     [](std::string_view in) { return outcome(parse_envelope(in)); },
     {{"payload", R"("eyJraW5kIjoiZW50cnkifQ==")", Type::text},
      {"signature", R"("untrusted comment: x")", Type::text}},
     ExtraKeys::refuse},
    {"Manifest",
     [](std::string_view in) { return outcome(parse_manifest(in)); },
     {{"kind", R"("vellmora-service-entry")", Type::text},
      {"sequence", "7", Type::u64},
      {"issued_at", "1700000000", Type::u64},
      {"expires_at", "1800000000", Type::u64},
      {"origins", R"(["https://api.vellmora.example"])", Type::list}},
     ExtraKeys::refuse},
    {"RoutingSettings",
     [](std::string_view in) { return outcome(parse_routing_settings(in)); },
     {{"mode", R"("global")", Type::name},
      {"rules", R"([{"kind":"DOMAIN-SUFFIX","value":"example.com","target":"DIRECT"}])",
       Type::list},
      {"global_target", R"("香港 01")", Type::optional_text, false}},
     ExtraKeys::refuse},
    {"CustomRule",
     [](std::string_view in) { return outcome(parse_routing_settings(in)); },
     {{"kind", R"("IP-CIDR")", Type::name},
      {"value", R"("10.0.0.0/8")", Type::text},
      {"target", R"("REJECT")", Type::text}},
     ExtraKeys::refuse,
     R"({"mode":"rule","rules":[)",
     "]}"},
    {"Page",
     read_page,
     {{"items", R"([{"id":1,"title":"t","content":"c","level":"info"}])", Type::list},
      {"page", "1", Type::u32},
      {"page_size", "20", Type::u32},
      {"total", "1", Type::u32}},
     ExtraKeys::skip},
    {"Notice",
     read_page,
     {{"id", "42", Type::u64},
      {"title", R"("维护通知")", Type::text},
      {"content", R"("**今晚** 维护")", Type::text},
      {"level", R"("critical")", Type::text},
      {"image_url", R"("https://img.vellmora.example/a.png")", Type::optional_text, false},
      {"published_at", R"("2026-01-01T00:00:00Z")", Type::optional_text, false},
      {"fingerprint", R"("abc")", Type::text, false}},
     ExtraKeys::skip,
     R"({"items":[)",
     R"(],"page":1,"page_size":20,"total":1})"},
    {"notices reply",
     [](std::string_view in) { return outcome(parse_notice_reply(in)); },
     {{"data", R"({"items":[],"page":1,"page_size":20,"total":0})", Type::record}},
     ExtraKeys::skip},
};

INSTANTIATE_TEST_SUITE_P(Records, ReaderRules, testing::ValuesIn(kSpecs),
                         [](const testing::TestParamInfo<RecordSpec>& param) {
                           // Test names may hold only letters, digits and underscores, so other
                           // characters are dropped: "notices reply" becomes "noticesreply". Names
                           // must stay non-empty and distinct after that.
                           std::string name;
                           for (char c : param.param.name) {
                             if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                           }
                           return name;
                         });

}  // namespace
}  // namespace vellmora
