#pragma once
// Invoker-based component templates used across Vev UZ applications: DMComponent, LMComponent
// with LMComponentSlot, and GenericLMComponent. (The embedding component joins here when its
// invoker family exists.)
#include "zintra_ridizirad/component/dm_component.hpp"
#include "zintra_ridizirad/component/generic_lm_component.hpp"
#include "zintra_ridizirad/component/lm_component.hpp"
