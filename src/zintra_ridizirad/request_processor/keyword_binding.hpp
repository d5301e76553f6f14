#pragma once
// Binding of named options to the parameters of a request (processors and LM components): a
// keyword named like a parameter binds to it, from its JSON form or from a handle of the
// parameter's C++ type; the other keywords are template variables.
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/json.hpp"
#include "zintra_core/observability/content_capture.hpp"
#include "zintra_core/types/kwargs.hpp"
#include "zintra_ridizirad/schema/message.hpp"

namespace zintra_core::event {
class EventEmitter;
}

namespace zintra_ridizirad::request_processor::detail {

// Whether the next candidate of a fallback chain answers this failure: invoker errors of every
// class and timeouts. Anything else (value errors of prompt formatting, cancellation) ends the
// request.
bool answered_by_fallback(const zintra_core::Exception& error) noexcept;

class KeywordBinder {
 public:
  // `function` names the callee in TypeError texts ("process").
  KeywordBinder(const zintra_core::Kwargs& kwargs, std::string function) : kwargs_(kwargs), function_(std::move(function)) {}

  // Each sets `target` when the keyword is given (null counts as none for the optional ones) and
  // takes the keyword out of the template variables. A value of another type is a TypeError
  // "<function>() argument '<name>' must be <expected>, not <type>".
  void bind(std::string_view name, std::optional<std::vector<schema::Message>>& target);
  void bind(std::string_view name, std::optional<std::vector<schema::MessageContent>>& target);
  void bind(std::string_view name, std::optional<zintra_core::Kwargs>& target);
  void bind(std::string_view name, std::shared_ptr<zintra_core::event::EventEmitter>& target);
  void bind(std::string_view name, bool& target);
  void bind(std::string_view name, int& target);
  void bind(std::string_view name, std::string& target);
  // Any JSON value (span attributes).
  void bind(std::string_view name, zintra_core::Json& target);
  // A handle of the mapping, or its JSON form: domain name to null (left as it is) or a mapping
  // of the policy's fields.
  void bind(std::string_view name, zintra_core::observability::CaptureMapping& target);

  // The keywords not bound, as the JSON object of the template variables. A handle among them is
  // a TypeError: template variables are values a template can render.
  zintra_core::Json template_variables() const;

 private:
  // The JSON value of `name`, when given as JSON; marks it bound.
  const zintra_core::Json* json(std::string_view name);
  template <class T>
  const T* handle(std::string_view name);
  [[noreturn]] void wrong_type(std::string_view name, std::string_view expected, const zintra_core::Json* value) const;

  const zintra_core::Kwargs& kwargs_;
  std::string function_;
  std::set<std::string, std::less<>> bound_;
};

}  // namespace zintra_ridizirad::request_processor::detail
