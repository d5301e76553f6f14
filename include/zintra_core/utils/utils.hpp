#pragma once
// The utilities package in one include.
#include "zintra_core/utils/class_name.hpp"
#include "zintra_core/utils/enum.hpp"
#include "zintra_core/utils/imports.hpp"
#include "zintra_core/utils/similarity.hpp"
#include "zintra_core/utils/uuid.hpp"
#include "zintra_core/utils/validation.hpp"
#include "zintra_core/utils/value_repr.hpp"
