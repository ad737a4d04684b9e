// The HTTP client against the service double: what goes on the wire, and how
// every way a server can misbehave comes back to the caller.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "base/app_error.hpp"
#include "base/http.hpp"
#include "doubles/service/service_double.hpp"

namespace vellmora {
namespace {

namespace json = boost::json;
using testing::ServiceDouble;

// Sends requests with the HTTP client to the service double and checks both sides: the outcome the
// caller gets and the request the double logged. Tests register a route, send through get() or a
// client of their own, then look at the outcome or at double_->log(). A failure before the
// response headers leaves the outcome without a value, and map_network_error turns its error into
// a code; a failure after them gives an outcome with a status and a body_end that tells how the
// body stopped. SetUp resets the shared double, so the log holds only the current test's requests.
class HttpTest : public vellmora::testing::SharedServiceDouble {
 protected:
  void SetUp() override { double_->reset(); }

  static http::Client client() { return *double_->factory()(); }
  // The default limit is 4 MiB (4 * 1024 * 1024), the boundary the body limit test relies on. Each
  // call sends through a newly obtained client.
  static http::Outcome get(const std::string& url, std::uint64_t limit = 4'194'304,
                           std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    http::Request request;
    request.url = url;
    request.body_limit = limit;
    request.timeout = timeout;
    return client().send(request);
  }

};

http::Request req(std::string url) {
  http::Request request;
  request.url = std::move(url);
  return request;
}

// Binding to port 0 lets the kernel pick a free port, which is then released. As listen() is never
// called, a connection to the returned port is refused.
int closed_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  // bind() does not write the chosen port back into address, so it has to be asked for.
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

TEST_F(HttpTest, SendsTheGivenHeadersInOrderAndNoneOfLibcurlsDefaults) {
  double_->route("api.vellmora.test", "POST", "/echo", {json::object{{"json", json::object{}}}});
  http::Request request;
  request.method = "POST";
  request.url = "https://api.vellmora.test/echo";
  // An empty value needs care with libcurl, which takes a plain "X-Empty:" as an order to drop the
  // header; the expected list below requires it on the wire.
  request.headers = {{"Accept", "application/json"}, {"X-One", "1"}, {"X-Empty", ""},
                     {"Content-Type", "application/json"}};
  request.body = R"({"a":1})";
  auto outcome = client().send(request);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->status, 200);

  auto log = double_->log();
  ASSERT_EQ(log.size(), 1u);
  auto headers = ServiceDouble::headers_of(log[0]);
  // The whole list is compared, order included, so one extra libcurl default such as Expect would
  // fail the test. Content-Length is 7, the size of {"a":1}.
  std::vector<std::pair<std::string, std::string>> expected{
      {"Host", "api.vellmora.test"},   {"User-Agent", "Vellmora/0.1.14"},
      {"Accept", "application/json"},  {"X-One", "1"},
      {"X-Empty", ""},                 {"Content-Type", "application/json"},
      {"Content-Length", "7"},
  };
  EXPECT_EQ(headers, expected);
  EXPECT_EQ(log[0].at("body").as_string(), R"({"a":1})");
}

TEST_F(HttpTest, AGetWithoutAcceptSendsOnlyTheUserAgent) {
  double_->route("dl.vellmora.test", "GET", "/downloads/x", {json::object{{"body", "x"}}});
  ASSERT_TRUE(get("https://dl.vellmora.test/downloads/x").has_value());
  auto headers = ServiceDouble::headers_of(double_->log().at(0));
  std::vector<std::pair<std::string, std::string>> expected{
      {"Host", "dl.vellmora.test"}, {"User-Agent", "Vellmora/0.1.14"}};
  EXPECT_EQ(headers, expected);
}

TEST_F(HttpTest, HeaderValuesWithControlCharactersAreRefusedBeforeSending) {
  // The value with a NUL is given its length, 3, because the literal would otherwise end after
  // "a".
  for (std::string bad : {std::string("a\r\nX-Injected: 1"), std::string("a\nb"),
                          std::string("a\0b", 3), std::string("a\x01"), std::string("a\x7f")}) {
    http::Request request;
    request.url = "https://api.vellmora.test/never";
    request.headers = {{"X-Device-ID", bad}};
    auto outcome = client().send(request);
    ASSERT_FALSE(outcome.has_value()) << "value of " << bad.size() << " bytes was sent";
    EXPECT_EQ(map_network_error(outcome.error()).code, "NETWORK_REQUEST");
  }
  // The empty log shows that the refusal came before any request reached the double. Tab is the
  // control character that stays allowed.
  EXPECT_TRUE(double_->log().empty());
  EXPECT_TRUE(http::header_value_ok("tab\tis fine"));
}

TEST_F(HttpTest, ProxyEnvironmentVariablesAreIgnored) {
  // A proxy that refuses every connection: a request through it would fail.
  const std::string dead = "http://127.0.0.1:" + std::to_string(closed_port());
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
    setenv(name, dead.c_str(), 1);
  }
  double_->route("api.vellmora.test", "GET", "/p", {json::object{{"body", "ok"}}});
  auto outcome = get("https://api.vellmora.test/p");
  // The variables belong to the whole process, so they are cleared before the first ASSERT, which
  // would leave the test early and pass them on to later ones.
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
    unsetenv(name);
  }
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->body, "ok");
}

TEST_F(HttpTest, RedirectsAreReturnedNotFollowed) {
  double_->route("api.vellmora.test", "GET", "/from",
                 {json::object{{"status", 302},
                               {"headers", json::array{json::array{"Location", "/to"}}}}});
  // The target exists, so a client that followed the redirect would get 200 and "followed" instead
  // of a quiet failure. The log check at the end confirms that /to was not requested.
  double_->route("api.vellmora.test", "GET", "/to", {json::object{{"body", "followed"}}});
  auto outcome = get("https://api.vellmora.test/from");
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->status, 302);
  // The server sends "Location", so this also checks that header lookup ignores case.
  EXPECT_EQ(outcome->header("location").value_or(""), "/to");
  EXPECT_TRUE(double_->requests_to("api.vellmora.test", "/to").empty());
}

TEST_F(HttpTest, BodyLimitsForAnnouncedAndUnannouncedBodies) {
  // length chooses whether the size is announced in advance; kept is the expected body size,
  // compared in the cases that do not end in over_limit.
  struct Case {
    const char* name;
    std::int64_t count;
    const char* length;
    http::BodyEnd end;
    std::size_t kept;
  };
  // The limit is inclusive: 4194304 bytes complete, one more does not. An announced excess is
  // known from the headers, so no body is kept; an unannounced one shows only while bytes arrive.
  const Case cases[] = {
      {"announced at the limit", 4'194'304, "auto", http::BodyEnd::complete, 4'194'304},
      {"announced over the limit", 4'194'305, "auto", http::BodyEnd::announced_over_limit, 0},
      {"unannounced at the limit", 4'194'304, "none", http::BodyEnd::complete, 4'194'304},
      {"unannounced over the limit", 4'194'305, "none", http::BodyEnd::over_limit, 0},
  };
  for (const auto& c : cases) {
    double_->route("dl.vellmora.test", "GET", "/big",
                   {json::object{{"fill", json::object{{"byte", "a"}, {"count", c.count}}},
                                 {"length", c.length},
                                 {"content_type", "application/octet-stream"}}});
    auto outcome = get("https://dl.vellmora.test/big");
    ASSERT_TRUE(outcome.has_value()) << c.name;
    EXPECT_EQ(outcome->body_end, c.end) << c.name;
    // How much is kept after over_limit is left open; the check below only requires it to stay
    // within the limit.
    if (c.end != http::BodyEnd::over_limit) {
      EXPECT_EQ(outcome->body.size(), c.kept) << c.name;
    }
    EXPECT_LE(outcome->body.size(), 4'194'304u) << c.name;
  }
}

TEST_F(HttpTest, ACutBodyKeepsTheBytesReceivedAndSaysItBrokeOff) {
  // Sixteen bytes are announced and ten sent, so the body is "0123456789" while content_length
  // still says 16.
  double_->route("dl.vellmora.test", "GET", "/cut",
                 {json::object{{"body", "0123456789abcdef"}, {"cut_after", 10}}});
  auto outcome = get("https://dl.vellmora.test/cut");
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->status, 200);
  EXPECT_EQ(outcome->body_end, http::BodyEnd::read_failed);
  EXPECT_EQ(outcome->body, "0123456789");
  ASSERT_TRUE(outcome->read_error.has_value());
  EXPECT_EQ(outcome->content_length, 16u);
}

TEST_F(HttpTest, ClosesBeforeAndAfterTheHeaderBlockAreToldApart) {
  double_->route("api.vellmora.test", "GET", "/before",
                 {json::object{{"close_before_headers", true}}});
  double_->route("api.vellmora.test", "GET", "/after",
                 {json::object{{"body", "never sent"}, {"close_after_headers", true}}});
  // Without headers there is no status to report, so the result is an error. Once they have
  // arrived, the caller gets status 200 with an empty body marked read_failed.
  auto before = get("https://api.vellmora.test/before");
  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(map_network_error(before.error()).code, "NETWORK_REQUEST");

  auto after = get("https://api.vellmora.test/after");
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->status, 200);
  EXPECT_EQ(after->body_end, http::BodyEnd::read_failed);
  EXPECT_EQ(after->body, "");
}

TEST_F(HttpTest, RefusedUntrustedAndSilentServersMapToTheirNetworkCodes) {
  // Nothing listens on the port.
  {
    auto options = double_->client_options();
    options.connect_to = {"::127.0.0.1:" + std::to_string(closed_port())};
    auto outcome = http::make_client(options)->send(req("https://api.vellmora.test/x"));
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(map_network_error(outcome.error()).code, "NETWORK_CONNECT") << "refused";
  }
  // The certificate is not trusted without the test CA.
  {
    auto options = double_->client_options();
    // The other options stay as they were, so only trust in the certificate changes. The failed
    // handshake maps to the same code as a refused connection.
    options.ca_file.reset();
    auto outcome = http::make_client(options)->send(req("https://api.vellmora.test/x"));
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(map_network_error(outcome.error()).code, "NETWORK_CONNECT") << "untrusted";
  }
  // A server that never answers runs into the request's total time-out.
  {
    double_->route("api.vellmora.test", "GET", "/silent", {json::object{{"silent", 5}}});
    // 700 ms replaces the ten second default to keep the test short. It runs out before any header
    // arrives, so the result is an error and not a cut body.
    auto outcome = get("https://api.vellmora.test/silent", 1024, std::chrono::milliseconds(700));
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(map_network_error(outcome.error()).code, "NETWORK_TIMEOUT") << "silent";
  }
}

TEST_F(HttpTest, TheProgramsClientHasItsFixedSettings) {
  auto client = http::build_http_client();
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ(client->options().user_agent, "Vellmora/0.1.14");
  EXPECT_EQ(client->options().connect_timeout, std::chrono::seconds(8));
  EXPECT_EQ(client->options().total_timeout, std::chrono::seconds(20));
  // The test clients redirect connections and add a CA through these options; the program's own
  // client must have none of them set.
  EXPECT_FALSE(client->options().proxy.has_value());
  EXPECT_TRUE(client->options().connect_to.empty());
  EXPECT_FALSE(client->options().ca_file.has_value());
}

TEST_F(HttpTest, OneClientServesConcurrentRequests) {
  // The delay keeps the four requests in flight together.
  double_->route("api.vellmora.test", "GET", "/slow",
                 {json::object{{"body", "done"}, {"delay", 0.3}}});
  auto shared = client();
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    // The threads share one client and one counter by reference, so the counter is atomic and all
    // threads are joined before either goes out of scope.
    threads.emplace_back([&] {
      auto outcome = shared.send(req("https://api.vellmora.test/slow"));
      if (outcome && outcome->body == "done") ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 4);
}

}  // namespace
}  // namespace vellmora
