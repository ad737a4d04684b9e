#pragma once
// The credential store on Windows: one generic credential of the user's
// credential manager per service and user.
//
// The credential's target name is "<user>.<service>" (for the saved login
// "desktop-session.us.okrav.vellmora"), its user name is `user`, and its
// blob is the secret's bytes unchanged. It is kept for this user on this
// machine only (the saved login is bound to this device's identifier, so
// it must not roam). A missing credential (ERROR_NOT_FOUND) is "no entry";
// every other error is a failure.

#include <string>
#include <string_view>

#include "platform/credentials.hpp"

namespace vellmora::platform {

// The target name of the generic credential for service and user.
std::string windows_credential_target(std::string_view service, std::string_view user);

CredentialStore& windows_credential_store();

}  // namespace vellmora::platform
