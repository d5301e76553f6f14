#pragma once
// Invoker-based component templates used across Vev UZ applications: LMComponent with
// LMComponentSlot, and GenericLMComponent. (The decision and embedding components join here when
// their invoker families exist.)
#include "zintra_ridizirad/component/generic_lm_component.hpp"
#include "zintra_ridizirad/component/lm_component.hpp"
