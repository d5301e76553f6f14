#pragma once
// The EM invoker base paired with the client lifecycle (client_management/persistent_client_invoker.hpp
// shows how a provider derives from it).
#include "zintra_ridizirad/client_management/persistent_client_invoker.hpp"
#include "zintra_ridizirad/em_invoker/em_invoker.hpp"

namespace zintra_ridizirad::em_invoker {

using PersistentClientEMInvoker = client_management::PersistentClientInvoker<BaseEMInvoker>;

}  // namespace zintra_ridizirad::em_invoker
