// An IPC call as the shell receives it: a JSON envelope {"name", "args"},
// the command looked up by its exact name, and every argument read the way
// command bodies read them. A read that succeeds must give the value the
// argument holds; one that fails must say why.

#include <cstdint>
#include <string>

#include <boost/json/parse.hpp>

#include "commands/dispatcher.hpp"
#include "fuzz_support.hpp"

using namespace vellmora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzzing::as_text(data, size);
  boost::system::error_code error;
  const boost::json::value envelope = boost::json::parse(input, error);
  if (error || !envelope.is_object()) return 0;
  const auto* name = envelope.get_object().if_contains("name");
  const auto* args_value = envelope.get_object().if_contains("args");
  if (!name || !name->is_string()) return 0;
  const std::string_view command(name->get_string());
  if (const auto* found = commands::find_command(command); found && found->name != command)
    fuzzing::fail("a command found under another name", input);
  if (!args_value || !args_value->is_object()) return 0;
  const boost::json::object& args = args_value->get_object();

  const auto check_reason = [&](const commands::ArgReader& reader, bool ok) {
    if (!ok && reader.error.empty()) fuzzing::fail("a failed read without a reason", input);
  };
  for (const auto& entry : args) {
    const std::string_view key(entry.key());
    const boost::json::value& value = entry.value();
    commands::ArgReader r1{command, args, {}}, r2{command, args, {}}, r3{command, args, {}};
    auto text = r1.text(key);
    check_reason(r1, text.has_value());
    if (text && (!value.is_string() || *text != std::string_view(value.get_string())))
      fuzzing::fail("text read wrong", input);
    auto flag = r2.boolean(key);
    check_reason(r2, flag.has_value());
    if (flag && (!value.is_bool() || *flag != value.get_bool()))
      fuzzing::fail("boolean read wrong", input);
    auto number = r3.whole_number(key);
    check_reason(r3, number.has_value());
    if (number && !((value.is_uint64() && value.get_uint64() == *number) ||
                    (value.is_int64() && value.get_int64() >= 0 &&
                     static_cast<std::uint64_t>(value.get_int64()) == *number)))
      fuzzing::fail("whole number read wrong", input);
    commands::ArgReader o{command, args, {}};
    const bool optional_ok =
        o.optional_text(key) && o.optional_boolean(key) && o.optional_whole_number(key);
    if (optional_ok != value.is_null()) {
      if (optional_ok) fuzzing::fail("one value read as text, boolean and number", input);
    }
    check_reason(o, optional_ok);
  }
  commands::ArgReader missing{command, args, {}};
  if (!args.contains("\x01missing")) {
    if (missing.text("\x01missing") || missing.error.empty())
      fuzzing::fail("a missing argument was read", input);
    if (auto absent = missing.optional_text("\x01missing"); !absent || *absent)
      fuzzing::fail("an absent optional argument was not absent", input);
  }
  return 0;
}
