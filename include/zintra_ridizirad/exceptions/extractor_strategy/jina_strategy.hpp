#pragma once
// Errors of the Jina API, by HTTP status alone: every 5xx is a server error (502, 503, 504 and 529
// overloaded), the 4xx of the default table as there.
#include <cstdint>

#include "zintra_ridizirad/exceptions/extractor_strategy/extractor_strategy.hpp"

namespace zintra_ridizirad::exceptions::extractor_strategy {

inline constexpr int HTTP_SERVER_ERROR_MIN = 500;
inline constexpr int HTTP_SERVER_ERROR_MAX = 600;  // exclusive
inline constexpr int HTTP_OVERLOADED_STATUSES[] = {502, 503, 504};
// 107 statuses.
const ErrorTable& JINA_STATUS_CODE_MAPPING();

class JinaExtractionStrategy : public BaseExtractionStrategy {
  ZINTRA_EXTRACTION_STRATEGY(JinaExtractionStrategy)
  const ErrorTable& status_code_mapping() const override;
  // `status` when not null (as found), else `response.status_code` of a truthy `response`.
  Json extract_status_code(const RawError& error) const override;
};

}  // namespace zintra_ridizirad::exceptions::extractor_strategy
