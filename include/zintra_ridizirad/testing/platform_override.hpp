#pragma once
// Test seam of the platform checks (utils/validation.hpp): the running system seen as another,
// so that the device streamers' refusals and their Windows logic run on Linux. Tests only.
#include <string>

namespace zintra_ridizirad::utils {

// Tests only: while it lives, `current_platform()` answers `platform` ("win32", "darwin", ...) for
// the whole process, so device streamers' refusals and their Windows logic can be exercised on
// Linux. Overrides nest; the innermost wins and the previous answer comes back on destruction.
class PlatformOverrideForTests {
 public:
  explicit PlatformOverrideForTests(std::string platform);
  ~PlatformOverrideForTests();
  PlatformOverrideForTests(const PlatformOverrideForTests&) = delete;
  PlatformOverrideForTests& operator=(const PlatformOverrideForTests&) = delete;

 private:
  const std::string* previous_;
  std::string platform_;
};

}  // namespace zintra_ridizirad::utils
