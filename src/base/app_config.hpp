#pragma once
// Run-time reads of the embedded application configuration document. The
// settings themselves are compile-time constants in "context/config.hpp"
// (vellmora::app_config) and "context/build_settings.hpp"
// (vellmora::build_settings), generated from context/.

#include <string>
#include <string_view>

namespace vellmora {

// The minisign public key (152 Base64 characters) that verifies the service
// entry manifest and update packages: the text at plugins -> updater ->
// pubkey, read afresh from the embedded document on every call. The build
// refuses a document without it, so this cannot fail at run time.
std::string entry_manifest_pubkey();

// The same read on any document text (tests); empty when the document does
// not parse or lacks the key.
std::string read_updater_pubkey(std::string_view document);

}  // namespace vellmora
