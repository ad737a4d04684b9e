#pragma once
// A fresh folder under the system's temporary folder, removed with its
// content when the test ends.

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "support/temp_dir.hpp"

namespace vellmora::test {

using TempDir = test_support::TempDir;

}  // namespace vellmora::test
