// Reading a notices page: its checks and the fingerprints.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/digest.hpp"
#include "service/notices.hpp"

namespace vellmora::service {
namespace {

namespace json = boost::json;

// The three errors share a code and differ only in their text: kData for a reply of the wrong
// shape, kPaging for a wrong page, page size or number of items, kContent for a notice that breaks
// a rule of its own.
const AppError kData{"LOCAL_ERROR", "系统通知数据异常，请稍后刷新"};
const AppError kPaging{"LOCAL_ERROR", "系统通知分页异常，请稍后刷新"};
const AppError kContent{"LOCAL_ERROR", "系统通知内容异常，请稍后刷新"};

// Leaves out image_url and published_at, so each accepted notice built here also shows that both
// are optional.
json::object notice(std::uint64_t id, std::string title = "标题", std::string content = "内容") {
  return json::object{{"id", id}, {"title", title}, {"content", content}, {"level", "info"}};
}

// The defaults describe a valid first page of 20, so a test changes only the value it is about.
// total is not derived from items.
std::string reply(json::array items, std::uint32_t page = 1, std::uint32_t page_size = 20,
                  std::uint32_t total = 1) {
  return json::serialize(json::object{
      {"data", json::object{{"items", std::move(items)}, {"page", page}, {"page_size", page_size},
                            {"total", total}}}});
}

TEST(NoticePage, RefusalsByKind) {
  json::array twenty_one;
  // Ids run from 1 without repeats, so only the count, one above the page size of 20, can cause
  // the refusal.
  for (std::uint64_t i = 1; i <= 21; ++i) twenty_one.push_back(notice(i));
  auto number_date = notice(1);
  number_date["published_at"] = 5;
  struct Case {
    const char* name;
    std::string body;
    AppError expected;
  };
  // Each row breaks one rule and the error names the group it belongs to. The repeated page key
  // needs a check of its own, since a plain Boost.JSON parse keeps the last value and would let
  // the body through. The size rows lie just above the limits of 16,384 bytes for a title and
  // 262,144 for the content.
  const std::vector<Case> cases = {
      {"not JSON", "<html>", kData},
      {"data null", R"({"data":null})", kData},
      {"no data", R"({"items":[]})", kData},
      {"trailing text", reply({}) + "x", kData},
      {"published_at a number", reply({number_date}), kData},
      {"repeated page key", R"({"data":{"items":[],"page":1,"page":1,"page_size":20,"total":0}})", kData},
      {"other page", reply({}, 2), kPaging},
      {"page size 10", reply({}, 1, 10), kPaging},
      {"21 notices", reply(twenty_one), kPaging},
      {"id 0", reply({notice(0)}), kContent},
      {"repeated id", reply({notice(7), notice(7)}), kContent},
      {"title 16,385 bytes", reply({notice(1, std::string(16'385, 'a'))}), kContent},
      {"5,462 Chinese characters", reply({notice(1, [] {
                                            std::string t;
                                            // Each character takes three bytes in UTF-8, so 5,462
                                            // of them make 16,386 bytes. This shows that the title
                                            // limit counts bytes, not characters.
                                            for (int i = 0; i < 5462; ++i) t += "通";
                                            return t;
                                          }())}),
       kContent},
      {"content 262,145 bytes", reply({notice(1, "t", std::string(262'145, 'c'))}), kContent},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_notice_page(c.body, 1),
              Result<Page>(std::unexpected(c.expected)))
        << c.name;
  }
}

TEST(NoticePage, AcceptsLimitsExtrasAndAnyTotal) {
  auto extra = notice(3);
  extra["extra"] = json::object{{"deep", json::array{1, 2}}};
  // A fingerprint sent by the service must be ignored and computed here from the notice's own
  // fields.
  extra["fingerprint"] = "forged";
  // Title and content are exactly at their limits, and total is 0 although two notices follow, so
  // total is not checked against the items. Unknown members are accepted at each level.
  const std::string body = json::serialize(json::object{
      {"meta", 1},
      {"data", json::object{{"items", json::array{notice(9, std::string(16'384, 'a'),
                                                         std::string(262'144, 'c')),
                                                  extra}},
                            {"page", 50'000},
                            {"page_size", 20},
                            {"total", 0},
                            {"more", true}}}});
  auto page = parse_notice_page(body, 50'000);
  ASSERT_TRUE(page.has_value()) << page.error().message;
  ASSERT_EQ(page->items.size(), 2u);
  // The order of the reply is kept: id 9 stays ahead of id 3.
  EXPECT_EQ(page->items[0].id, 9u);
  EXPECT_EQ(page->items[1].id, 3u);
  EXPECT_EQ(page->total, 0u);
  EXPECT_EQ(page->items[1].fingerprint, notice_fingerprint(page->items[1]));
  EXPECT_NE(page->items[1].fingerprint, "forged");

  // An empty second page is accepted although a total of 40 would fill it.
  auto empty = parse_notice_page(reply({}, 2, 20, 40), 2);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->items.empty());
}

TEST(NoticeFingerprint, HashesTheFiveVisibleFieldsAsCompactJson) {
  // Title and content hold the characters whose JSON escapes could differ between writers: quotes,
  // a backslash, a slash, a line feed, a tab and two other control characters.
  Notice base{.id = 1,
              .title = "维护\"通知\"\\",
              .content = "a/b\n\t\x01\x1f",
              .level = "critical",
              .image_url = std::nullopt,
              .published_at = "2026-01-01T00:00:00Z",
              .fingerprint = {}};
  // The exact text the service and the front end hash, written out here.
  const std::string expected_text =
      "[\"维护\\\"通知\\\"\\\\\",\"a/b\\n\\t\\u0001\\u001f\",\"critical\",null,"
      "\"2026-01-01T00:00:00Z\"]";
  EXPECT_EQ(notice_fingerprint(base), sha256_hex(expected_text));
  // Checks sha256_hex against a known digest, because the comparison above uses it on both sides
  // and would not notice a fault in it.
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  Notice other_id = base;
  other_id.id = 99;
  // The id is left out of the hash, so equal notices with different ids share a fingerprint.
  EXPECT_EQ(notice_fingerprint(other_id), notice_fingerprint(base));

  // Five copies of the base, each changed in a single field, so a field missing from the hash
  // shows up under its index.
  std::vector<Notice> changed(5, base);
  changed[0].title += "!";
  changed[1].content += "!";
  changed[2].level = "info";
  changed[3].image_url = "";
  changed[4].published_at.reset();
  for (std::size_t i = 0; i < changed.size(); ++i) {
    EXPECT_NE(notice_fingerprint(changed[i]), notice_fingerprint(base)) << "field " << i;
  }

  // Absent and null read alike.
  auto absent = parse_notice_page(reply({notice(1)}), 1);
  auto with_null = notice(1);
  with_null["image_url"] = nullptr;
  auto null = parse_notice_page(reply({with_null}), 1);
  ASSERT_TRUE(absent && null);
  EXPECT_EQ(absent->items[0].fingerprint, null->items[0].fingerprint);
}

}  // namespace
}  // namespace vellmora::service
