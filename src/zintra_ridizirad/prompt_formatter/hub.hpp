#pragma once
// The part of the HuggingFace hub protocol that chat templates need: the cache folder of a model,
// and fetching a model's tokenizer files into it.
//
// Settings are the hub client's own environment variables: HF_ENDPOINT (default
// "https://huggingface.co"), HF_HUB_CACHE / HF_HOME (the cache), HF_TOKEN or the token file
// HF_TOKEN_PATH / $HF_HOME/token (sent as a bearer token, never logged), HF_HUB_OFFLINE.
#include <filesystem>
#include <optional>
#include <string>

namespace zintra_ridizirad::prompt_formatter::hub {

// True for a hub model identifier ("namespace/name" with the hub's character rules); anything
// else is never turned into a URL or a cache path.
bool is_repo_id(const std::string& text);

// The cached snapshot of `repo_id` that holds a tokenizer_config.json, if any.
std::optional<std::filesystem::path> cached_snapshot(const std::string& repo_id);

// Fetches the tokenizer files of `repo_id` (revision "main") into the cache and returns the
// snapshot folder. Raises zintra_core::OSError when the hub refuses (unknown or gated model,
// missing login), cannot be reached, or is disabled by HF_HUB_OFFLINE.
std::filesystem::path download_tokenizer(const std::string& repo_id);

}  // namespace zintra_ridizirad::prompt_formatter::hub
