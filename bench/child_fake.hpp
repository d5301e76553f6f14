#pragma once
// A loopback fake server in a process of its own, so that a benchmark's CPU figures (the thread's
// or the whole process's) count the client alone: the fake's parsing, recording and writing of
// replies runs on other cores and on another process's clock.
//
//   int main(int argc, char** argv) {
//     ChildFake fake([](FakeServer& s) { s.on("POST", "/v1/x", {Reply::json(...)}); });  // first
//     benchmark::Initialize(&argc, argv);
//     ...
//   }
//
// Fork it at the start of main, before the process has made any thread (a fork copies only the
// calling thread; a lock another thread held would stay held in the child). The child serves until
// the parent closes its end of the control pipe (the parent's exit closes it too), and answers two
// questions over it: how many connections it has accepted, and the last request it received
// (headers and body as they came), which a raw baseline replays.
//
// `idle`, when given, runs in the child every half second without a question (a fake that logs what
// it serves forgets it there, so that a long run does not grow).
//
// `--serve` runs the same fake for a client of another runtime (run_benchmarks, serve_alone).
//
// ZINTRA_BENCH_FAKE_CPUS="5" or "4-5" pins the fake's process to those cores (pin the benchmark
// to others with taskset), so that the client and the fake never take turns on one core.
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>

#include "support/fake_server.hpp"

namespace child_fake {

class ChildFake {
 public:
  using Setup = std::function<void(zintra_test_support::FakeServer&)>;

  explicit ChildFake(const Setup& setup, const Setup& idle = {}) {
    int to_child[2];
    int from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      close(to_child[1]);
      close(from_child[0]);
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      pin_to(std::getenv("ZINTRA_BENCH_FAKE_CPUS"));
      serve(setup, idle, to_child[0], from_child[1]);
      _exit(0);
    }
    close(to_child[0]);
    close(from_child[1]);
    to_ = to_child[1];
    from_ = from_child[0];
    port_ = static_cast<unsigned short>(std::stoi(ask('P')));
  }
  ~ChildFake() {
    close(to_);
    close(from_);
    waitpid(pid_, nullptr, 0);
  }
  ChildFake(const ChildFake&) = delete;
  ChildFake& operator=(const ChildFake&) = delete;

  unsigned short port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int connections_accepted() const { return std::stoi(ask('C')); }
  // The last request the child received, as it came.
  zintra_test_support::RecordedRequest last_request() const {
    const std::string text = ask('R');
    std::string_view rest = text;
    zintra_test_support::RecordedRequest out;
    out.method = take(rest);
    out.target = take(rest);
    const int fields = std::stoi(take(rest));
    for (int i = 0; i < fields; ++i) {
      std::string name = take(rest);
      out.headers.emplace_back(std::move(name), take(rest));
    }
    out.body = take(rest);
    return out;
  }

 private:
  // The control protocol: a one-byte question; the answer is a length-prefixed text.
  static void put(int fd, const std::string& text) {
    const std::uint64_t size = text.size();
    write_all(fd, &size, sizeof size);
    write_all(fd, text.data(), text.size());
  }
  static void write_all(int fd, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
      const ssize_t n = write(fd, p, size);
      if (n <= 0) _exit(1);
      p += n;
      size -= static_cast<std::size_t>(n);
    }
  }
  static bool read_all(int fd, void* data, std::size_t size) {
    char* p = static_cast<char*>(data);
    while (size > 0) {
      const ssize_t n = read(fd, p, size);
      if (n <= 0) return false;
      p += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }
  std::string ask(char question) const {
    write_all(to_, &question, 1);
    std::uint64_t size = 0;
    if (!read_all(from_, &size, sizeof size)) throw std::runtime_error("the fake's process ended");
    std::string text(size, '\0');
    if (!read_all(from_, text.data(), size)) throw std::runtime_error("the fake's process ended");
    return text;
  }
  // Length-prefixed pieces of the request's text.
  static void add(std::string& out, std::string_view piece) {
    out += std::to_string(piece.size());
    out += ':';
    out += piece;
  }
  static std::string take(std::string_view& rest) {
    const auto colon = rest.find(':');
    const std::size_t size = std::stoul(std::string(rest.substr(0, colon)));
    std::string piece(rest.substr(colon + 1, size));
    rest.remove_prefix(colon + 1 + size);
    return piece;
  }

  // "5", "4-5" or "4,6": the cores the fake may run on.
  static void pin_to(const char* cpus) {
    if (!cpus || !*cpus) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    std::string_view rest = cpus;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      const std::string item(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
      const auto dash = item.find('-');
      const int first = std::stoi(item.substr(0, dash));
      const int last = dash == std::string::npos ? first : std::stoi(item.substr(dash + 1));
      for (int cpu = first; cpu <= last; ++cpu) CPU_SET(cpu, &set);
    }
    sched_setaffinity(0, sizeof set, &set);
  }

  static void serve(const Setup& setup, const Setup& idle, int in, int out) {
    zintra_test_support::FakeServer server;
    setup(server);
    char question = 0;
    for (;;) {
      if (idle) {
        pollfd control{in, POLLIN, 0};
        if (poll(&control, 1, 500) == 0) {
          idle(server);
          continue;
        }
      }
      if (!read_all(in, &question, 1)) break;
      if (question == 'P') {
        put(out, std::to_string(server.port()));
      } else if (question == 'C') {
        put(out, std::to_string(server.connections_accepted()));
      } else if (question == 'R') {
        const auto requests = server.requests();
        std::string text;
        if (!requests.empty()) {
          const auto& r = requests.back();
          add(text, r.method);
          add(text, r.target);
          add(text, std::to_string(r.headers.size()));
          for (const auto& [name, value] : r.headers) {
            add(text, name);
            add(text, value);
          }
          add(text, r.body);
        }
        // The log is not needed past its last request: a long run keeps it from growing.
        server.clear_requests();
        put(out, text);
      }
    }
  }

  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  unsigned short port_ = 0;
};

// The fake alone in this process, for a client of another runtime measured against the same
// server (scripts/peer-bench.sh): its base URL on the first line of standard output, then it
// serves until its standard input closes. Its request log is dropped every half second, so that a
// long run does not grow.
inline int serve_alone(const ChildFake::Setup& setup, const ChildFake::Setup& idle = {}) {
  zintra_test_support::FakeServer server;
  setup(server);
  std::printf("%s\n", server.base_url().c_str());
  std::fflush(stdout);
  pollfd input{STDIN_FILENO, POLLIN, 0};
  char byte = 0;
  for (;;) {
    if (poll(&input, 1, 500) == 0) {
      server.clear_requests();
      if (idle) idle(server);
      continue;
    }
    if (read(STDIN_FILENO, &byte, 1) <= 0) return 0;
  }
}

// A benchmark program's main: the fake's process is forked before anything else, while this one
// has a single thread, and `slot` points at it while the benchmarks run. `--serve` as the only
// argument serves the fake alone instead (serve_alone).
inline int run_benchmarks(int argc, char** argv, const ChildFake::Setup& setup, ChildFake*& slot,
                          const ChildFake::Setup& idle = {}) {
  if (argc == 2 && std::string_view(argv[1]) == "--serve") return serve_alone(setup, idle);
  ChildFake fake(setup, idle);
  slot = &fake;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  slot = nullptr;
  return 0;
}

}  // namespace child_fake
