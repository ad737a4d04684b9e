#pragma once
// Starts the service double (service_double.py) for one test program, and
// drives it through its control port. Header-only so that every service test
// folder can include it: #include "doubles/service/service_double.hpp".

#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/http.hpp"
#include "doubles/python_child.hpp"

namespace vellmora::testing {

namespace json = boost::json;

class ServiceDouble {
 public:
  // Starts the double in a fresh folder under the system's temporary folder.
  ServiceDouble() {
    char tmpl[] = "/tmp/vellmora-service-double-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    child_.emplace("service/service_double.py", std::vector<std::string>{"--dir", dir_.string()});
    ready_ = json::parse(child_->ready_line()).as_object();
    https_port_ = static_cast<int>(ready_.at("https_port").as_int64());
    control_port_ = static_cast<int>(ready_.at("control_port").as_int64());
    auto client = http::make_client({});
    if (!client) throw std::runtime_error("no http client");
    control_client_ = std::make_unique<http::Client>(*client);
  }

  ~ServiceDouble() {
    child_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  ServiceDouble(const ServiceDouble&) = delete;
  ServiceDouble& operator=(const ServiceDouble&) = delete;

  int https_port() const { return https_port_; }
  const std::filesystem::path& dir() const { return dir_; }
  std::string ca_file() const { return std::string(ready_.at("ca_file").as_string()); }
  // Base64 of the minisign public key file, the form the program's setting has.
  std::string pubkey() const { return std::string(ready_.at("pubkey").as_string()); }
  std::string other_pubkey() const { return std::string(ready_.at("other_pubkey").as_string()); }
  std::string seckey_file() const { return std::string(ready_.at("seckey_file").as_string()); }
  std::string pubkey_file() const { return std::string(ready_.at("pubkey_file").as_string()); }

  // Client options that reach every https host on port 443 at the double.
  http::ClientOptions client_options() const {
    http::ClientOptions options;
    options.connect_to = {"::127.0.0.1:" + std::to_string(https_port_)};
    options.ca_file = ca_file();
    return options;
  }
  http::ClientFactory factory() const {
    auto options = client_options();
    return [options] { return http::make_client(options); };
  }

  json::value control(const std::string& method, const std::string& path,
                      const json::value& body = json::object()) const {
    http::Request request;
    request.method = method;
    request.url = "http://127.0.0.1:" + std::to_string(control_port_) + path;
    request.headers = {{"Content-Type", "application/json"}};
    if (method != "GET") request.body = json::serialize(body);
    request.timeout = std::chrono::seconds(30);
    request.body_limit = 64 * 1024 * 1024;
    auto outcome = control_client_->send(request);
    if (!outcome || outcome->status != 200) {
      throw std::runtime_error("service double control call failed: " + path + " " +
                               (outcome ? outcome->body : std::string("transport")));
    }
    return json::parse(outcome->body);
  }

  void reset() const { control("POST", "/reset"); }
  // Programs a route; `responses` is a list of response specs (see the
  // script's documentation), used in turn, the last one repeating.
  void route(const std::string& host, const std::string& method, const std::string& path,
             json::array responses) const {
    control("POST", "/route",
            json::object{{"host", host}, {"method", method}, {"path", path},
                         {"responses", std::move(responses)}});
  }
  void health(const std::string& host) const {
    route(host, "GET", "/api/v1/client/health", {json::object{{"handler", "health"}}});
  }
  json::array log() const { return control("GET", "/log").at("requests").as_array(); }
  void clear_log() const { control("POST", "/log/clear"); }
  // Requests the double saw for one host and path (the query left out).
  json::array requests_to(const std::string& host, const std::string& path) const {
    json::array found;
    for (auto& r : log()) {
      const auto& o = r.as_object();
      std::string target(o.at("target").as_string());
      if (o.at("host").as_string() == host && target.substr(0, target.find('?')) == path) {
        found.push_back(r);
      }
    }
    return found;
  }
  json::object manifest(json::object spec) const {
    return control("POST", "/manifest", spec).as_object();
  }
  json::object issue_tokens(const std::string& device_id, std::uint64_t expires_in = 3600) const {
    return control("POST", "/tokens/issue",
                   json::object{{"device_id", device_id}, {"expires_in", expires_in}})
        .as_object();
  }

  // The headers of one logged request as (name, value) pairs, in order.
  static std::vector<std::pair<std::string, std::string>> headers_of(const json::value& request) {
    std::vector<std::pair<std::string, std::string>> headers;
    for (auto& h : request.at("headers").as_array()) {
      headers.emplace_back(std::string(h.as_array()[0].as_string()),
                           std::string(h.as_array()[1].as_string()));
    }
    return headers;
  }
  static std::string header_of(const json::value& request, std::string_view name) {
    for (auto& [n, v] : headers_of(request)) {
      if (n.size() == name.size() &&
          std::equal(n.begin(), n.end(), name.begin(),
                     [](char a, char b) {
                       return std::tolower(static_cast<unsigned char>(a)) ==
                              std::tolower(static_cast<unsigned char>(b));
                     })) {
        return v;
      }
    }
    return {};
  }

 private:
  std::filesystem::path dir_;
  std::optional<PythonChild> child_;
  int https_port_ = 0;
  int control_port_ = 0;
  json::object ready_;
  std::unique_ptr<http::Client> control_client_;
};

// A test suite that shares one double: starting it (certificates, keys, the
// server) costs about a second, so each suite starts it once and each test
// resets it.
class SharedServiceDouble : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { double_ = new ServiceDouble(); }
  static void TearDownTestSuite() {
    delete double_;
    double_ = nullptr;
  }

  static inline ServiceDouble* double_ = nullptr;
};

}  // namespace vellmora::testing
