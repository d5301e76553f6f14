#pragma once
// Formatters whose layout is a model's own chat template (HuggingFace `tokenizer_config.json`).
//
// The tokenizer is read from a local folder (its tokenizer_config.json, and chat_template.jinja
// when present), or for a hub identifier ("org/name") from the HuggingFace cache
// ($HF_HUB_CACHE, else $HF_HOME/hub, else ~/.cache/huggingface/hub). A model the cache lacks is
// fetched from the hub ($HF_ENDPOINT, default https://huggingface.co; with $HF_TOKEN or the saved
// login token; never when $HF_HUB_OFFLINE is set) into the cache. The template renders in the
// engine's chat-template environment with the tokenizer's special tokens, `tools` and
// `documents` none and `add_generation_prompt` false.
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "zintra_core/json.hpp"
#include "zintra_ridizirad/prompt_formatter/prompt_formatter.hpp"
#include "zintra_ridizirad/template_engine/environment.hpp"

namespace zintra_ridizirad::prompt_formatter {

// The message of a failed load; "{path}" stands for the model name or path.
extern const std::string TOKENIZER_LOAD_ERROR_MESSAGE;

// What a loaded tokenizer holds for rendering.
struct ChatTokenizer {
  std::string name_or_path;
  std::optional<std::string> chat_template;  // nullopt: the tokenizer has none
  zintra_core::Json special_tokens = zintra_core::json_object();  // bos_token, eos_token, ...
  std::optional<template_engine::Template> compiled;
  std::exception_ptr compile_error;  // a template that does not parse fails when used, not when loaded
};

class HuggingFacePromptFormatter : public BasePromptFormatter {
 public:
  explicit HuggingFacePromptFormatter(const std::string& model_name_or_path, std::string content_separator = "\n");

  // Replaces the tokenizer; on failure the earlier one stays and RidiziradOSError is raised with
  // TOKENIZER_LOAD_ERROR_MESSAGE for `path`, caused by the underlying OSError.
  void load_tokenizer(const std::string& path);

  const ChatTokenizer& tokenizer() const { return *tokenizer_; }

 protected:
  std::string format_pairs(const RolePrompt& prompt) const override;

 private:
  std::shared_ptr<const ChatTokenizer> tokenizer_;
};

class LlamaPromptFormatter : public HuggingFacePromptFormatter {
 public:
  explicit LlamaPromptFormatter(const std::string& model_name = "Meta-Llama-3.1-8B-Instruct", std::string content_separator = "\n")
      : HuggingFacePromptFormatter("meta-llama/" + model_name, std::move(content_separator)) {}
};

class MistralPromptFormatter : public HuggingFacePromptFormatter {
 public:
  explicit MistralPromptFormatter(const std::string& model_name = "Mistral-7B-Instruct-v0.3", std::string content_separator = "\n")
      : HuggingFacePromptFormatter("mistralai/" + model_name, std::move(content_separator)) {}
};

}  // namespace zintra_ridizirad::prompt_formatter
