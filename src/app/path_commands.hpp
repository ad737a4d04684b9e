#pragma once
// The path facility's commands that the page may call: pure text operations
// on paths (nothing is read from or written to disk).

#include <expected>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace vellmora::app {

// basename, dirname, extname, is_absolute, join, normalize and resolve; the
// answer's JSON value, or a refusal text (bad arguments, other commands).
std::expected<boost::json::value, std::string> run_path_command(std::string_view command,
                                                                const boost::json::object& args);

}  // namespace vellmora::app
