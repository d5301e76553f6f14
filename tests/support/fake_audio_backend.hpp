#pragma once
// An audio backend without a device, for the Windows microphone and speaker streamers: it records
// every call on its streams, feeds exact input blocks through the input stream's callback (from
// whichever thread the test calls `deliver` on, as PortAudio's own thread would), keeps every
// write, and raises injected faults. Install it with AudioBackendOverrideForTests.
//
// It keeps the promises of the real backend that the streamers rely on: a callback runs only
// while the stream is active, `stop` and `close` return once no callback runs, and a closed
// stream answers `active()` with false and takes `stop`/`close` again without effect.
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <map>
#include <stdexcept>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zintra_ridizirad/realtime_session/audio_backend.hpp"
#include "zintra_ridizirad/testing/audio_backend_override.hpp"

namespace zintra_test_support {

class FakeAudioBackend : public zintra_ridizirad::realtime_session::audio::AudioBackend {
 public:
  using InputBlockCallback = zintra_ridizirad::realtime_session::audio::InputBlockCallback;

  struct Write {
    std::vector<std::int16_t> samples;
    std::size_t frames = 0;
  };

  // The next `times` calls of `operation` ("open_input", "open_output", "start", "stop", "close",
  // "active", "write") raise `error` and change nothing.
  void fail(const std::string& operation, std::exception_ptr error, int times = 1) {
    std::lock_guard lock(state_->mutex);
    state_->faults[operation] = {std::move(error), times};
  }

  // Every call in order ("open_input 16000 1", "start", "stop", "close", "write 3", ...), with or
  // without the many "active" questions of a polling loop.
  std::vector<std::string> calls(bool with_active = false) const {
    std::lock_guard lock(state_->mutex);
    std::vector<std::string> out;
    for (const auto& call : state_->calls)
      if (with_active || call != "active") out.push_back(call);
    return out;
  }

  // One block through the open input stream's callback, as the audio thread would hand it over.
  // False (and nothing called) when no input stream is active.
  bool deliver(const std::vector<float>& samples, int channels = 1) {
    std::lock_guard callback_lock(state_->callback_mutex);
    InputBlockCallback callback;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->input_active()) return false;
      callback = state_->callback;
    }
    callback(samples.data(), samples.size() / static_cast<std::size_t>(channels), channels);
    return true;
  }

  // The input stream ends by itself (a device that went away): it reports itself inactive.
  void finish_input() {
    std::lock_guard lock(state_->mutex);
    state_->input.finished = true;
  }

  // Writes wait in the backend until released, so a test can act while one is in flight.
  void hold_writes() {
    std::lock_guard lock(state_->mutex);
    state_->holding = true;
  }
  void release_writes() {
    {
      std::lock_guard lock(state_->mutex);
      state_->holding = false;
    }
    state_->changed.notify_all();
  }
  bool write_waiting() const {
    std::lock_guard lock(state_->mutex);
    return state_->waiting_writes > 0;
  }

  std::vector<Write> writes() const {
    std::lock_guard lock(state_->mutex);
    return state_->writes;
  }

  std::shared_ptr<zintra_ridizirad::realtime_session::audio::AudioInputStream> open_input(
      int sample_rate, int channels, InputBlockCallback callback) override {
    std::lock_guard lock(state_->mutex);
    state_->enter("open_input " + std::to_string(sample_rate) + " " + std::to_string(channels), "open_input");
    state_->input = {};
    state_->callback = std::move(callback);
    return std::make_shared<InputStream>(state_);
  }

  std::shared_ptr<zintra_ridizirad::realtime_session::audio::AudioOutputStream> open_output(int sample_rate,
                                                                                           int channels) override {
    std::lock_guard lock(state_->mutex);
    state_->enter("open_output " + std::to_string(sample_rate) + " " + std::to_string(channels), "open_output");
    state_->output = {};
    state_->output_channels = channels;
    return std::make_shared<OutputStream>(state_);
  }

 private:
  struct Flags {
    bool started = false;
    bool stopped = false;
    bool finished = false;
    bool closed = false;
    bool active() const { return started && !stopped && !finished && !closed; }
  };
  struct Fault {
    std::exception_ptr error;
    int times = 0;
  };
  struct State {
    mutable std::mutex mutex;
    // Held while a callback runs: stop and close take it, so they return once none runs.
    std::mutex callback_mutex;
    std::condition_variable changed;
    std::vector<std::string> calls;
    std::map<std::string, Fault> faults;
    Flags input;
    Flags output;
    InputBlockCallback callback;
    std::vector<Write> writes;
    int output_channels = 1;
    bool holding = false;
    int waiting_writes = 0;

    bool input_active() const { return input.active(); }
    // Records the call, then raises its injected fault, if any (under `mutex`).
    void enter(const std::string& call, const std::string& operation) {
      calls.push_back(call);
      auto it = faults.find(operation);
      if (it == faults.end() || it->second.times <= 0) return;
      --it->second.times;
      std::rethrow_exception(it->second.error);
    }
  };

  class InputStream : public zintra_ridizirad::realtime_session::audio::AudioInputStream {
   public:
    explicit InputStream(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void start() override { act("start", [](Flags& f) { f.started = true, f.stopped = false; }); }
    void stop() override { act("stop", [](Flags& f) { f.stopped = true; }); }
    void close() override { act("close", [](Flags& f) { f.closed = true; }); }
    bool active() override {
      std::lock_guard lock(state_->mutex);
      state_->enter("active", "active");
      return state_->input.active();
    }

   private:
    template <class F>
    void act(const char* name, F change) {
      std::unique_lock callback_lock(state_->callback_mutex, std::defer_lock);
      if (std::string(name) != "start") callback_lock.lock();
      std::lock_guard lock(state_->mutex);
      state_->enter(name, name);
      if (!state_->input.closed) change(state_->input);
    }
    std::shared_ptr<State> state_;
  };

  class OutputStream : public zintra_ridizirad::realtime_session::audio::AudioOutputStream {
   public:
    explicit OutputStream(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void start() override { act("start", [](Flags& f) { f.started = true, f.stopped = false; }); }
    void stop() override { act("stop", [](Flags& f) { f.stopped = true; }); }
    void close() override { act("close", [](Flags& f) { f.closed = true; }); }
    bool active() override {
      std::lock_guard lock(state_->mutex);
      state_->enter("active", "active");
      return state_->output.active();
    }
    void write(const std::int16_t* samples, std::size_t frames) override {
      std::unique_lock lock(state_->mutex);
      ++state_->waiting_writes;
      state_->changed.wait(lock, [&] { return !state_->holding; });
      --state_->waiting_writes;
      state_->enter("write " + std::to_string(frames), "write");
      if (state_->output.closed) throw std::logic_error("a write on a closed stream");
      const std::size_t count = frames * static_cast<std::size_t>(state_->output_channels);
      state_->writes.push_back({std::vector<std::int16_t>(samples, samples + count), frames});
    }

   private:
    template <class F>
    void act(const char* name, F change) {
      std::lock_guard lock(state_->mutex);
      state_->enter(name, name);
      if (!state_->output.closed) change(state_->output);
    }
    std::shared_ptr<State> state_;
  };

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace zintra_test_support
