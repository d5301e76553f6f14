#include "zintra_ridizirad/exceptions/exceptions.hpp"

#include <mutex>
#include <set>

#include "zintra_core/concurrency/context.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_core/text/redact.hpp"

namespace zintra_ridizirad::exceptions {
namespace {

const zintra_core::Logger& logger() {
  static const zintra_core::Logger instance =
      zintra_core::LoggerManager().get_logger("zintra_ridizirad.exceptions.exceptions");
  return instance;
}

std::atomic<std::int8_t> base_str_mode{static_cast<std::int8_t>(ErrorStrMode::VERBOSE)};
std::atomic<bool> verbose_warned_flag{false};

// The traceback of a wrapped error as Python prints it, from the stack captured when the wrapper
// was made: one block per error, causes first, each with the stack and its closing line.
struct Traceback {
  std::vector<std::string> closing_lines;  // "Class: message", oldest cause first
  zintra_core::exceptions::StackTrace stack;

  std::string render() const {
    std::string frames;
    const std::string stack_text = stack.to_string();
    std::size_t start = 0;
    while (start < stack_text.size()) {
      std::size_t end = stack_text.find('\n', start);
      if (end == std::string::npos) end = stack_text.size();
      if (end > start) frames += "  " + stack_text.substr(start, end - start) + "\n";
      start = end + 1;
    }
    std::string text;
    for (std::size_t i = 0; i < closing_lines.size(); ++i) {
      if (i > 0) text += "\nThe above exception was the direct cause of the following exception:\n\n";
      text += "Traceback (most recent call last):\n" + frames + closing_lines[i] + "\n";
    }
    return text;
  }
};

// Captures the frames only: naming them is left to render(). nullopt without an error, or when
// no stack trace is available.
std::optional<Traceback> capture_traceback(const std::exception_ptr& error) {
  if (!error) return std::nullopt;
  Traceback traceback{{}, zintra_core::exceptions::StackTrace::capture(1)};
  if (traceback.stack.empty()) return std::nullopt;
  std::vector<std::exception_ptr> chain{error};
  for (int depth = 0; depth < 16; ++depth) {
    std::exception_ptr cause;
    try {
      std::rethrow_exception(chain.back());
    } catch (const zintra_core::exceptions::Exception& e) {
      cause = e.cause();
    } catch (...) {
    }
    if (!cause) break;
    chain.push_back(cause);
  }
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    auto [name, message] = zintra_core::exceptions::describe(*it);
    zintra_core::text::cut_error_text(message);
    traceback.closing_lines.push_back(message.empty() ? name : name + ": " + message);
  }
  return traceback;
}

// The wrapped error's message as the debug information shows it ("original_message"), with the
// request it stopped when the message does not name it (httpx's texts are the reason alone, so a
// connection reset in the middle of a stream would not say where it went); and "reply_excerpt",
// the head of a reply that was not what was asked for, which the error keeps out of its message
// (the extractors' message patterns read that: a page's words must not decide the class).
void add_request_and_reply(const std::exception_ptr& error, std::string message, DebugInfo& info) {
  zintra_core::Json excerpt;
  try {
    std::rethrow_exception(error);
  } catch (const zintra_core::ExternalError& e) {
    const zintra_core::Json request = e.attribute("request");
    const zintra_core::Json url = request.is_object() ? request.value("url", zintra_core::Json()) : zintra_core::Json();
    if (url.is_string() && !url.get_ref<const std::string&>().empty() &&
        message.find(url.get_ref<const std::string&>()) == std::string::npos) {
      const zintra_core::Json method = request.value("method", zintra_core::Json());
      message += " (" + (method.is_string() ? method.get<std::string>() + " " : std::string()) +
                 url.get<std::string>() + ")";
    }
    excerpt = e.attribute("reply_excerpt");
  } catch (...) {
  }
  info["original_message"] = std::move(message);
  if (excerpt.is_string()) info["reply_excerpt"] = std::move(excerpt);
}

}  // namespace

namespace detail {
RecoveryInfo retryable_hint() { return RecoveryInfo{{"retryable", true}}; }
}  // namespace detail

// --- BaseRidiziradError ------------------------------------------------------------------------

void BaseRidiziradError::setup_error(std::optional<std::string> message, ErrorOptions options) {
  init(std::move(message), record_debug_info(options.error, options.debug_info));
}

DebugInfo BaseRidiziradError::debug_info_without_traceback(const std::exception_ptr& error,
                                                           const DebugInfo& entries) const {
  DebugInfo info = entries.is_object() ? entries : DebugInfo::object();
  auto it = info.find("class_name");
  if (it == info.end() || !zintra_core::pyfmt::truthy(*it)) info["class_name"] = debug_class_name();
  if (error) {
    auto [name, message] = zintra_core::exceptions::describe(error);
    info["error_type"] = name;
    // A wrapped error's text may come from outside (a provider's error body): bounded.
    zintra_core::text::cut_error_text(message);
    add_request_and_reply(error, std::move(message), info);
  }
  return info;
}

DebugInfo BaseRidiziradError::build_debug_info(const std::exception_ptr& error, const DebugInfo& entries) const {
  DebugInfo info = debug_info_without_traceback(error, entries);
  if (auto traceback = capture_traceback(error)) info["traceback"] = traceback->render();
  return info;
}

DebugInfo BaseRidiziradError::record_debug_info(const std::exception_ptr& error, const DebugInfo& entries) {
  DebugInfo info = debug_info_without_traceback(error, entries);
  // Naming the frames loads the symbols, which is slow the first time: it waits until the debug
  // information is read, which most errors never are. The placeholder keeps the entry's place.
  if (auto traceback = capture_traceback(error)) {
    info["traceback"] = nullptr;
    defer_debug_entry("traceback", [traceback = std::move(*traceback)] { return traceback.render(); });
  }
  return info;
}

std::optional<std::string> BaseRidiziradError::format_traceback(const std::exception_ptr& error) {
  auto traceback = capture_traceback(error);
  if (!traceback) return std::nullopt;
  return traceback->render();
}

// --- BaseInvokerError --------------------------------------------------------------------------

void BaseInvokerError::setup_invoker_error(InvokerErrorArgs args) {
  if (!args.class_name) args.class_name = infer_class_name();
  std::string message = args.message;
  if (message.empty()) message = default_message().value_or("");
  if (!args.class_name->empty()) message = "[" + *args.class_name + "] " + message;
  invoker_class_name_ = std::move(*args.class_name);
  provider_details_ = read_provider_details(args.error);
  DebugInfo info = record_debug_info(args.error, args.debug_info);
  // The wrapped error is already recorded; the base only sees the finished mapping.
  setup_error(std::move(message), ErrorOptions{std::move(info), nullptr});
}

void BaseInvokerError::setup_invoker_error(const PositionalArgs& positional, InvokerErrorArgs args) {
  auto [message, class_name] =
      handle_positional_args(positional, std::move(args.message), std::move(args.class_name));
  args.message = std::move(message);
  args.class_name = std::move(class_name);
  setup_invoker_error(std::move(args));
}

std::pair<std::string, std::optional<std::string>> BaseInvokerError::handle_positional_args(
    const PositionalArgs& args, std::string message, std::optional<std::string> class_name) {
  const auto& values = args.values;
  if (values.empty()) return {std::move(message), std::move(class_name)};
  logger().warning(
      "Passing class_name as first positional argument will be removed in v0.7. Use keyword arguments "
      "instead.");
  if (values.size() == 1) return {std::move(message), values[0]};
  if (values.size() == static_cast<std::size_t>(MAX_POSITIONAL_ARGS))
    return {values[1] ? *values[1] : std::move(message), values[0]};
  throw RidiziradTypeError("BaseInvokerError() takes at most " + std::to_string(MAX_POSITIONAL_ARGS) +
                           " positional arguments but " + std::to_string(values.size()) +
                           " were given. Pass at most one positional argument and retry.");
}

std::string BaseInvokerError::infer_class_name() {
  return zintra_core::concurrency::current_invoker_name().get();
}

std::string BaseInvokerError::debug_class_name() const {
  return invoker_class_name_.empty() ? class_name() : invoker_class_name_;
}

std::int8_t BaseInvokerError::class_str_mode() const { return base_str_mode.load(); }

ErrorStrMode BaseInvokerError::str_mode() const {
  std::int8_t mode = instance_str_mode_ >= 0 ? instance_str_mode_ : class_str_mode();
  return mode == static_cast<std::int8_t>(ErrorStrMode::VERBOSE) ? ErrorStrMode::VERBOSE
                                                                 : ErrorStrMode::MESSAGE;
}

void BaseInvokerError::set_base_str_mode(ErrorStrMode mode) {
  base_str_mode.store(static_cast<std::int8_t>(mode));
}

void BaseInvokerError::set_base_str_mode(std::string_view mode) { base_str_mode.store(encode_mode(mode)); }

bool BaseInvokerError::verbose_warned() { return verbose_warned_flag.load(); }

void BaseInvokerError::reset_verbose_warned_for_testing() { verbose_warned_flag.store(false); }

std::string BaseInvokerError::str() const {
  bool verbose_mode = str_mode() == ErrorStrMode::VERBOSE;
  if (verbose_mode && !verbose_warned_flag.exchange(true))
    logger().warning(
        "`str()` and `repr()` of invoker errors currently return the verbose debug dump and will return "
        "only the clean message in v0.7. Use `.verbose()` to get the debug dump explicitly.");
  return verbose_mode ? verbose() : message();
}

std::string BaseInvokerError::description() const {
  return str_mode() == ErrorStrMode::VERBOSE ? verbose() : message();
}

std::string BaseInvokerError::repr() const {
  if (str_mode() == ErrorStrMode::VERBOSE) return str();
  return class_name() + "(" + zintra_core::pyfmt::repr(message()) + ")";
}

std::string BaseInvokerError::verbose() const {
  std::string text = class_name() + ": " + message();
  const DebugInfo& info = debug_info();
  if (!info.is_object() || info.empty()) return text;
  text += "\nDebug Info:";
  for (const auto& [key, value] : info.items()) text += "\n  " + key + ": " + indent_continuation_lines(value);
  return text;
}

std::string BaseInvokerError::indent_continuation_lines(const DebugInfo& value) {
  std::string text = zintra_core::pyfmt::str(value);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    if (c == '\n') out += "    ";
  }
  return out;
}

void BaseInvokerError::warn_missing_code_once(std::string_view class_name, std::string_view code) {
  static std::mutex mutex;
  static std::set<std::string, std::less<>> warned;
  {
    std::lock_guard lock(mutex);
    if (!warned.emplace(class_name).second) return;
  }
  logger().warning(std::string(class_name) + " does not define a `code`. Using " + std::string(code) +
                   ". Define a `code` such as `ZINTRA-INF-<NAME>` to make this error identifiable.");
}

}  // namespace zintra_ridizirad::exceptions
