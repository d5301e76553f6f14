// The Decisions call, over `AsyncOpenAI::send`.
#include "zintra_clients/openai/client.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/text/json_loads.hpp"
#include "zintra_core/text/pyfmt.hpp"

namespace zintra_clients::openai {

Task<Json> Decisions::create(Json model, Json input, Json questions, Kwargs params) {
  // The SDK's keyword call would see the fixed arguments twice: refused before the request is made.
  for (const char* fixed : {"model", "input", "questions"})
    if (params.contains(fixed))
      throw zintra_core::TypeError("AsyncDecisions.create() got multiple values for keyword argument " +
                                   zintra_core::pyfmt::repr(fixed));
  Json body = Json::object();
  body["model"] = std::move(model);
  body["input"] = std::move(input);
  body["questions"] = std::move(questions);
  ApiRequest api{.method = "POST", .path = "decisions", .body = std::move(body), .params = std::move(params)};
  auto pending = client_.send(std::move(api));
  transport::Response response = co_await std::move(pending);
  co_return zintra_core::text::json_loads_bytes(response.body);
}

}  // namespace zintra_clients::openai
