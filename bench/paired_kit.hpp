#pragma once
// A call measured in pairs with its raw floors, in one benchmark and one process: each iteration
// runs a block of calls and a block of round trips of every floor, one after another, the order
// turned by one at each iteration, and times each block by this process's CPU clock (the fake runs
// in a process of its own, so the CPU is the client's alone) and by the wall clock.
//
// Separate benchmarks of the call and of its floor, even alternated, measure the two a few seconds
// apart; on a shared or virtual machine the CPU that a call costs drifts by tens of percent over
// such spans, and identical binaries then differ by as much. Blocks a millisecond or two long see
// the same machine, so each iteration gives a ratio of its own, and the counters report the median
// of those ratios:
//   cpu_x_<floor>, wall_x_<floor>   median over iterations of the call block's CPU (wall) over the
//                                   floor block's;
//   call_cpu_us, <floor>_cpu_us     CPU per call (per round trip) over the whole run;
//   call_sys_us, <floor>_sys_us     of which in the kernel (getrusage's split, which the kernel
//                                   apportions from its ticks: only the sums are meaningful).
// The benchmark's own time columns cover a whole iteration (every block) and are not the figures.
//
// A block's first call follows the other side's blocks, whose code and data then fill the caches:
// that is charged to both sides alike, and weighs little in a block of 16.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "zintra_core/concurrency/runtime.hpp"

namespace paired_kit {

// One floor: its name in the counters, and `run(n)`, n round trips one after another. It runs
// within the call's loop but must not use it (a blocking socket, or an io_context of its own that
// it runs), so that the floor pays for nothing of the library's.
struct Floor {
  std::string name;
  std::function<void(int)> run;
};

// Runs `loop` (a coroutine of a floor's round trips) on the floor's own `io` to its end.
template <class Loop>
void run_to_end(boost::asio::io_context& io, Loop loop) {
  auto done = boost::asio::co_spawn(io, std::move(loop), boost::asio::use_future);
  io.restart();
  io.run();
  done.get();
}

// `calls(n)`: n calls one after another on the current loop.
using Calls = std::function<zintra_core::Task<void>(int)>;

struct Sample {
  double cpu_ns = 0;
  double wall_ns = 0;
  double sys_ns = 0;
};

inline double process_cpu_ns() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

inline double wall_ns() {
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

inline double system_ns() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_stime.tv_sec) * 1e9 + static_cast<double>(usage.ru_stime.tv_usec) * 1e3;
}

inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

inline zintra_core::Task<Sample> timed_calls(const Calls& calls, int block) {
  const double cpu = process_cpu_ns();
  const double wall = wall_ns();
  const double sys = system_ns();
  auto running = calls(block);
  co_await std::move(running);
  co_return Sample{process_cpu_ns() - cpu, wall_ns() - wall, system_ns() - sys};
}

inline Sample timed_floor(const Floor& floor, int block) {
  const double cpu = process_cpu_ns();
  const double wall = wall_ns();
  const double sys = system_ns();
  floor.run(block);
  return Sample{process_cpu_ns() - cpu, wall_ns() - wall, system_ns() - sys};
}

// Runs the pairs on the current loop; a first block of each side, unmeasured, warms them up.
inline zintra_core::Task<void> measure(benchmark::State& state, Calls calls, std::vector<Floor> floors,
                                       int block = 16) {
  auto warming = calls(block);
  co_await std::move(warming);
  for (const Floor& floor : floors) floor.run(block);

  const std::size_t sides = floors.size() + 1;
  std::vector<std::vector<double>> cpu_x(floors.size()), wall_x(floors.size());
  std::vector<double> floor_cpu(floors.size(), 0), floor_sys(floors.size(), 0);
  double call_cpu = 0;
  double call_sys = 0;
  std::size_t turn = 0;
  for (auto _ : state) {
    Sample call;
    std::vector<Sample> floor_samples(floors.size());
    for (std::size_t k = 0; k < sides; ++k) {
      const std::size_t side = (turn + k) % sides;
      if (side == 0) {
        auto timing = timed_calls(calls, block);
        call = co_await std::move(timing);
      } else {
        floor_samples[side - 1] = timed_floor(floors[side - 1], block);
      }
    }
    ++turn;
    call_cpu += call.cpu_ns;
    call_sys += call.sys_ns;
    for (std::size_t f = 0; f < floors.size(); ++f) {
      floor_cpu[f] += floor_samples[f].cpu_ns;
      floor_sys[f] += floor_samples[f].sys_ns;
      if (floor_samples[f].cpu_ns > 0) cpu_x[f].push_back(call.cpu_ns / floor_samples[f].cpu_ns);
      if (floor_samples[f].wall_ns > 0) wall_x[f].push_back(call.wall_ns / floor_samples[f].wall_ns);
    }
  }
  const double per_call = 1e-3 / static_cast<double>(std::max<std::int64_t>(1, state.iterations() * block));
  state.counters["call_cpu_us"] = call_cpu * per_call;
  state.counters["call_sys_us"] = call_sys * per_call;
  for (std::size_t f = 0; f < floors.size(); ++f) {
    state.counters[floors[f].name + "_cpu_us"] = floor_cpu[f] * per_call;
    state.counters[floors[f].name + "_sys_us"] = floor_sys[f] * per_call;
    state.counters["cpu_x_" + floors[f].name] = median(cpu_x[f]);
    state.counters["wall_x_" + floors[f].name] = median(wall_x[f]);
  }
}

}  // namespace paired_kit
