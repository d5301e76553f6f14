#pragma once
// [BETA] Select relevant regular tools before language-model invocation. Exports DMToolSelector;
// the top-level header does not include this package, so callers include it explicitly.
#include "zintra_ridizirad/tool_selector/dm_tool_selector.hpp"
