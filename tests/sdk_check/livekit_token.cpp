// Prints the access token that the LiveKit realtime session signs for the given settings, for the
// SDK check (livekit-server-sdk verifies it):
//   livekit_token_tool API_KEY API_SECRET ROOM IDENTITY
// The session is built over the test backend (a session needs one); nothing connects.
#include <iostream>
#include <memory>

#include "support/fake_rtc_backend.hpp"
#include "zintra_ridizirad/realtime_session/livekit_realtime_session.hpp"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: livekit_token_tool API_KEY API_SECRET ROOM IDENTITY\n";
    return 2;
  }
  zintra_test_support::RtcBackendForTests registered(std::make_shared<zintra_test_support::FakeRtcBackend>());
  zintra_core::LoggerManager::set_level(zintra_core::logging::Level::warning);  // no beta notice on stderr
  zintra_ridizirad::realtime_session::LiveKitRealtimeSession session(
      {.url = "ws://127.0.0.1:7880", .api_key = argv[1], .api_secret = argv[2], .room_name = argv[3], .identity = argv[4]});
  std::cout << session.generate_token() << "\n";
  return 0;
}
