// A program that links components of the library: each component it was built with
// (ZINTRA_CONSUMER_XAI, _IMAGE, _MEDIA, _REALTIME) must be in place, what a static library's
// member registers included; the others must say which component to link.
#include <iostream>
#include <memory>
#include <string>

#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/utils/imports.hpp"
#include "zintra_ridizirad/lm_invoker/build_lm_invoker.hpp"
#include "zintra_ridizirad/schema/content_policy/image.hpp"
#if ZINTRA_CONSUMER_REALTIME
#include "zintra_ridizirad/realtime_session/schema/realtime_event.hpp"
#endif

namespace {

int failures = 0;

void expect(bool ok, const std::string& what) {
  std::cout << (ok ? "ok: " : "FAILED: ") << what << "\n";
  if (!ok) ++failures;
}

// Whether `call` refuses with ImportError naming `component` as the one to link.
template <class Call>
bool names_component(Call call, const std::string& component) {
  try {
    call();
  } catch (const zintra_core::ImportError& e) {
    return std::string(e.what()).find("zintra_ridizirad::" + component) != std::string::npos;
  }
  return false;
}

}  // namespace

int main() {
  auto build_xai = [] { zintra_ridizirad::lm_invoker::build_lm_invoker("xai/grok-4", "xai-key"); };
  auto decode_image = [] { zintra_ridizirad::schema::content_policy::DecodedImage::from_pixels(1, 1, 3, "abc"); };
#if ZINTRA_CONSUMER_XAI
  try {
    build_xai();
    expect(true, "xai models build");
  } catch (const std::exception& e) {
    expect(false, std::string("xai models build: ") + e.what());
  }
#else
  expect(names_component(build_xai, "xai"), "xai models name the xai component");
#endif
#if ZINTRA_CONSUMER_IMAGE
  try {
    decode_image();
    expect(true, "images decode");
  } catch (const std::exception& e) {
    expect(false, std::string("images decode: ") + e.what());
  }
#else
  expect(names_component(decode_image, "image"), "images name the image component");
#endif
#if ZINTRA_CONSUMER_MEDIA
  expect(zintra_core::utils::optional_package_available("sounddevice"), "PortAudio is in place");
#endif
#if ZINTRA_CONSUMER_REALTIME
  expect(zintra_ridizirad::realtime_session::RealtimeEvent::input_text("hi").to_json().at("data") == "hi",
         "realtime events");
#endif
  return failures == 0 ? 0 : 1;
}
