#pragma once
// Test seam of the Perplexity DM invoker (dm_invoker/perplexity_dm_invoker.hpp), whose endpoint
// is fixed: its requests go to a loopback fake instead. Tests only.
#include <optional>
#include <string>

namespace zintra_ridizirad::dm_invoker {

// While an instance lives, every Perplexity decision request goes to `url` instead of
// PERPLEXITY_API_DECISIONS_ENDPOINT. Process-wide; instances nest, each restoring what it replaced.
class PerplexityEndpointOverrideForTests {
 public:
  explicit PerplexityEndpointOverrideForTests(std::string url);
  ~PerplexityEndpointOverrideForTests();
  PerplexityEndpointOverrideForTests(const PerplexityEndpointOverrideForTests&) = delete;
  PerplexityEndpointOverrideForTests& operator=(const PerplexityEndpointOverrideForTests&) = delete;

 private:
  std::optional<std::string> previous_;
};

}  // namespace zintra_ridizirad::dm_invoker
