/*
 * Turns lists of messages into a single prompt string, first with formatters that only join text,
 * then with chat templates read from a model's tokenizer files. The template tests share a fixed
 * conversation and compare the output with stored results. The hub tests build on them: before
 * each one, a fake server, an empty cache folder and environment variables are set up, so that a
 * model named by identifier is fetched from the fake and not from the network. Request counts then
 * show when the cache, or an early refusal, made a download unnecessary.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "support/fake_server.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/prompt_formatter/package.hpp"
#include "support/test_data.hpp"

namespace zintra_ridizirad::prompt_formatter {
namespace {

using schema::Message;
using schema::MessageContent;

// Two of the messages have two text parts, so a test can tell the separator between contents from
// the one between messages.
std::vector<Message> conversation() {
  return {Message::user(std::vector<MessageContent>{std::string("Hello"), std::string("how are you?")}),
          Message::assistant(std::vector<MessageContent>{std::string("I'm fine"), std::string("thank you!")}),
          Message::user("What is the capital of France?")};
}

std::string data_dir() {
  return zintra_test_support::test_data_path("chat_templates");
}

TEST(PromptFormatters, OpenAIAndAgnosticExamples) {
  EXPECT_EQ(OpenAIPromptFormatter("---").format(conversation()),
            "User: Hello---how are you?\nAssistant: I'm fine---thank you!\nUser: What is the capital of France?");
  // The first argument separates messages and the second separates the contents of one message.
  // The OpenAI formatter above takes just the content separator and starts each message on a new
  // line.
  EXPECT_EQ(AgnosticPromptFormatter("\n###\n", "---").format(conversation()),
            "Hello---how are you?\n###\nI'm fine---thank you!\n###\nWhat is the capital of France?");
  EXPECT_EQ(OpenAIPromptFormatter().format(conversation()),
            "User: Hello\nhow are you?\nAssistant: I'm fine\nthank you!\nUser: What is the capital of France?");
}

TEST(PromptFormatters, NonTextContentsAndEdges) {
  std::vector<Message> messages{Message::system("Rules"), Message::assistant(schema::ToolCall{"1", "f"}), Message::user("x")};
  // A message without text still keeps its place: here as a bare role label, and below as the
  // empty line between "Rules" and "x".
  EXPECT_EQ(OpenAIPromptFormatter().format(messages), "System: Rules\nAssistant: \nUser: x");
  EXPECT_EQ(AgnosticPromptFormatter().format(messages), "Rules\n\nx");
  EXPECT_EQ(AgnosticPromptFormatter("", "").format(conversation()), "Hellohow are you?I'm finethank you!What is the capital of France?");
  EXPECT_EQ(OpenAIPromptFormatter().format({}), "");
  EXPECT_EQ(AgnosticPromptFormatter().format({}), "");
}

class ChatTemplates : public ::testing::Test {
 protected:
  // The stored file maps a template folder's name to the complete text expected from it.
  static std::string expected(const std::string& name) {
    std::ifstream in(data_dir() + "/expected.json");
    std::stringstream buffer;
    buffer << in.rdbuf();
    return zintra_core::Json::parse(buffer.str())[name];
  }
  // Covers a system message, a user message in two parts, and a last message that holds only a
  // tool call and therefore no text.
  static std::vector<Message> messages() {
    return {Message::system("Be brief."), Message::user(std::vector<MessageContent>{std::string("Hello"), std::string("there")}),
            Message::assistant("Hi"), Message::user(schema::ToolCall{"1", "f"})};
  }
};

TEST_F(ChatTemplates, RenderFromAFixtureFolder) {
  EXPECT_EQ(HuggingFacePromptFormatter(data_dir() + "/llama3").format(messages()), expected("llama3"));
  EXPECT_EQ(HuggingFacePromptFormatter(data_dir() + "/mistral").format(messages()), expected("mistral"));
}

TEST_F(ChatTemplates, TemplateErrorsReachTheCaller) {
  HuggingFacePromptFormatter mistral(data_dir() + "/mistral");
  // The Mistral template refuses a conversation that opens with the assistant. That error arrives
  // as the engine's own type, unlike load failures, which become RidiziradOSError.
  EXPECT_THROW(mistral.format({Message::assistant("first")}), template_engine::TemplateError);
}

TEST_F(ChatTemplates, LoadFailureNamesThePath) {
  const std::string missing = data_dir() + "/no-such-model";
  try {
    HuggingFacePromptFormatter formatter(missing);
    FAIL() << "loaded";
  } catch (const exceptions::RidiziradOSError& e) {
    std::string message = TOKENIZER_LOAD_ERROR_MESSAGE;
    // The 6 is the length of "{path}". Only the first occurrence is filled in, so the comparison
    // holds only if the message has the placeholder once; if it were gone, replace would throw.
    message.replace(message.find("{path}"), 6, missing);
    EXPECT_EQ(e.message(), message);
    EXPECT_EQ(e.code(), "ZINTRA-INF-OS");
    EXPECT_TRUE(e.cause());
  }
  EXPECT_NE(TOKENIZER_LOAD_ERROR_MESSAGE.find("\n   3.2. Login to HuggingFace: ```huggingface-cli login```\n"), std::string::npos);
}

// Models named by hub identifier come from the cache, or from the hub (a loopback fake that
// answers as huggingface.co does) into the cache.
class HubLoading : public ChatTemplates {
 protected:
  void SetUp() override {
    // Process id and test name keep the folders of parallel runs and of different tests apart.
    cache_ = std::filesystem::temp_directory_path() / ("zintra-hub-" + std::to_string(::getpid()) + "-" +
                                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier, interrupted run with the same process id may have left, so each test
    // starts with an empty cache.
    std::filesystem::remove_all(cache_);
    set("HF_HUB_CACHE", cache_.string());
    set("HF_ENDPOINT", hub_.base_url());
    set("HF_TOKEN", "hf_secret_token");
    set("HF_HUB_OFFLINE", "");
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
    std::filesystem::remove_all(cache_);
  }
  void set(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    // The old value is copied before setenv runs, because that call may invalidate the pointer
    // from getenv. A variable that did not exist is saved as nullopt, which differs from one set
    // to an empty string.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    setenv(name.c_str(), value.c_str(), 1);
  }
  static std::string read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
  }
  // The commit header matters as much as the body: the cache names the snapshot folder after it.
  // The default is 40 characters, the length of a full Git hash.
  static zintra_test_support::Reply file(std::string body, std::string commit = std::string(40, 'a')) {
    return zintra_test_support::Reply::text(std::move(body), 200, "application/json").with_header("X-Repo-Commit", std::move(commit));
  }
  // The error code is sent in a header as well as in the body, so two replies can share status 401
  // and still mean different things, as GatedRepo and RepoNotFound do.
  static zintra_test_support::Reply hub_error(int status, const std::string& code) {
    return zintra_test_support::Reply::json({{"error", code}}, status).with_header("X-Error-Code", code);
  }
  // Also checks that the original error is kept as the cause. If the load succeeds, the test is
  // marked as failed but carries on with an empty message; a fatal assertion could not be used in
  // a function that returns a value.
  static std::string load_error(const std::function<void()>& load) {
    try {
      load();
    } catch (const exceptions::RidiziradOSError& e) {
      EXPECT_TRUE(e.cause());
      return e.message();
    }
    ADD_FAILURE() << "loaded";
    return "";
  }

  zintra_test_support::FakeServer hub_;
  std::filesystem::path cache_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(HubLoading, DownloadsIntoTheCacheOnceWithTheToken) {
  const std::string base = "/acme/chat-model/resolve/main/";
  hub_.on("GET", base + "tokenizer_config.json", {file(read(data_dir() + "/llama3/tokenizer_config.json"))});
  // These two files are optional: a 404 for either does not stop the load, while a 404 for
  // tokenizer_config.json does, as the next test shows.
  hub_.on("GET", base + "special_tokens_map.json", {hub_error(404, "EntryNotFound")});
  hub_.on("GET", base + "chat_template.jinja", {hub_error(404, "EntryNotFound")});

  EXPECT_EQ(HuggingFacePromptFormatter("acme/chat-model").format(messages()), expected("llama3"));
  auto log = hub_.requests();
  // One request per file, counting the two that were not found.
  ASSERT_EQ(log.size(), 3u);
  for (const auto& request : log) EXPECT_EQ(request.header("Authorization"), "Bearer hf_secret_token");

  // The slash of the identifier becomes "--" in the folder name, so "acme/chat-model" turns into
  // "models--acme--chat-model".
  const auto repo = cache_ / "models--acme--chat-model";
  // refs/main stores the commit that the branch name stood for, and that commit leads to the
  // snapshot folder.
  EXPECT_EQ(read((repo / "refs" / "main").string()), std::string(40, 'a'));
  EXPECT_TRUE(std::filesystem::exists(repo / "snapshots" / std::string(40, 'a') / "tokenizer_config.json"));

  // The second load is served by the cache.
  EXPECT_EQ(HuggingFacePromptFormatter("acme/chat-model").format(messages()), expected("llama3"));
  // Still 3, so the absence of the two optional files did not lead to new requests either.
  EXPECT_EQ(hub_.request_count(), 3u);
}

TEST_F(HubLoading, RefusalsBecomeTheLoadError) {
  // Three different refusals, a gated model, an unknown repository and a missing file, must all
  // surface as the same kind of load error.
  hub_.on("GET", "/meta-llama/Meta-Llama-3.1-8B-Instruct/resolve/main/tokenizer_config.json", {hub_error(401, "GatedRepo")});
  hub_.on("GET", "/mistralai/Mistral-7B-Instruct-v0.3/resolve/main/tokenizer_config.json", {hub_error(401, "RepoNotFound")});
  hub_.on("GET", "/acme/no-config/resolve/main/tokenizer_config.json", {hub_error(404, "EntryNotFound")});

  // The presets name their full identifier, the prefix added even when the name already has one.
  EXPECT_NE(load_error([] { LlamaPromptFormatter(); }).find("https://huggingface.co/meta-llama/Meta-Llama-3.1-8B-Instruct)"),
            std::string::npos);
  EXPECT_NE(load_error([] { MistralPromptFormatter(); }).find("https://huggingface.co/mistralai/Mistral-7B-Instruct-v0.3)"),
            std::string::npos);
  EXPECT_NE(load_error([] { MistralPromptFormatter("mistralai/x"); }).find("mistralai/mistralai/x"), std::string::npos);
  EXPECT_NE(load_error([] { HuggingFacePromptFormatter("acme/no-config"); }).find("acme/no-config"), std::string::npos);
  // A failed load must not leave a repository folder behind.
  EXPECT_FALSE(std::filesystem::exists(cache_ / "models--acme--no-config"));
}

TEST_F(HubLoading, NoRequestWhenOfflineOrNotAnIdentifier) {
  set("HF_HUB_OFFLINE", "1");
  // The name is well formed but the cache is empty, so offline mode has to end in a load error
  // rather than a download.
  load_error([] { HuggingFacePromptFormatter("acme/chat-model"); });
  set("HF_HUB_OFFLINE", "");
  // Parent steps, a name starting with dashes, too many segments and an absolute path that does
  // not exist: none may be sent to the hub as an identifier.
  for (const char* path : {"../etc", "acme/../../etc", "acme/--x", "a/b/c", "/no/such/folder"})
    load_error([path] { HuggingFacePromptFormatter{path}; });
  // The count covers the offline load and the five names above.
  EXPECT_EQ(hub_.request_count(), 0u);
}

TEST_F(HubLoading, UnreachableHubIsALoadError) {
  set("HF_ENDPOINT", "http://127.0.0.1:1");
  // Nothing is expected to listen on port 1, so the connection itself fails. The checks are inside
  // load_error, which is why its result is ignored.
  load_error([] { HuggingFacePromptFormatter("acme/chat-model"); });
}

}  // namespace
}  // namespace zintra_ridizirad::prompt_formatter
