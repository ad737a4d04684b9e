#pragma once
// The front end compiled into the executable: each file of the built front
// end, Brotli-compressed, under the key "/" + its path. Every request
// decompresses afresh (nothing is cached); pages are served with the content
// security policy, to whose script sources the bundle's hash is added.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vellmora::app {

struct EmbeddedAsset {
  std::string_view key;                 // "/index.html", "/assets/index-....js"
  std::span<const unsigned char> data;  // Brotli stream
};

struct CspHash {
  enum class Kind { script, style };
  Kind kind = Kind::script;
  std::string source;  // "'sha256-...='"
};

struct PageHashes {
  std::string page;  // "/index.html"
  std::vector<CspHash> hashes;
};

struct AssetTable {
  std::span<const EmbeddedAsset> entries;
  std::vector<CspHash> global_hashes;
  std::vector<PageHashes> page_hashes;

  const EmbeddedAsset* find(std::string_view key) const;
  // The global hashes, then the page's own.
  std::vector<CspHash> hashes_for(std::string_view page) const;
};

// The table built from the front end at build time (empty when the front
// end had not been built).
AssetTable embedded_asset_table();

// The whole stream decompressed; nullopt when it is not a complete, valid
// Brotli stream.
std::optional<std::vector<unsigned char>> decompress_asset(std::span<const unsigned char> stream);

// The policy with the hashes added to the sources of "script-src" (and of
// "style-src" for style hashes); a missing directive is appended.
std::string policy_with_hashes(std::string_view policy, std::span<const CspHash> hashes);

struct ServedAsset {
  std::string key;  // the entry that answered
  std::vector<unsigned char> body;
  std::string mime_type;
  std::optional<std::string> content_security_policy;  // pages only
};

// The path of a request (query and fragment are cut off here as well).
// Looks up the path, then path + ".html", then path + "/index.html", then
// "/index.html"; an entry that does not decompress counts as missing.
std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view policy,
                                       std::string_view path);

std::string mime_type_for(std::string_view key);

}  // namespace vellmora::app
