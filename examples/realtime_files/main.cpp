// A realtime session without audio hardware: the user's turn comes from a file (question.txt; an
// audio file works the same way) and the model's spoken answer goes to files (output/output.txt,
// the transcript, and output/output.wav, the audio).
//
// With OPENAI_API_KEY set it talks to OpenAI's Realtime API for at most 30 seconds; otherwise to a
// loopback fake speaking its WebSocket events, which ends the conversation after one answer.
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <thread>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "zintra_core/concurrency/run.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_ridizirad/realtime_session/input_streamer/file_input_streamer.hpp"
#include "zintra_ridizirad/realtime_session/openai_realtime_session.hpp"
#include "zintra_ridizirad/realtime_session/output_streamer/file_output_streamer.hpp"

#include "fake/fake_server.hpp"

namespace rt = zintra_ridizirad::realtime_session;
using nlohmann::ordered_json;

// The fake Realtime API: one WebSocket conversation. It answers a response.create with a spoken
// answer (a transcript and 24 kHz PCM audio), then closes the connection.
class FakeRealtime {
 public:
  FakeRealtime() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}), thread_([this] { serve(); }) {}
  ~FakeRealtime() {
    if (!connected_) {  // no client came: wake the blocked accept with a connection of our own
      try {
        boost::asio::ip::tcp::socket wake(io_);
        wake.connect(acceptor_.local_endpoint());
      } catch (...) {
      }
    }
    thread_.join();
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/v1"; }

 private:
  void serve() try {
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws(io_);
    acceptor_.accept(ws.next_layer());
    connected_ = true;
    ws.accept();
    auto send = [&](ordered_json event) { ws.write(boost::asio::buffer(event.dump())); };
    send({{"type", "session.created"}, {"event_id", "event_1"}, {"session", {{"id", "sess_fake"}, {"object", "realtime.session"}}}});
    for (;;) {
      boost::beast::flat_buffer buffer;
      ws.read(buffer);
      auto event = ordered_json::parse(boost::beast::buffers_to_string(buffer.data()));
      if (event.value("type", "") != "response.create") continue;
      send({{"type", "response.created"}, {"event_id", "event_2"}, {"response", {{"id", "resp_fake"}, {"status", "in_progress"}}}});
      const std::string words[] = {"Sunlight ", "scatters ", "off air ", "molecules, ", "and blue ", "scatters most."};
      for (const auto& word : words)
        send({{"type", "response.output_audio_transcript.delta"}, {"response_id", "resp_fake"}, {"delta", word}});
      std::string pcm;  // half a second of a 440 Hz tone, 16-bit little-endian mono at 24 kHz
      for (int i = 0; i < 12000; ++i) {
        auto sample = static_cast<std::int16_t>(8000 * std::sin(2 * 3.141592653589793 * 440 * i / 24000.0));
        pcm += static_cast<char>(sample & 0xff);
        pcm += static_cast<char>((sample >> 8) & 0xff);
      }
      send({{"type", "response.output_audio.delta"}, {"response_id", "resp_fake"}, {"delta", example_fake::base64(pcm)}});
      send({{"type", "response.output_audio_transcript.done"}, {"response_id", "resp_fake"}});
      send({{"type", "response.done"}, {"response", {{"id", "resp_fake"}, {"status", "completed"}}}});
      ws.close(boost::beast::websocket::close_code::normal);
      return;
    }
  } catch (const std::exception& e) {
    std::cerr << "fake realtime server: " << e.what() << "\n";
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::atomic<bool> connected_{false};
  std::thread thread_;
};

int main() {
  std::optional<FakeRealtime> fake;
  if (!std::getenv("OPENAI_API_KEY")) {
    fake.emplace();
    setenv("OPENAI_BASE_URL", fake->base_url().c_str(), 1);
    std::cout << "(OPENAI_API_KEY is not set: using a loopback fake at " << fake->base_url() << ")\n";
  }
  rt::OpenAIRealtimeSession session({.model_name = "gpt-realtime",
                                     .api_key = fake ? std::optional<std::string>("sk-fake") : std::nullopt});

  auto input = std::make_shared<rt::input_streamer::FileInputStreamer>(EXAMPLE_INPUT_FILE);
  auto output = std::make_shared<rt::output_streamer::FileOutputStreamer>();
  try {
    zintra_core::concurrency::syncify(zintra_core::concurrency::with_timeout(
        session.start(rt::InputStreamers{input}, rt::OutputStreamers{output}), 30.0));
  } catch (const zintra_core::TimeoutError&) {
    std::cout << "(the conversation was ended after 30 seconds)\n";
  }

  std::ifstream transcript(output->text_path());
  std::cout << "transcript (" << output->text_path().string() << "):\n" << transcript.rdbuf() << "\n";
  std::cout << "audio: " << output->audio_path().string() << ", "
            << (std::filesystem::exists(output->audio_path()) ? std::filesystem::file_size(output->audio_path()) : 0)
            << " bytes\n";
  return std::filesystem::exists(output->audio_path()) ? EXIT_SUCCESS : EXIT_FAILURE;
}
