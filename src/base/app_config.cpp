/*
 * Walks the embedded JSON configuration down to a single string; a parse error, a missing member
 * or a value of the wrong type on the way gives an empty string instead of an exception.
 */
#include "base/app_config.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "context/config.hpp"

namespace vellmora {

std::string read_updater_pubkey(std::string_view document) {
  boost::system::error_code error;
  // With `error` passed in, bad syntax is reported there; the overload without it throws.
  const boost::json::value root = boost::json::parse(document, error);
  if (error || !root.is_object()) return {};
  const auto* plugins = root.as_object().if_contains("plugins");
  if (plugins == nullptr || !plugins->is_object()) return {};
  const auto* updater = plugins->as_object().if_contains("updater");
  if (updater == nullptr || !updater->is_object()) return {};
  const auto* pubkey = updater->as_object().if_contains("pubkey");
  if (pubkey == nullptr || !pubkey->is_string()) return {};
  return std::string(pubkey->as_string());
}

std::string entry_manifest_pubkey() {
  return read_updater_pubkey(app_config::document);
}

}  // namespace vellmora
