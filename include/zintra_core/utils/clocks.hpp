#pragma once
// The clocks, durations and time points of <chrono>, for public headers that only name them.
// In C++20 <chrono> also brings the calendar, time zones and their formatting, whose inline
// functions every unit that includes it compiles; libstdc++ keeps the clocks in a header of
// their own, which <mutex> includes too. Elsewhere this is <chrono>.
#if __has_include(<bits/chrono.h>)
#include <bits/chrono.h>
#else
#include <chrono>
#endif
