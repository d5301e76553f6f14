#pragma once
// Invoker-based component templates used across Vev UZ applications: DMComponent, EMComponent,
// LMComponent with LMComponentSlot, and GenericLMComponent.
#include "zintra_ridizirad/component/dm_component.hpp"
#include "zintra_ridizirad/component/em_component.hpp"
#include "zintra_ridizirad/component/generic_lm_component.hpp"
#include "zintra_ridizirad/component/lm_component.hpp"
