/*
 * Redirects realtime URLs by prefix while override objects are alive. Each override adds an entry
 * on construction and removes it on destruction; a URL that matches no entry is returned
 * unchanged. One mutex guards the shared list.
 */
#include "zintra_ridizirad/testing/realtime_endpoint_override.hpp"
#include "zintra_ridizirad/utils/realtime_endpoint.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

namespace zintra_ridizirad::utils {

namespace {

struct Override {
  std::uint64_t id;
  std::string prefix;
  std::string replacement;
};

struct Overrides {
  std::mutex mutex;
  std::vector<Override> entries;  // oldest first
  std::uint64_t next_id = 0;
};

Overrides& overrides() {
  static Overrides instance;
  return instance;
}

}  // namespace

RealtimeEndpointOverrideForTests::RealtimeEndpointOverrideForTests(std::string prefix, std::string replacement) {
  auto& all = overrides();
  std::lock_guard lock(all.mutex);
  id_ = ++all.next_id;
  all.entries.push_back({id_, std::move(prefix), std::move(replacement)});
}

RealtimeEndpointOverrideForTests::~RealtimeEndpointOverrideForTests() {
  auto& all = overrides();
  std::lock_guard lock(all.mutex);
  // Removal goes by id, not position, so overrides may end in any order and equal prefixes stay
  // distinct.
  std::erase_if(all.entries, [&](const Override& entry) { return entry.id == id_; });
}

std::string realtime_endpoint(std::string_view url) {
  auto& all = overrides();
  std::lock_guard lock(all.mutex);
  // Newest first, so an inner override hides an older one that also matches.
  for (auto it = all.entries.rbegin(); it != all.entries.rend(); ++it)
    if (url.starts_with(it->prefix)) return it->replacement + std::string(url.substr(it->prefix.size()));
  return std::string(url);
}

}  // namespace zintra_ridizirad::utils
