#include <gtest/gtest.h>

#include "zintra_ridizirad/testing/realtime_endpoint_override.hpp"
#include "zintra_ridizirad/utils/realtime_endpoint.hpp"

namespace zintra_ridizirad::utils {
namespace {

TEST(RealtimeEndpointOverride, RewritesTheBeginningWhileItLivesNewestFirst) {
  const std::string fixed = "wss://api.x.ai/v1/realtime";
  EXPECT_EQ(realtime_endpoint(fixed + "?model=m"), fixed + "?model=m");
  {
    RealtimeEndpointOverrideForTests outer("wss://api.x.ai/v1", "ws://127.0.0.1:1/v1");
    EXPECT_EQ(realtime_endpoint(fixed + "?model=m"), "ws://127.0.0.1:1/v1/realtime?model=m");
    {
      RealtimeEndpointOverrideForTests inner(fixed, "ws://127.0.0.1:2/rt");
      EXPECT_EQ(realtime_endpoint(fixed), "ws://127.0.0.1:2/rt");
    }
    EXPECT_EQ(realtime_endpoint(fixed), "ws://127.0.0.1:1/v1/realtime");
    EXPECT_EQ(realtime_endpoint("wss://other.example/v1"), "wss://other.example/v1");
  }
  EXPECT_EQ(realtime_endpoint(fixed), fixed);
}

}  // namespace
}  // namespace zintra_ridizirad::utils
