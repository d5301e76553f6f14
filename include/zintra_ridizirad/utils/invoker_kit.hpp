#pragma once
// The construction kit of the invoker families: what every provider's `from_kwargs` and
// constructor do alike, so that a provider states only its names and texts.
//
//   // The keyword form: the provider's own keywords, then its family's common ones.
//   const utils::InitKeywords<EMInvokerOptions> read(kwargs, "JinaEMInvoker",
//                                                    {"model_name", "api_key", "base_url", "model_kwargs"});
//   options.model_name = read.required_text("model_name");
//   options.api_key = read.secret("api_key");
//   if (auto base_url = read.optional_text("base_url")) options.base_url = std::move(*base_url);
//   options.common = read.common();
//
//   // The key: the argument, else the provider's environment variable, else its missing-key error.
//   api_key_ = utils::resolve_api_key(options.api_key, "JINA_API_KEY");
//
//   // The client keywords: the caller's model keywords with the invoker's own laid over them.
//   client_kwargs = utils::overlaid(model_kwargs_, {{"timeout", utils::timeout_json(retry_config())}});
//
// Every text is Python's: a keyword the class does not take, a required one that is missing, a
// value of the wrong type, and the one missing-key message of every provider that reads a key
// from the environment.
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zintra_core/json.hpp"
#include "zintra_core/retry/retry.hpp"
#include "zintra_core/types/kwargs.hpp"
#include "zintra_core/types/secret.hpp"

namespace zintra_ridizirad::utils {

// ---- The key rule ------------------------------------------------------------------------------

// "The API key is missing. Provide `api_key` or set the '<env_var>' environment variable and retry."
std::string missing_api_key_message(std::string_view env_var);

// The key of a provider that reads one from the environment: `given` when it is not empty, else
// the environment variable `env_var` when it is set and not empty; neither raises
// RidiziradValueError with missing_api_key_message(env_var).
zintra_core::SecretStr resolve_api_key(const std::optional<zintra_core::SecretStr>& given, std::string_view env_var);

// ---- Client keywords ---------------------------------------------------------------------------

// The retry configuration's timeout as a client keyword's value: its seconds, or null for none.
zintra_core::Json timeout_json(const zintra_core::RetryConfig& retry_config);

// A copy of `kwargs` (the caller's mapping is never written) with each of `entries` set in
// order, replacing an entry of the same name where it stands.
zintra_core::Kwargs overlaid(const zintra_core::Kwargs& kwargs,
                             std::initializer_list<std::pair<std::string_view, zintra_core::Json>> entries);

// ---- The keyword form --------------------------------------------------------------------------

// How a reader takes a JSON null given for a required keyword.
enum class NullIs {
  WRONG_TYPE,  // a value of the wrong type: "argument 'x' has the wrong type: null"
  MISSING,     // as if the keyword were absent: "missing 1 required positional argument: 'x'"
};

// Reads the keywords of one constructor, each by its name. An absent keyword or a JSON null is
// not given unless said otherwise; a value of another type is the TypeError
// "<Class>.__init__() argument 'x' has the wrong type: <JSON type>".
class KeywordReader {
 public:
  // Refuses a keyword outside `own` and `common` with "<Class>.__init__() got an unexpected
  // keyword argument 'x'". `class_name` must outlive the reader (a literal, as a rule).
  KeywordReader(const zintra_core::Kwargs& kwargs, std::string_view class_name,
                std::initializer_list<std::string_view> own, std::span<const std::string_view> common);

  const zintra_core::Kwargs& kwargs() const noexcept { return kwargs_; }
  std::string_view class_name() const noexcept { return class_name_; }

  // A required text; absent is the missing-argument error.
  std::string required_text(std::string_view name, NullIs null = NullIs::WRONG_TYPE) const;
  // Several required texts, in order; every one absent (or null, with NullIs::MISSING) is named in
  // one missing-arguments error, as Python names them ("... 2 required positional arguments: 'a'
  // and 'b'").
  std::vector<std::string> required_texts(std::initializer_list<std::string_view> names,
                                          NullIs null = NullIs::WRONG_TYPE) const;
  std::optional<std::string> optional_text(std::string_view name) const;
  // A SecretStr handle, or a text wrapped as one.
  std::optional<zintra_core::SecretStr> secret(std::string_view name) const;
  // A Kwargs handle (copied), or a JSON object read into one.
  std::optional<zintra_core::Kwargs> mapping(std::string_view name) const;
  // A JSON object as it is.
  std::optional<zintra_core::Json> object(std::string_view name) const;
  // Any JSON value, null included, as it is; absent: not given.
  std::optional<zintra_core::Json> value(std::string_view name) const;

  // The TypeErrors of the keyword form.
  [[noreturn]] void raise_missing(std::span<const std::string_view> names) const;
  [[noreturn]] void raise_missing(std::string_view name) const;
  [[noreturn]] void raise_wrong_type(std::string_view name, const zintra_core::Json& value) const;

 private:
  const zintra_core::Kwargs& kwargs_;
  std::string_view class_name_;
};

// The reader of a family's providers: `CommonOptions` (EMInvokerOptions, DMInvokerOptions,
// LMInvokerOptions) names the keywords every invoker of the family takes and reads them.
template <class CommonOptions>
class InitKeywords : public KeywordReader {
 public:
  InitKeywords(const zintra_core::Kwargs& kwargs, std::string_view class_name,
               std::initializer_list<std::string_view> own)
      : KeywordReader(kwargs, class_name, own, CommonOptions::KEYWORDS) {}

  // The family's common options, read from the same keywords.
  CommonOptions common() const { return CommonOptions::from_kwargs(kwargs(), class_name()); }
};

}  // namespace zintra_ridizirad::utils
