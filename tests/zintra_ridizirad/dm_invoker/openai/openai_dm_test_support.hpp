#pragma once
// Shared pieces of the OpenAI decision invoker tests: an invoker aimed at the loopback fake whose
// hooks are open to the tests and whose clients are kept (dm_provider_test_kit.hpp) so that their closes
// can be checked.
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "../dm_provider_test_kit.hpp"
#include "support/fake_server.hpp"
#include "support/openai_fake.hpp"
#include "zintra_ridizirad/client_management/managed_client.hpp"
#include "zintra_ridizirad/dm_invoker/openai_dm_invoker.hpp"
#include "zintra_ridizirad/schema/attachment.hpp"

namespace zintra_ridizirad::dm_invoker::testing {

using zintra_core::Json;
using zintra_core::Kwargs;

class OpenAIDMProbe : public KeptClients<OpenAIDMInvoker> {
 public:
  using KeptClients::KeptClients;
  static std::shared_ptr<OpenAIDMProbe> create(Options options) { return make<OpenAIDMProbe>(std::move(options)); }

  using OpenAIDMInvoker::client_kwargs;
  using OpenAIDMInvoker::format_attachment;
  using OpenAIDMInvoker::format_questions;
  using OpenAIDMInvoker::format_state;
  using OpenAIDMInvoker::process_output;
};

// Options aimed at `server`'s OpenAI routes below "/v1".
inline OpenAIDMInvoker::Options fake_options(const zintra_test_support::FakeServer& server, std::string model = "gpt-6-luna") {
  OpenAIDMInvoker::Options options;
  options.model_name = std::move(model);
  options.api_key = zintra_core::SecretStr("sk-fake");
  options.model_kwargs = Kwargs{{"base_url", server.base_url() + "/v1"}};
  return options;
}

}  // namespace zintra_ridizirad::dm_invoker::testing
