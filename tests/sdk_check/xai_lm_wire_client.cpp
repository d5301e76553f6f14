// Our xAI LM invoker as a client for the SDK check's gRPC peer (tests/sdk_check/xai.mjs): makes the
// calls of tests/data/xai_lm/request_bodies.json against a plain gRPC server and exits 0 when each
// succeeded.
//
//   xai_lm_wire_client HOST:PORT
#include <exception>
#include <iostream>
#include <string>

#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_ridizirad/lm_invoker/xai/xai_lm_requests.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: xai_lm_wire_client HOST:PORT\n";
    return 2;
  }
  for (const auto& [label, call] : zintra_ridizirad::lm_invoker::xai_lm_requests::calls()) {
    try {
      zintra_core::concurrency::syncify(call(argv[1]));
    } catch (const std::exception& e) {
      std::cerr << label << ": " << e.what() << std::endl;
      return 1;
    }
  }
  return 0;
}
