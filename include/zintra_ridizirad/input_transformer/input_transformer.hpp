#pragma once
// Input transformers rework the messages of one model call before the invoker validates them.
// Lists pass by value and move through a chain, so no transformer copies what it keeps.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_ridizirad/schema/message.hpp"

namespace zintra_ridizirad::input_transformer {

using schema::Message;

class BaseInputTransformer {
 public:
  virtual ~BaseInputTransformer() = default;

  // The messages to use instead of `messages`, in the order to use them. The base's own body,
  // reached only by an override that delegates to it, raises RidiziradNotImplementedError.
  virtual std::vector<Message> transform(std::vector<Message> messages) = 0;

  // The concrete class's name; the logger is named after it.
  const std::string& class_name() const noexcept { return class_name_; }
  const zintra_core::Logger& logger() const noexcept { return logger_; }

 protected:
  explicit BaseInputTransformer(std::string_view class_name);

 private:
  std::string class_name_;
  zintra_core::Logger logger_;
};

// Passes the messages through untouched.
class IdentityInputTransformer : public BaseInputTransformer {
 public:
  IdentityInputTransformer() : BaseInputTransformer("IdentityInputTransformer") {}
  // Out of line: inline, it made every unit compile the destruction of a message list.
  std::vector<Message> transform(std::vector<Message> messages) override;
};

// Drops empty and whitespace-only texts (Python's str.strip whitespace) from every message and
// refuses a message that is left with no content, whatever its role. Every message is rebuilt,
// with its role and metadata, even when nothing was removed.
class FilterEmptyInputTransformer : public BaseInputTransformer {
 public:
  FilterEmptyInputTransformer() : BaseInputTransformer("FilterEmptyInputTransformer") {}
  // RidiziradValueError for the first message left with no content; nothing is returned then.
  std::vector<Message> transform(std::vector<Message> messages) override;

  // Whether a content item is a text that is empty once its surrounding whitespace is removed.
  static bool is_blank(const schema::MessageContent& content);
};

}  // namespace zintra_ridizirad::input_transformer
