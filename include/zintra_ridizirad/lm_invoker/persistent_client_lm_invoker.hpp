#pragma once
// The LM invoker base paired with the client lifecycle (client_management/persistent_client_invoker.hpp
// shows how a provider derives from it).
#include "zintra_ridizirad/client_management/persistent_client_invoker.hpp"
#include "zintra_ridizirad/lm_invoker/lm_invoker.hpp"

namespace zintra_ridizirad::lm_invoker {

using PersistentClientLMInvoker = client_management::PersistentClientInvoker<BaseLMInvoker>;

}  // namespace zintra_ridizirad::lm_invoker
