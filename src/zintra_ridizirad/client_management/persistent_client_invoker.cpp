/*
 * Keeps the destructor's template body in one source file and instantiates it explicitly for the
 * LM, EM and DM invoker bases. Using the template with another base needs a matching instantiation
 * line here, or linking fails.
 */
#include "zintra_ridizirad/client_management/persistent_client_invoker.hpp"

#include "zintra_ridizirad/dm_invoker/dm_invoker.hpp"
#include "zintra_ridizirad/em_invoker/em_invoker.hpp"
#include "zintra_ridizirad/lm_invoker/lm_invoker.hpp"

namespace zintra_ridizirad::client_management {

template <class InvokerBase>
PersistentClientInvoker<InvokerBase>::~PersistentClientInvoker() {}  // (GCC refuses an out-of-line "= default" here)

template PersistentClientInvoker<lm_invoker::BaseLMInvoker>::~PersistentClientInvoker();
template PersistentClientInvoker<em_invoker::BaseEMInvoker>::~PersistentClientInvoker();
template PersistentClientInvoker<dm_invoker::BaseDMInvoker>::~PersistentClientInvoker();

}  // namespace zintra_ridizirad::client_management
