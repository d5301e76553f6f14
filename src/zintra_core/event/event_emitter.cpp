/*
 * Delivers each event to the registered handlers in the order they were added, and supplies a
 * handler that prints events to a stream. Two vectors run in parallel: at each index, handlers_
 * holds a coroutine form and sync_handlers_ the plain function, or an empty slot if there is none.
 * coroutine_handlers_ counts those empty slots. emit serves both kinds, while emit_now calls the
 * plain functions directly and so needs synchronous() to be true first.
 */
#include "zintra_core/event/event_emitter.hpp"

#include <iostream>
#include <string>
#include <typeinfo>
#include <utility>

#include "zintra_core/text/pyfmt.hpp"

namespace zintra_core::event {
namespace {

// The size test comes first because the unsigned subtraction would wrap for a text shorter than
// the suffix.
bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Strings get no newline of their own, so streamed pieces "a" and "b" print as "ab"; start and end
// events supply the line breaks around them.
void print_event(std::ostream& out, const schema::Event& event) {
  if (ends_with(event.type, constants::EventTypeSuffix::START)) out << '\n';
  const Json& value = event.value;
  if (value.is_string()) {
    out << value.get_ref<const std::string&>();
  } else if (value.is_binary()) {
    out << '<' << value.get_binary().size() << " bytes>\n";
  } else if (!value.is_null()) {
    out << pyfmt::json_dumps(value, {.ensure_ascii = false}) << '\n';
  }
  if (ends_with(event.type, constants::EventTypeSuffix::END)) out << '\n';
  out.flush();
}

}  // namespace

namespace {

// The frame keeps only references, so both vectors and the event must stay alive and unchanged
// until the task finishes.
Task<void> emit_each(const std::vector<EventEmitter::Handler>& handlers,
                     const std::vector<EventEmitter::SyncHandler>& sync_handlers, const schema::Event& event) {
  // Handlers run strictly one after the other: a consumer that prints or forwards events relies
  // on seeing them in emission order.
  for (std::size_t i = 0; i < handlers.size(); ++i) {
    if (sync_handlers[i]) {
      sync_handlers[i](event);
    } else {
      co_await handlers[i](event);
    }
  }
}

}  // namespace

// The sizes are read after the move into handlers_, so handlers_ must be declared before the other
// two members.
EventEmitter::EventEmitter(std::vector<Handler> handlers)
    : handlers_(std::move(handlers)), sync_handlers_(handlers_.size()), coroutine_handlers_(handlers_.size()) {}

void EventEmitter::add_handler(Handler handler) {
  handlers_.push_back(std::move(handler));
  sync_handlers_.emplace_back();
  ++coroutine_handlers_;
}

void EventEmitter::add_sync_handler(SyncHandler handler) {
  // The closure copies handler, leaving the original to be moved into the parallel slot below.
  handlers_.push_back([handler](const schema::Event& event) -> Task<void> {
    handler(event);
    co_return;
  });
  sync_handlers_.push_back(std::move(handler));
}

Task<void> EventEmitter::emit(const schema::Event& event) {
  // One coroutine handler, the usual case, once per streamed token: its own task is the
  // emission, with no frame of ours around it.
  if (handlers_.size() == 1 && coroutine_handlers_ == 1) return handlers_.front()(event);
  return emit_each(handlers_, sync_handlers_, event);
}

bool EventEmitter::synchronous() const noexcept {
  // The exact type match makes a derived emitter report false even without coroutine handlers.
  return coroutine_handlers_ == 0 && typeid(*this) == typeid(EventEmitter);
}

void EventEmitter::emit_now(const schema::Event& event) const {
  for (const auto& handler : sync_handlers_) handler(event);
}

EventEmitter::Handler EventEmitter::print_handler() { return print_handler(std::cout); }

EventEmitter::Handler EventEmitter::print_handler(std::ostream& out) {
  // The stream is captured by reference and must outlive the handler.
  return [&out](const schema::Event& event) -> Task<void> {
    print_event(out, event);
    co_return;
  };
}

EventEmitter EventEmitter::with_print_handler() {
  EventEmitter emitter;
  // Added as a plain function, the printer keeps synchronous() true; print_handler() passed to
  // add_handler would not.
  emitter.add_sync_handler([](const schema::Event& event) { print_event(std::cout, event); });
  return emitter;
}

}  // namespace zintra_core::event
