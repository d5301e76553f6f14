// EMInvokerEmbeddings: input checks, the preparation of texts into contents, and the four
// embeddings operations over one invoke each.
#include "zintra_ridizirad/em_invoker/langchain/em_invoker_embeddings.hpp"

#include <string_view>
#include <utility>

#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/types/record.hpp"
#include "zintra_core/utils/validation.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/schema/attachment.hpp"
#include "zintra_ridizirad/schema/url_attachment.hpp"
#include "zintra_ridizirad/utils/io_utils.hpp"
#include "zintra_ridizirad/utils/log_safe.hpp"

namespace zintra_ridizirad::em_invoker {

using zintra_core::Json;
using zintra_core::Kwargs;

namespace {

// Turns strings into EMContent values, sends them through one invoke of the wrapped BaseEMInvoker
// and returns its vectors. With both flags off the strings pass straight through; otherwise each
// is tried as a URL, then as base64, and stays text when neither applies. The coroutine forms
// prepare with aprepare_inputs and await invoke, while the blocking forms prepare in the calling
// thread and hand invoke to syncify. A query is a batch of one whose first vector is the answer.
// Here the invoker and flags are set only at construction; the logger is made on first use.
constexpr const char* kTitle = "EMInvokerEmbeddings";
constexpr const char* kInstanceMessage = "Input should be an instance of BaseEMInvoker";

// Both flags off: the texts become contents by moving, with no character copied or read.
std::vector<EMContent> as_texts(std::vector<std::string>&& texts) {
  std::vector<EMContent> contents;
  contents.reserve(texts.size());
  for (auto& text : texts) contents.emplace_back(std::move(text));
  return contents;
}

}  // namespace

// The check reads the member because the parameter has already been moved from. Refusing null here
// lets the other methods dereference em_invoker_ without a test.
EMInvokerEmbeddings::EMInvokerEmbeddings(std::shared_ptr<BaseEMInvoker> em_invoker, bool use_base64, bool use_url)
    : em_invoker_(std::move(em_invoker)), use_base64_(use_base64), use_url_(use_url) {
  if (!em_invoker_) zintra_core::types::raise_validation_error(kTitle, "em_invoker", "is_instance_of", kInstanceMessage, nullptr);
}

// Problems with all three arguments are collected before one ValidationError is thrown: a call
// without em_invoker and with a use_url that does not convert to a boolean reports both.
std::shared_ptr<EMInvokerEmbeddings> EMInvokerEmbeddings::from_kwargs(const Kwargs& kwargs) {
  std::vector<zintra_core::types::ErrorDetail> errors;
  std::shared_ptr<BaseEMInvoker> invoker;
  // Four cases in order: a handle of the right type (which may still hold null), a plain JSON
  // value, a handle of another type, and no such keyword. The contains test must follow the other
  // two, since it only tells a foreign handle from an absent argument.
  if (const auto* handle = kwargs.handle<std::shared_ptr<BaseEMInvoker>>("em_invoker")) {
    invoker = *handle;
    if (!invoker) errors.push_back({Json::array({"em_invoker"}), "is_instance_of", kInstanceMessage, nullptr, true});
  } else if (auto value = kwargs.find("em_invoker")) {
    errors.push_back({Json::array({"em_invoker"}), "is_instance_of", kInstanceMessage, *value, true});
  } else if (kwargs.contains("em_invoker")) {
    // A handle of another type.
    errors.push_back({Json::array({"em_invoker"}), "is_instance_of", kInstanceMessage, nullptr, false});
  } else {
    errors.push_back({Json::array({"em_invoker"}), "missing", "Field required", kwargs.values(), true});
  }
  // An absent flag is false without an error. The false returned after an error is only a
  // placeholder, because the filled error list makes the function throw before the flags are used.
  const auto read_flag = [&](const char* key) {
    auto value = kwargs.find(key);
    if (!value) {
      if (kwargs.contains(key))
        errors.push_back({Json::array({key}), "bool_type", "Input should be a valid boolean", nullptr, false});
      return false;
    }
    try {
      return zintra_core::types::FieldConverter<bool>::convert(*value);
    } catch (const zintra_core::ValidationError& error) {
      for (auto detail : error.errors()) {
        // The converter sees only the value, so the argument's name is put in front of each
        // location to show which flag failed.
        detail.loc.insert(detail.loc.begin(), key);
        errors.push_back(std::move(detail));
      }
      return false;
    }
  };
  const bool use_base64 = read_flag("use_base64");
  const bool use_url = read_flag("use_url");
  // Must come before the construction: an empty list also proves that invoker is not null.
  if (!errors.empty()) throw zintra_core::ValidationError(kTitle, std::move(errors));
  return std::make_shared<EMInvokerEmbeddings>(std::move(invoker), use_base64, use_url);
}

const zintra_core::Logger& EMInvokerEmbeddings::logger() const {
  // call_once lets concurrent first callers share a single logger; this is what makes the lazy
  // creation possible in a const method.
  std::call_once(logger_once_, [this] { logger_.emplace(zintra_core::logging::LoggerManager().get_logger(class_name())); });
  return *logger_;
}

Json EMInvokerEmbeddings::model_dump() const {
  // The invoker appears only as its model id, so a dump describes the object but cannot be fed
  // back to from_kwargs, which accepts em_invoker only as a handle.
  return Json{{"em_invoker", em_invoker_->model_id()}, {"use_base64", use_base64_}, {"use_url", use_url_}};
}

// ---------------------------------------------------------------------------------------------
// Input checks

void EMInvokerEmbeddings::validate_string_input(const Json& value) {
  if (!value.is_string())
    throw exceptions::RidiziradValueError("Expected a single string input. Pass a single string and retry.");
}

// An empty list passes. Each wrong type is named once, in order of first appearance: for [1, "a",
// 2, null] the message names the type of 1, then that of null.
void EMInvokerEmbeddings::validate_list_input(const Json& value) {
  if (!value.is_array())
    throw exceptions::RidiziradValueError("Expected a list of strings. Pass a list of strings and retry.");
  std::vector<std::string_view> invalid;
  for (const auto& element : value) {
    if (element.is_string()) continue;
    const std::string_view name = zintra_core::types::python_type_name(element);
    if (std::find(invalid.begin(), invalid.end(), name) == invalid.end()) invalid.push_back(name);
  }
  if (invalid.empty()) return;
  std::string names;
  for (const auto& name : invalid) {
    if (!names.empty()) names += ", ";
    names += name;
  }
  throw exceptions::RidiziradValueError("All elements in the input list must be strings. Invalid types found: " + names +
                                        ". Pass only strings and retry.");
}

EMInvokeOptions EMInvokerEmbeddings::invoke_options(const Kwargs& kwargs) {
  kwargs.expect_only("BaseEMInvoker.invoke", {"hyperparameters", "trace_attributes"});
  EMInvokeOptions options;
  // Hyperparameters may arrive as a Kwargs handle or as JSON, and the handle is looked for first.
  // A JSON null counts as not given and leaves the defaults, whereas trace_attributes below is
  // taken over without a null test.
  if (const auto* handle = kwargs.handle<Kwargs>("hyperparameters")) {
    options.hyperparameters = *handle;
  } else if (auto value = kwargs.find("hyperparameters"); value && !value->is_null()) {
    options.hyperparameters = Kwargs::from_json(*value);
  }
  if (auto value = kwargs.find("trace_attributes")) options.trace_attributes = *value;
  return options;
}

// ---------------------------------------------------------------------------------------------
// Preparation

void EMInvokerEmbeddings::log_url_failure(const std::string& url, const std::exception& error) const {
  logger().info("Failed to convert `" + utils::redact_url(url, 50) + "` to URLAttachment. Convert to plain text. Error: " +
                error.what());
}

EMContent EMInvokerEmbeddings::prepare_text(std::string text) const {
  if (!use_base64_) return EMContent(std::move(text));
  // Json(text) works on a copy, so the original is still whole for the fallback. Only a binary
  // result counts as decoded; anything else leaves the text as text.
  Json decoded = utils::base64_to_bytes(Json(text), utils::DEFAULT_BASE64_ALLOWED_MIMETYPES);
  if (!decoded.is_binary()) return EMContent(std::move(text));
  const auto& bytes = decoded.get_binary();
  return EMContent(std::make_shared<schema::Attachment>(
      schema::Attachment::from_bytes(std::string(bytes.begin(), bytes.end()))));
}

// Yields one content per text in the same order, so positions still match the input. A text that
// passes the URL check is never tried as base64, even when building its attachment fails.
std::vector<EMContent> EMInvokerEmbeddings::prepare_inputs(std::vector<std::string> texts) const {
  if (!use_base64_ && !use_url_) return as_texts(std::move(texts));
  std::vector<EMContent> contents;
  contents.reserve(texts.size());
  for (auto& text : texts) {
    if (use_url_ && zintra_core::utils::is_valid_url(text)) {
      try {
        contents.emplace_back(std::make_shared<schema::URLAttachment>(schema::URLAttachmentArgs{.url = text}));
      } catch (const std::exception& error) {
        // Cancellation has to leave the loop; treated as a failed URL, it would turn into plain
        // text and the work would go on.
        if (zintra_core::exceptions::is_cancellation(std::current_exception())) throw;
        // Logging comes before the move, which would leave nothing to report.
        log_url_failure(text, error);
        contents.emplace_back(std::move(text));
      }
      continue;
    }
    contents.push_back(prepare_text(std::move(text)));
  }
  return contents;
}

// Follows the same rules as prepare_inputs but awaits the URL builder. The attachments are built
// one after another, so a second URL starts only when the first has finished or failed.
zintra_core::Task<std::vector<EMContent>> EMInvokerEmbeddings::aprepare_inputs(std::vector<std::string> texts) const {
  if (!use_base64_ && !use_url_) co_return as_texts(std::move(texts));
  std::vector<EMContent> contents;
  contents.reserve(texts.size());
  for (auto& text : texts) {
    if (use_url_ && zintra_core::utils::is_valid_url(text)) {
      // Carries the exception out of the handler. Success leaves through the continue, so the code
      // after the try block runs only with failure set.
      std::exception_ptr failure;
      try {
        auto build = schema::URLAttachment::aio().create(text);
        auto attachment = co_await std::move(build);
        contents.emplace_back(std::make_shared<schema::URLAttachment>(std::move(attachment)));
        continue;
      } catch (const std::exception&) {
        failure = std::current_exception();
      }
      if (zintra_core::exceptions::is_cancellation(failure)) std::rethrow_exception(failure);
      try {
        // Thrown again only to get a typed reference whose message can be logged.
        std::rethrow_exception(failure);
      } catch (const std::exception& error) {
        log_url_failure(text, error);
      }
      contents.emplace_back(std::move(text));
      continue;
    }
    contents.push_back(prepare_text(std::move(text)));
  }
  co_return contents;
}

// ---------------------------------------------------------------------------------------------
// The embeddings operations

zintra_core::Task<std::vector<Vector>> EMInvokerEmbeddings::aembed_documents(std::vector<std::string> texts,
                                                                             EMInvokeOptions options) {
  // The default flags need no preparation step: the texts go to invoke as they are.
  std::vector<EMContent> contents;
  if (!use_base64_ && !use_url_) {
    contents = as_texts(std::move(texts));
  } else {
    // em_invoker_ is read through this after the wait below, so the object must outlive the
    // returned task.
    auto prepare = aprepare_inputs(std::move(texts));
    contents = co_await std::move(prepare);
  }
  auto call = em_invoker_->invoke(std::move(contents), std::move(options));
  co_return co_await std::move(call);
}

zintra_core::Task<Vector> EMInvokerEmbeddings::aembed_query(std::string text, EMInvokeOptions options) {
  std::vector<std::string> texts;
  texts.push_back(std::move(text));
  auto call = aembed_documents(std::move(texts), std::move(options));
  std::vector<Vector> vectors = co_await std::move(call);
  // at() makes an empty answer raise std::out_of_range instead of reading past the end.
  co_return std::move(vectors.at(0));
}

// The list is copied into the by-value parameter of prepare_inputs, so the moves made there leave
// the caller's strings intact.
std::vector<Vector> EMInvokerEmbeddings::embed_documents(const std::vector<std::string>& texts, EMInvokeOptions options) {
  // Prepared in the calling thread with the blocking builders; syncify then runs the invoke, and
  // refuses with RuntimeError on a thread that runs one of our tasks.
  std::vector<EMContent> contents = prepare_inputs(texts);
  return zintra_core::concurrency::syncify(em_invoker_->invoke(std::move(contents), std::move(options)));
}

Vector EMInvokerEmbeddings::embed_query(const std::string& text, EMInvokeOptions options) {
  std::vector<Vector> vectors = embed_documents(std::vector<std::string>{text}, std::move(options));
  return std::move(vectors.at(0));
}

// Not a coroutine itself: the keywords are read during the call, so a bad one throws here and not
// at the await.
zintra_core::Task<std::vector<Vector>> EMInvokerEmbeddings::aembed_documents(std::vector<std::string> texts, Kwargs kwargs) {
  EMInvokeOptions options = invoke_options(kwargs);
  return aembed_documents(std::move(texts), std::move(options));
}

// The empty braces stand for default EMInvokeOptions and select the two-argument overload, so the
// call does not recurse. The two blocking forms below do the same.
zintra_core::Task<Vector> EMInvokerEmbeddings::aembed_query(std::string text) { return aembed_query(std::move(text), {}); }

std::vector<Vector> EMInvokerEmbeddings::embed_documents(const std::vector<std::string>& texts) {
  return embed_documents(texts, {});
}

Vector EMInvokerEmbeddings::embed_query(const std::string& text) { return embed_query(text, {}); }

}  // namespace zintra_ridizirad::em_invoker
