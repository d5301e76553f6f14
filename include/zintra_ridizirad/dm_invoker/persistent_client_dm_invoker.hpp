#pragma once
// The DM invoker base paired with the client lifecycle (client_management/persistent_client_invoker.hpp
// shows how a provider derives from it).
#include "zintra_ridizirad/client_management/persistent_client_invoker.hpp"
#include "zintra_ridizirad/dm_invoker/dm_invoker.hpp"

namespace zintra_ridizirad::dm_invoker {

using PersistentClientDMInvoker = client_management::PersistentClientInvoker<BaseDMInvoker>;

}  // namespace zintra_ridizirad::dm_invoker
