// The instantiations of run.hpp's templates that lm_invoker.hpp declares extern.
#include "zintra_core/concurrency/run.hpp"
#include "zintra_ridizirad/lm_invoker/lm_invoker.hpp"
#include "zintra_ridizirad/schema/lm_output.hpp"

// A unit that sees the extern declarations relies on these definitions at link time, so both
// signatures must keep matching the declarations, or the link fails with undefined symbols.
template zintra_ridizirad::schema::LMOutput zintra_core::concurrency::syncify<zintra_ridizirad::schema::LMOutput>(
    zintra_core::Task<zintra_ridizirad::schema::LMOutput> task);
template zintra_core::Task<zintra_ridizirad::schema::LMOutput>
zintra_core::concurrency::with_timeout<zintra_ridizirad::schema::LMOutput>(
    zintra_core::Task<zintra_ridizirad::schema::LMOutput> task, double seconds);
