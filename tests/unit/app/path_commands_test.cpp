#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "app/path_commands.hpp"

namespace vellmora::app {
namespace {

TEST(PathCommands, TextOperations) {
  struct Case {
    const char* command;
    const char* args;
    bool ok;
    const char* answer;  // JSON
  };
  const Case cases[] = {
      {"basename", R"({"path":"/a/b/file.txt"})", true, R"("file.txt")"},
      {"basename", R"({"path":"/a/b/file.txt","ext":".txt"})", true, R"("file")"},
      {"basename", R"({"path":"/a/b/"})", true, R"("b")"},
      {"dirname", R"({"path":"/a/b/file.txt"})", true, R"("/a/b")"},
      {"dirname", R"({"path":"file.txt"})", true, R"(".")"},
      {"extname", R"({"path":"/a/b/file.tar.gz"})", true, R"("gz")"},
      {"extname", R"({"path":"/a/b/file"})", false, ""},
      {"is_absolute", R"({"path":"/a"})", true, "true"},
      {"is_absolute", R"({"path":"a/b"})", true, "false"},
      {"normalize", R"({"path":"/a/./b/../c/"})", true, R"("/a/c")"},
      {"normalize", R"({"path":""})", true, R"(".")"},
      {"join", R"({"paths":["/a","b","../c"]})", true, R"("/a/c")"},
      {"join", R"({"paths":["/a",1]})", false, ""},
      {"join", R"({})", false, ""},
      {"basename", R"({})", false, ""},
      {"basename", R"({"path":7})", false, ""},
      {"resolve_directory", R"({"path":"x"})", false, ""},
  };
  for (const Case& c : cases) {
    auto result = run_path_command(c.command, boost::json::parse(c.args).as_object());
    ASSERT_EQ(result.has_value(), c.ok)
        << c.command << " " << c.args << ": "
        << (result ? boost::json::serialize(*result) : result.error());
    if (c.ok) {
      EXPECT_EQ(boost::json::serialize(*result), c.answer) << c.command << " " << c.args;
    }
  }
}

}  // namespace
}  // namespace vellmora::app
