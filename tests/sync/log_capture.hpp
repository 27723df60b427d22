#pragma once
// The sync tests' name for the shared log capture.
#include "support/log_capture.hpp"

namespace tarvex::testing {
using LogCapture = testkit::LogCapture;
}  // namespace tarvex::testing
