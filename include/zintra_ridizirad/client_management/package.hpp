#pragma once
// The client lifecycle in one include: ClientManager, HookedClient, ManagedClient,
// PersistentClientMixin, TeardownHook and the standard hooks.
#include "zintra_ridizirad/client_management/client_manager.hpp"
#include "zintra_ridizirad/client_management/hooked_client.hpp"
#include "zintra_ridizirad/client_management/managed_client.hpp"
#include "zintra_ridizirad/client_management/persistent_client_mixin.hpp"
