#pragma once
// The vector fusers: AverageVectorFuser, SumVectorFuser and build_vector_fuser (with
// VECTOR_FUSER_TYPE_MAP). BaseVectorFuser comes from vector_fuser.hpp.
#include "zintra_ridizirad/em_invoker/vector_fuser/average_vector_fuser.hpp"
#include "zintra_ridizirad/em_invoker/vector_fuser/build_vector_fuser.hpp"
#include "zintra_ridizirad/em_invoker/vector_fuser/sum_vector_fuser.hpp"
