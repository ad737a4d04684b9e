// Prints the name of the Internet Settings store this environment chooses.
#include <cstdio>
#include <string>

#include "platform/internet_settings_gsettings.hpp"

int main() {
  const std::string name(vellmora::platform::internet_settings_store_name(
      vellmora::platform::choose_internet_settings_store()));
  std::printf("%s\n", name.c_str());
  return 0;
}
