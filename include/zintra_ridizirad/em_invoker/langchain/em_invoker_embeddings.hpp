#pragma once
// EMInvokerEmbeddings: any EM invoker offered as a LangChain embeddings model.
//
//   auto embeddings = std::make_shared<EMInvokerEmbeddings>(invoker);            // texts as texts
//   auto vectors = co_await embeddings->aembed_documents({"first", "second"});  // one invoke
//   auto vector = embeddings->embed_query("a question");                        // blocking form
//
// With `use_url`, a text that is a public http(s) URL goes to the invoker as a URLAttachment; with
// `use_base64`, a text that is strict base64 of an image, audio or video goes as the decoded
// Attachment. Everything else stays text. Each call hands the whole list to one `invoke`.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zintra_core/concurrency/async.hpp"
#include "zintra_core/json.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_core/types/kwargs.hpp"
#include "zintra_ridizirad/em_invoker/em_invoker.hpp"
#include "zintra_ridizirad/langchain_core/embeddings.hpp"

namespace zintra_ridizirad::em_invoker {

class EMInvokerEmbeddings : public langchain_core::Embeddings {
 public:
  // The adapter shares the invoker and never releases it: that stays with whoever made it. A null
  // invoker raises ValidationError "1 validation error for EMInvokerEmbeddings / em_invoker /
  // Input should be an instance of BaseEMInvoker [type=is_instance_of, ...]".
  explicit EMInvokerEmbeddings(std::shared_ptr<BaseEMInvoker> em_invoker, bool use_base64 = false,
                               bool use_url = false);
  // The keyword form: em_invoker (a handle of shared_ptr<BaseEMInvoker>), use_base64, use_url (lax
  // booleans, as the record reads them); other keywords are ignored. All field errors are raised
  // together as one ValidationError.
  static std::shared_ptr<EMInvokerEmbeddings> from_kwargs(const zintra_core::Kwargs& kwargs);

  const std::shared_ptr<BaseEMInvoker>& em_invoker() const noexcept { return em_invoker_; }
  bool use_base64() const noexcept { return use_base64_; }
  bool use_url() const noexcept { return use_url_; }

  // ---- The embeddings interface ----
  // The texts, prepared, through one `invoke` with `options` unchanged: one vector per text, in
  // order. The URL attachments are built with the asynchronous builders, so their MIME-type probes
  // do not hold the event loop.
  virtual zintra_core::Task<std::vector<Vector>> aembed_documents(std::vector<std::string> texts,
                                                                  EMInvokeOptions options = {});
  // aembed_documents of the one text; its vector.
  virtual zintra_core::Task<Vector> aembed_query(std::string text, EMInvokeOptions options);
  // The blocking forms run `invoke` through syncify, which refuses with RuntimeError on a thread
  // that runs one of our tasks (it would deadlock the loop): inside a coroutine, await
  // aembed_documents / aembed_query instead.
  virtual std::vector<Vector> embed_documents(const std::vector<std::string>& texts, EMInvokeOptions options);
  virtual Vector embed_query(const std::string& text, EMInvokeOptions options);

  // The interface's own forms. Without options they are the forms above with default options; the
  // keyword form takes `invoke`'s keywords ("hyperparameters": a mapping or a Kwargs handle,
  // "trace_attributes": a mapping), any other raising TypeError "BaseEMInvoker.invoke() got an
  // unexpected keyword argument 'x'".
  zintra_core::Task<std::vector<Vector>> aembed_documents(std::vector<std::string> texts,
                                                          zintra_core::Kwargs kwargs) override;
  zintra_core::Task<Vector> aembed_query(std::string text) override;
  std::vector<Vector> embed_documents(const std::vector<std::string>& texts) override;
  Vector embed_query(const std::string& text) override;

  // ---- Input checks for callers holding JSON values ----
  // RidiziradValueError "Expected a single string input. Pass a single string and retry." unless
  // `value` is a text.
  static void validate_string_input(const zintra_core::Json& value);
  // RidiziradValueError "Expected a list of strings. Pass a list of strings and retry." unless an
  // array; "All elements in the input list must be strings. Invalid types found: int, float. Pass
  // only strings and retry." naming each distinct Python type of the non-text elements once, in
  // the order first met. An empty array passes.
  static void validate_list_input(const zintra_core::Json& value);
  // The keyword form's options.
  static EMInvokeOptions invoke_options(const zintra_core::Kwargs& kwargs);

  // ---- The LangChain model ----
  // The class's name, which also names the logger: a subclass returns its own.
  std::string class_name() const override { return "EMInvokerEmbeddings"; }
  std::string module_name() const override { return "zintra_ridizirad.em_invoker.langchain.em_invoker_embeddings"; }
  // {"em_invoker": the invoker's model id, "use_base64", "use_url"}.
  zintra_core::Json model_dump() const override;

  // The adapter's logger, named after class_name(); made on first use, since a base constructor
  // cannot see the derived class.
  const zintra_core::Logger& logger() const;

 protected:
  // The texts as the invoker receives them, item i standing for text i. Both flags off: the texts
  // moved into the list, none examined. Otherwise, for each text the first rule that applies:
  // `use_url` and a valid URL: a URLAttachment (blocking builder), or, when that cannot be built,
  // the text, with the info line "Failed to convert `<redacted URL>` to URLAttachment. Convert to
  // plain text. Error: <message>" (never tried as base64 then); `use_base64`: the decoded
  // Attachment when the text is strict base64 of an image, audio or video; else the text.
  virtual std::vector<EMContent> prepare_inputs(std::vector<std::string> texts) const;
  // prepare_inputs with the asynchronous URLAttachment builder.
  virtual zintra_core::Task<std::vector<EMContent>> aprepare_inputs(std::vector<std::string> texts) const;

 private:
  // The rules after the URL one, for one text.
  EMContent prepare_text(std::string text) const;
  void log_url_failure(const std::string& url, const std::exception& error) const;

  std::shared_ptr<BaseEMInvoker> em_invoker_;
  bool use_base64_ = false;
  bool use_url_ = false;

  mutable std::once_flag logger_once_;
  mutable std::optional<zintra_core::Logger> logger_;
};

}  // namespace zintra_ridizirad::em_invoker
