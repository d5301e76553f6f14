#pragma once
// Invoker-based component templates used across Vev UZ applications: EMComponent, LMComponent with
// LMComponentSlot, and GenericLMComponent. (The decision component joins here, ahead of
// EMComponent, when its invoker family exists.)
#include "zintra_ridizirad/component/em_component.hpp"
#include "zintra_ridizirad/component/generic_lm_component.hpp"
#include "zintra_ridizirad/component/lm_component.hpp"
