#include "zintra_core/exceptions/exceptions.hpp"

#include <boost/stacktrace.hpp>
#include <boost/system/system_error.hpp>
#include <mutex>
#include <sstream>

namespace zintra_core::exceptions {

bool is_cancellation(const std::exception_ptr& error) noexcept {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const CancelledError&) {
    return true;
  } catch (const boost::system::system_error& e) {
    return e.code() == boost::system::errc::operation_canceled ||
           e.code().value() == static_cast<int>(boost::system::errc::operation_canceled);
  } catch (...) {
    return false;
  }
}

void rethrow_if_cancelled(const std::exception_ptr& error) {
  if (is_cancellation(error)) std::rethrow_exception(error);
}

ErrorGroup::ErrorGroup(std::string message, std::vector<std::exception_ptr> errors)
    : errors_(std::move(errors)) {
  set_message(std::move(message));
}

BaseError::BaseError(std::optional<std::string> message, DebugInfo debug_info) {
  init(std::move(message), std::move(debug_info));
}

void BaseError::init(std::optional<std::string> message, DebugInfo debug_info) {
  if (!message) message = default_message();
  set_message(message.value_or(""));
  debug_info_.set(debug_info.is_null() ? DebugInfo::object() : std::move(debug_info));
}

void BaseError::defer_debug_entry(std::string key, std::function<std::string()> make) {
  debug_info_.defer(std::move(key), std::move(make));
}

namespace detail {

struct DeferredDebugInfo::Pending {
  std::mutex mutex;
  std::string key;
  std::function<std::string()> make;
  std::optional<std::string> text;
  bool failed = false;
};

DeferredDebugInfo::DeferredDebugInfo(const DeferredDebugInfo& other) : pending_(other.pending_) {
  std::unique_lock<std::mutex> lock;
  if (pending_) lock = std::unique_lock(pending_->mutex);
  info_ = other.info_;
  resolved_ = other.resolved_;
}

DeferredDebugInfo& DeferredDebugInfo::operator=(const DeferredDebugInfo& other) {
  if (this == &other) return *this;
  DeferredDebugInfo copy(other);
  info_ = std::move(copy.info_);
  pending_ = std::move(copy.pending_);
  resolved_ = copy.resolved_;
  return *this;
}

DeferredDebugInfo::~DeferredDebugInfo() = default;

void DeferredDebugInfo::set(DebugInfo info) {
  info_ = std::move(info);
  resolved_ = !pending_;
}

void DeferredDebugInfo::defer(std::string key, std::function<std::string()> make) {
  pending_ = std::make_shared<Pending>();
  pending_->key = std::move(key);
  pending_->make = std::move(make);
  resolved_ = false;
}

const DebugInfo& DeferredDebugInfo::get() const noexcept {
  resolve();
  return info_;
}

DebugInfo& DeferredDebugInfo::get_mutable() noexcept {
  resolve();
  return info_;
}

void DeferredDebugInfo::resolve() const noexcept {
  if (!pending_) return;
  std::lock_guard lock(pending_->mutex);
  if (resolved_) return;
  resolved_ = true;
  if (!pending_->text && !pending_->failed) {
    try {
      pending_->text = pending_->make();
    } catch (...) {
      pending_->failed = true;
    }
  }
  try {
    if (pending_->text)
      info_[pending_->key] = *pending_->text;
    else if (info_.is_object())
      info_.erase(pending_->key);
  } catch (...) {
    // Debug information that is no mapping any more (replaced by its owner) takes no entry.
  }
}

}  // namespace detail

bool BaseError::retryable() const {
  RecoveryInfo hint = recovery();
  if (!hint.is_object()) return false;
  auto it = hint.find("retryable");
  if (it == hint.end()) return false;
  return it->is_boolean() ? it->get<bool>() : !it->is_null();
}

ExternalError::ExternalError(std::string qualified_name, std::string message, Json attributes,
                             std::vector<std::string> bases)
    : qualified_name_(std::move(qualified_name)),
      bases_(std::move(bases)),
      attributes_(attributes.is_null() ? Json::object() : std::move(attributes)) {
  set_message(std::move(message));
}

namespace {
std::string_view unqualified(std::string_view name) {
  auto dot = name.rfind('.');
  return dot == std::string_view::npos ? name : name.substr(dot + 1);
}
}  // namespace

std::string ExternalError::class_name() const { return std::string(unqualified(qualified_name_)); }

bool ExternalError::is_instance(std::string_view name) const {
  auto matches = [&](std::string_view candidate) {
    return candidate == name || (name.find('.') == std::string_view::npos && unqualified(candidate) == name);
  };
  if (matches(qualified_name_)) return true;
  for (const auto& base : bases_)
    if (matches(base)) return true;
  return Exception::is_instance(name);
}

bool ExternalError::has_attribute(std::string_view name) const {
  return attributes_.contains(std::string(name));
}

Json ExternalError::attribute(std::string_view name) const {
  auto it = attributes_.find(std::string(name));
  return it == attributes_.end() ? Json(nullptr) : *it;
}

std::optional<Json> ExternalError::attribute_path(std::string_view dotted) const {
  const Json* node = &attributes_;
  while (true) {
    auto dot = dotted.find('.');
    std::string key(dotted.substr(0, dot));
    if (!node->is_object()) return std::nullopt;
    auto it = node->find(key);
    if (it == node->end()) return std::nullopt;
    node = &*it;
    if (dot == std::string_view::npos) return *node;
    dotted.remove_prefix(dot + 1);
  }
}

void ExternalError::add_method(std::string name, Method method) {
  methods_.emplace_back(std::move(name), std::move(method));
}

bool ExternalError::has_method(std::string_view name) const {
  for (const auto& [n, m] : methods_)
    if (n == name) return true;
  return false;
}

Json ExternalError::call_method(std::string_view name) const {
  for (const auto& [n, m] : methods_)
    if (n == name) return m();
  throw AttributeError("'" + class_name() + "' object has no attribute '" + std::string(name) + "'");
}

ErrorDescription describe(const std::exception_ptr& error) {
  if (!error) return {"NoneType", ""};
  try {
    std::rethrow_exception(error);
  } catch (const Exception& e) {
    return {e.class_name(), e.str()};
  } catch (const CancelledError&) {
    return {"CancelledError", ""};
  } catch (const std::exception& e) {
    return {"Exception", e.what()};
  } catch (...) {
    return {"Exception", "unknown error"};
  }
}

std::string class_name_of(const std::exception_ptr& error) { return describe(error).class_name; }

StackTrace StackTrace::capture(std::size_t skip) {
  const boost::stacktrace::stacktrace frames(skip + 1, static_cast<std::size_t>(-1));
  StackTrace trace;
  trace.frames_.reserve(frames.size());
  for (const auto& frame : frames) trace.frames_.push_back(frame.address());
  return trace;
}

std::string StackTrace::to_string() const {
  if (frames_.empty()) return {};
  std::ostringstream out;
  out << boost::stacktrace::stacktrace::from_dump(frames_.data(), frames_.size() * sizeof(const void*));
  return out.str();
}

std::string current_stacktrace(std::size_t skip) { return StackTrace::capture(skip + 1).to_string(); }

}  // namespace zintra_core::exceptions
