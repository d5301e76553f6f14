/*
 * Loads a model's chat template and special tokens from its tokenizer folder, then renders role
 * and text pairs into one prompt string. The constructor loads everything through load_tokenizer,
 * and format_pairs just reads the resulting tokenizer_. A template that is absent or does not
 * compile does not stop the load; the error is raised when a prompt is formatted.
 */
#include "zintra_ridizirad/prompt_formatter/huggingface_prompt_formatter.hpp"

#include <filesystem>

#include "../schema/mime_detection.hpp"
#include "hub.hpp"
#include "zintra_core/text/json_loads.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"

namespace zintra_ridizirad::prompt_formatter {

namespace fs = std::filesystem;
using zintra_core::Json;

// load_tokenizer fills in {path}. The placeholder must stay in the text, because replacing at a
// position that was not found throws std::out_of_range.
const std::string TOKENIZER_LOAD_ERROR_MESSAGE =
    "Failed to load tokenizer because either the provided model name or path is incorrect\n"
    "or you have no access to the model's repository. Please make sure that:\n"
    "1. The model name or path is either a valid model name or a local folder.\n"
    "2. You have access to the model's repository (https://huggingface.co/{path}) (Only for gated models).\n"
    "3. You have logged in to HuggingFace in your system. This can be done as follows:\n"
    "   3.1. Install huggingface-hub: ```pip install huggingface-hub```\n"
    "   3.2. Login to HuggingFace: ```huggingface-cli login```\n"
    "   3.3. Enter your HuggingFace token.";

namespace {

// Python's open().read(): FileNotFoundError / OSError with errno texts when the file cannot be read.
std::string read_file(const fs::path& path) { return schema::detail::read_file(path.string()); }

// A file that is not JSON is a ValueError (JSONDecodeError), as Python's json module reports it.
Json parse_json(const std::string& text) { return zintra_core::text::json_loads(text); }

// The folder holding the tokenizer files of `path`: the folder itself, or for a hub identifier
// its cached snapshot, fetched from the hub when the cache has none.
fs::path tokenizer_folder(const std::string& path) {
  // A local folder wins over a hub identifier of the same spelling, so an existing "org/model"
  // below the working directory is used without consulting the cache or the hub.
  std::error_code ec;
  if (fs::is_directory(path, ec)) return path;
  if (auto snapshot = hub::cached_snapshot(path)) return *snapshot;
  return hub::download_tokenizer(path);
}

// A special token as tokenizer_config.json writes it: text, or an AddedToken mapping.
Json token_text(const Json& value) {
  // Keeps the text and drops the other settings of an AddedToken. Lists are handled item by item,
  // so [{"content": "[A]"}, "[B]"] becomes ["[A]", "[B]"].
  if (value.is_object() && value.contains("content")) return value["content"];
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(token_text(item));
    return out;
  }
  return value;
}

std::shared_ptr<ChatTokenizer> read_tokenizer(const std::string& path) {
  fs::path folder = tokenizer_folder(path);
  Json config = parse_json(read_file(folder / "tokenizer_config.json"));
  auto tokenizer = std::make_shared<ChatTokenizer>();
  tokenizer->name_or_path = path;
  static const char* const names[] = {"bos_token", "eos_token", "unk_token", "sep_token", "pad_token",
                                      "cls_token", "mask_token", "additional_special_tokens"};
  // Stays an empty object when the file does not exist, so the lookups below need no extra case.
  Json map = Json::object();
  std::error_code ec;
  if (fs::exists(folder / "special_tokens_map.json", ec)) map = parse_json(read_file(folder / "special_tokens_map.json"));
  for (const char* name : names) {
    // tokenizer_config.json takes precedence, and a null there counts as absent, so the map can
    // still supply the token. A token found in neither gets no entry at all.
    if (config.contains(name) && !config[name].is_null()) tokenizer->special_tokens[name] = token_text(config[name]);
    else if (map.contains(name) && !map[name].is_null()) tokenizer->special_tokens[name] = token_text(map[name]);
  }
  // The separate template file wins over the chat_template entry of the configuration.
  if (fs::exists(folder / "chat_template.jinja", ec)) {
    tokenizer->chat_template = read_file(folder / "chat_template.jinja");
  } else if (config.contains("chat_template")) {
    const Json& tmpl = config["chat_template"];
    if (tmpl.is_string()) {
      tokenizer->chat_template = tmpl.get<std::string>();
    } else if (tmpl.is_array()) {
      // In the list form the entry named "default" is used, the last one if the name repeats.
      // Without such an entry chat_template stays unset.
      for (const auto& entry : tmpl)
        if (entry.value("name", "") == "default") tokenizer->chat_template = entry.value("template", "");
    }
  }
  if (tokenizer->chat_template) {
    // Created once and reused for the templates of later tokenizers.
    static const template_engine::Environment env = template_engine::chat_template_environment();
    try {
      tokenizer->compiled = env.from_string(*tokenizer->chat_template);
    } catch (const zintra_core::Exception&) {
      // Kept instead of thrown, so that the tokenizer still loads; format_pairs rethrows it.
      tokenizer->compile_error = std::current_exception();
    }
  }
  return tokenizer;
}

}  // namespace

HuggingFacePromptFormatter::HuggingFacePromptFormatter(const std::string& model_name_or_path, std::string content_separator)
    : BasePromptFormatter(std::move(content_separator)) {
  load_tokenizer(model_name_or_path);
}

// Rewords file, cache and hub errors into one message with advice and keeps the original as the
// cause. Errors of other types, such as invalid JSON, pass through as they are. tokenizer_ is
// assigned after reading has finished, so a failed reload leaves the earlier tokenizer in place.
void HuggingFacePromptFormatter::load_tokenizer(const std::string& path) {
  try {
    tokenizer_ = read_tokenizer(path);
  } catch (const zintra_core::OSError&) {
    std::string message = TOKENIZER_LOAD_ERROR_MESSAGE;
    // 6 is the length of "{path}". The name is inserted once, at the first occurrence.
    message.replace(message.find("{path}"), 6, path);
    exceptions::RidiziradOSError error(message, {.error = std::current_exception()});
    error.set_cause(std::current_exception());
    throw error;
  }
}

std::string HuggingFacePromptFormatter::format_pairs(const RolePrompt& prompt) const {
  const ChatTokenizer& tok = *tokenizer_;
  if (!tok.chat_template)
    throw zintra_core::ValueError(
        "Cannot use chat template functions because tokenizer.chat_template is not set and no template argument was "
        "passed! For information about writing templates and setting the tokenizer.chat_template attribute, please "
        "see the documentation at https://huggingface.co/docs/transformers/main/en/chat_templating");
  // With a template present and no stored error, compiled has been set, which the dereference at
  // the end depends on.
  if (tok.compile_error) std::rethrow_exception(tok.compile_error);
  std::vector<template_engine::Value> messages;
  messages.reserve(prompt.size());
  for (const auto& [role, text] : prompt) {
    template_engine::Value m = template_engine::Value::dict();
    m.as_dict().items.emplace_back(template_engine::Value("role"), template_engine::Value(std::string(zintra_core::enums::value(role))));
    m.as_dict().items.emplace_back(template_engine::Value("content"), template_engine::Value(text));
    messages.push_back(std::move(m));
  }
  std::vector<std::pair<std::string, template_engine::Value>> context;
  // Special tokens become top-level variables, so a template can refer to bos_token directly.
  for (const auto& [k, v] : tok.special_tokens.items()) context.emplace_back(k, template_engine::Value::from_json(v));
  context.emplace_back("messages", template_engine::Value::list(std::move(messages)));
  // Passed as none rather than left out, so that a template testing tools or documents finds a
  // defined name.
  context.emplace_back("tools", template_engine::Value::none());
  context.emplace_back("documents", template_engine::Value::none());
  // Tells the template not to open an assistant turn after the last message.
  context.emplace_back("add_generation_prompt", template_engine::Value(false));
  return tok.compiled->render(context);
}

}  // namespace zintra_ridizirad::prompt_formatter
