/*
 * Locates a model's tokenizer files in the HuggingFace cache folder and downloads them into it.
 * The lookup reads the disk alone, while the download keeps the fetched files in memory and
 * touches the cache after the last request has succeeded and the revision is known. Both accept an
 * identifier through is_repo_id before deriving a folder from it, and both return a snapshot
 * folder named by its commit. Settings are read from the environment on use, so a change takes
 * effect at the next call.
 */
#include "hub.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string_view>
#include <utility>
#include <vector>

#include "../schema/mime_detection.hpp"
#include "zintra_clients/transport/http.hpp"
#include "zintra_clients/transport/url.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_ridizirad/version.hpp"

namespace zintra_ridizirad::prompt_formatter::hub {

namespace fs = std::filesystem;
namespace transport = zintra_clients::transport;

namespace {

// Unset and empty variables give the same empty string, so callers need a single test for both.
std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Without HF_HOME and HOME the result is relative to the working directory: ./.cache/huggingface.
fs::path hf_home() {
  if (auto home = env("HF_HOME"); !home.empty()) return home;
  auto user_home = env("HOME");
  return fs::path(user_home.empty() ? "." : user_home) / ".cache" / "huggingface";
}

// HF_HUB_CACHE names the cache folder itself, whereas HF_HOME names its parent and gets "hub"
// appended.
fs::path cache_root() {
  if (auto cache = env("HF_HUB_CACHE"); !cache.empty()) return cache;
  return hf_home() / "hub";
}

// Expects an identifier that passed is_repo_id, and turns "org/model" into "models--org--model".
// Because neither part may contain "--" or touch the separator with "-", two different identifiers
// cannot share a folder.
fs::path repo_folder(const std::string& repo_id) {
  auto slash = repo_id.find('/');
  return cache_root() / ("models--" + repo_id.substr(0, slash) + "--" + repo_id.substr(slash + 1));
}

// Turns a missing or unreadable file into nullopt, since refs/main and the token file are both
// optional.
std::optional<std::string> read_text(const fs::path& path) {
  try {
    return schema::detail::read_file(path.string());
  } catch (const zintra_core::OSError&) {
    return std::nullopt;
  }
}

// Case does not matter, so "true" and "True" both switch the network off. Other values, such as
// "0" or an empty one, leave it on.
bool offline() {
  std::string value = env("HF_HUB_OFFLINE");
  std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) { return std::toupper(c); });
  return value == "1" || value == "ON" || value == "YES" || value == "TRUE";
}

// Trailing slashes are removed because the request URL adds its own slash after the base.
std::string endpoint() {
  std::string url = env("HF_ENDPOINT");
  if (url.empty()) url = "https://huggingface.co";
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// Tries HF_TOKEN first and then one token file. Stripping matters because a newline at the end of
// the file would otherwise end up in the Authorization header. An empty result means that requests
// go out without that header.
std::string token() {
  if (auto t = zintra_core::pyfmt::strip(env("HF_TOKEN")); !t.empty()) return t;
  const std::string token_path = env("HF_TOKEN_PATH");
  const fs::path file = token_path.empty() ? hf_home() / "token" : fs::path(token_path);
  return zintra_core::pyfmt::strip(read_text(file).value_or(""));
}

// Accepts exactly 40 lowercase hex digits. The text becomes a folder name under snapshots, so this
// test also keeps slashes and dots from a ref file or a response header out of the path.
bool is_commit_hash(std::string_view text) {
  return text.size() == 40 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Writes through a temporary file and a rename, so that a reader never sees half a file.
void write_atomically(const fs::path& path, std::string_view content) {
  fs::path temporary = path;
  // The temporary file sits next to its target, so the rename stays within one file system.
  temporary += ".incomplete";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw zintra_core::OSError("Could not write " + temporary.string());
  }
  // The stream was closed at the end of the block above. Renaming while it was open could publish
  // a file whose last bytes were still buffered.
  fs::rename(temporary, path);
}

// One downloaded file, held in memory until the whole set can be stored.
struct Fetched {
  std::string name;
  std::string content;
};

}  // namespace

bool is_repo_id(const std::string& text) {
  // The hub's rules: "namespace/name", each part of letters, digits, "-", "_" and ".", not
  // starting or ending with "-" or ".", without "--" or "..", at most 96 characters in all.
  if (text.size() > 96) return false;
  auto slash = text.find('/');
  // Exactly one slash is allowed: "model" fails the first test and "a/b/c" the second.
  if (slash == std::string::npos || text.find('/', slash + 1) != std::string::npos) return false;
  auto valid_part = [](std::string_view part) {
    if (part.empty() || part.front() == '-' || part.front() == '.' || part.back() == '-' || part.back() == '.') return false;
    if (part.find("--") != std::string_view::npos || part.find("..") != std::string_view::npos) return false;
    return std::all_of(part.begin(), part.end(), [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '_' || c == '.'; });
  };
  std::string_view view(text);
  return valid_part(view.substr(0, slash)) && valid_part(view.substr(slash + 1));
}

// Prefers the commit named by refs/main. If that is unusable, it takes the first snapshot folder
// found with a tokenizer_config.json; directory order is unspecified, so with several such folders
// the choice is not fixed.
std::optional<fs::path> cached_snapshot(const std::string& repo_id) {
  if (!is_repo_id(repo_id)) return std::nullopt;
  const fs::path repo = repo_folder(repo_id);
  // With an error code, the exists and is_directory tests report a path they cannot read as not
  // found instead of throwing.
  std::error_code ec;
  if (auto revision = read_text(repo / "refs" / "main")) {
    // A ref file may end in a newline, which would make the 40-character test fail.
    std::string commit = zintra_core::pyfmt::strip(*revision);
    if (is_commit_hash(commit) && fs::exists(repo / "snapshots" / commit / "tokenizer_config.json", ec))
      return repo / "snapshots" / commit;
  }
  if (fs::is_directory(repo / "snapshots", ec))
    for (const auto& entry : fs::directory_iterator(repo / "snapshots", ec))
      if (fs::exists(entry.path() / "tokenizer_config.json", ec)) return entry.path();
  return std::nullopt;
}

// Does not look in the cache itself, so callers should try cached_snapshot first; the message for
// offline mode assumes they did.
fs::path download_tokenizer(const std::string& repo_id) {
  if (!is_repo_id(repo_id))
    throw zintra_core::OSError("'" + repo_id + "' is neither a local folder nor a valid model identifier on the hub.");
  if (offline())
    throw zintra_core::OSError("'" + repo_id + "' is not in the HuggingFace cache and HF_HUB_OFFLINE is set.");

  const std::string base = endpoint();
  const std::string shown = transport::redact_url(base);  // for messages
  const std::string secret = token();
  transport::ClientOptions options;
  options.timeouts.connect = std::chrono::seconds(10);
  options.timeouts.read = std::chrono::seconds(30);
  // 64 shifted left by 20 bits is 67,108,864 bytes, a limit of 64 MiB for a response.
  options.max_response_bytes = std::size_t(64) << 20;
  transport::BlockingHttpClient client(options);

  // tokenizer_config.json is required; the other two are read when the model has them.
  static constexpr std::array<std::pair<std::string_view, bool>, 3> files{
      {{"tokenizer_config.json", true}, {"special_tokens_map.json", false}, {"chat_template.jinja", false}}};
  std::string commit;
  std::vector<Fetched> fetched;
  for (const auto& [name, required] : files) {
    transport::Request request;
    request.url = base + "/" + repo_id + "/resolve/main/" + std::string(name);
    request.headers.add("User-Agent", std::string("zintra_ridizirad/") + version());
    if (!secret.empty()) request.headers.add("Authorization", "Bearer " + secret);
    // Large files redirect to a storage host; the transport drops the token on such hops.
    request.redirect_policy = transport::follow_all_redirects();
    transport::Response response;
    try {
      response = client.send(std::move(request));
    } catch (const zintra_core::exceptions::ExternalError& e) {
      zintra_core::OSError error("We couldn't connect to '" + shown + "' to load the files of '" +
                                 repo_id + "': " + e.message());
      error.set_cause(std::current_exception());
      throw error;
    }
    // Skipping needs both the 404 status and the EntryNotFound code. A 404 without that code
    // concerns more than this one file, so it is an error even while fetching an optional file.
    if (response.status_code == 404 && !required && response.headers.get("X-Error-Code").value_or("") == "EntryNotFound")
      continue;
    if (response.status_code == 401 || response.status_code == 403) {
      if (response.headers.get("X-Error-Code").value_or("") == "GatedRepo")
        throw zintra_core::OSError("You are trying to access a gated repo. Make sure to have access to it at " + shown + "/" +
                                   repo_id + ".\n" + std::to_string(response.status_code) + " Client Error.");
      throw zintra_core::OSError(repo_id +
                                 " is not a local folder and is not a valid model identifier listed on '" + shown +
                                 "'\nIf this is a private repository, make sure to pass a token having permission to this repo.");
    }
    if (response.status_code == 404) {
      if (response.headers.get("X-Error-Code").value_or("") == "EntryNotFound")
        throw zintra_core::OSError(repo_id + " does not appear to have a file named " + std::string(name) + ".");
      throw zintra_core::OSError(repo_id + " is not a local folder and is not a valid model identifier listed on '" +
                                 shown + "'");
    }
    if (!response.is_success())
      throw zintra_core::OSError("The hub answered " + std::to_string(response.status_code) + " for " + std::string(name) +
                                 " of '" + repo_id + "'.");
    // The hub names the revision it served; a file redirected to a storage host arrives without it.
    std::string revision = response.headers.get("X-Repo-Commit").value_or("");
    // The first valid revision is kept. A later file can still supply it when an earlier answer
    // did not carry one.
    if (commit.empty() && is_commit_hash(revision)) commit = revision;
    fetched.push_back({std::string(name), std::move(response.body)});
  }
  // The commit names the snapshot folder, so without it there is nowhere to store the files.
  // Nothing has been written at this point.
  if (commit.empty())
    throw zintra_core::OSError("The hub did not name the revision of '" + repo_id + "' (no X-Repo-Commit header).");

  const fs::path repo = repo_folder(repo_id);
  const fs::path snapshot = repo / "snapshots" / commit;
  try {
    fs::create_directories(snapshot);
    fs::create_directories(repo / "refs");
    // The required file last: its presence marks a complete snapshot.
    for (auto it = fetched.rbegin(); it != fetched.rend(); ++it) write_atomically(snapshot / it->name, it->content);
    // Written after the files, so that the ref does not point to a snapshot still being filled.
    write_atomically(repo / "refs" / "main", commit);
  } catch (const fs::filesystem_error& e) {
    // Converted so that callers handle one error type for network and disk. The OSError of
    // write_atomically is not a filesystem_error and passes through unchanged.
    throw zintra_core::OSError(std::string("Could not store the tokenizer files in the HuggingFace cache: ") + e.what());
  }
  return snapshot;
}

}  // namespace zintra_ridizirad::prompt_formatter::hub
