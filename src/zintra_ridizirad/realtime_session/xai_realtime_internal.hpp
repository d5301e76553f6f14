#pragma once
// What the xAI realtime session and orchestrator units share.
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/json.hpp"
#include "zintra_core/text/redact.hpp"
#include "zintra_core/types/secret.hpp"

namespace zintra_ridizirad::realtime_session::xai_detail {

// Blanks the key out of an error's message and, for an outside error, its attributes (a refused
// handshake's body, a close reason), in place: rethrowing with `throw;` keeps its dynamic type.
inline void blank_key(zintra_core::Exception& error, const zintra_core::SecretStr& key) {
  if (key.empty()) return;
  std::string message = error.message();
  zintra_core::text::blank_secret(message, key.get_secret_value());
  if (message != error.message()) error.set_message(std::move(message));
  if (auto* external = dynamic_cast<zintra_core::ExternalError*>(&error))
    zintra_core::text::blank_secret(external->mutable_attributes(), key.get_secret_value());
}

}  // namespace zintra_ridizirad::realtime_session::xai_detail
