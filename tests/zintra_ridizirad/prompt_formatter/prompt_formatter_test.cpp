#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/prompt_formatter/package.hpp"

namespace zintra_ridizirad::prompt_formatter {
namespace {

using schema::Message;
using schema::MessageContent;

std::vector<Message> conversation() {
  return {Message::user(std::vector<MessageContent>{std::string("Hello"), std::string("how are you?")}),
          Message::assistant(std::vector<MessageContent>{std::string("I'm fine"), std::string("thank you!")}),
          Message::user("What is the capital of France?")};
}

std::string data_dir() {
  const char* dir = std::getenv("ZINTRA_TEST_DATA");
  return std::string(dir ? dir : ZINTRA_TEST_DATA_DIR) + "/chat_templates";
}

TEST(PromptFormatters, OpenAIAndAgnosticExamples) {
  EXPECT_EQ(OpenAIPromptFormatter("---").format(conversation()),
            "User: Hello---how are you?\nAssistant: I'm fine---thank you!\nUser: What is the capital of France?");
  EXPECT_EQ(AgnosticPromptFormatter("\n###\n", "---").format(conversation()),
            "Hello---how are you?\n###\nI'm fine---thank you!\n###\nWhat is the capital of France?");
  EXPECT_EQ(OpenAIPromptFormatter().format(conversation()),
            "User: Hello\nhow are you?\nAssistant: I'm fine\nthank you!\nUser: What is the capital of France?");
}

TEST(PromptFormatters, NonTextContentsAndEdges) {
  std::vector<Message> messages{Message::system("Rules"), Message::assistant(schema::ToolCall{"1", "f"}), Message::user("x")};
  EXPECT_EQ(OpenAIPromptFormatter().format(messages), "System: Rules\nAssistant: \nUser: x");
  EXPECT_EQ(AgnosticPromptFormatter().format(messages), "Rules\n\nx");
  EXPECT_EQ(AgnosticPromptFormatter("", "").format(conversation()), "Hellohow are you?I'm finethank you!What is the capital of France?");
  EXPECT_EQ(OpenAIPromptFormatter().format({}), "");
  EXPECT_EQ(AgnosticPromptFormatter().format({}), "");
}

class ChatTemplates : public ::testing::Test {
 protected:
  static std::string expected(const std::string& name) {
    std::ifstream in(data_dir() + "/expected.json");
    std::stringstream buffer;
    buffer << in.rdbuf();
    return zintra_core::Json::parse(buffer.str())[name];
  }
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
  EXPECT_THROW(mistral.format({Message::assistant("first")}), template_engine::TemplateError);
}

TEST_F(ChatTemplates, LoadFailureNamesThePath) {
  const std::string missing = data_dir() + "/no-such-model";
  try {
    HuggingFacePromptFormatter formatter(missing);
    FAIL() << "loaded";
  } catch (const exceptions::RidiziradOSError& e) {
    std::string message = TOKENIZER_LOAD_ERROR_MESSAGE;
    message.replace(message.find("{path}"), 6, missing);
    EXPECT_EQ(e.message(), message);
    EXPECT_EQ(e.code(), "ZINTRA-INF-OS");
    EXPECT_TRUE(e.cause());
  }
  EXPECT_NE(TOKENIZER_LOAD_ERROR_MESSAGE.find("\n   3.2. Login to HuggingFace: ```huggingface-cli login```\n"), std::string::npos);
}

TEST_F(ChatTemplates, PresetsLoadFromTheCacheOnly) {
  // The presets name gated hub repositories; without a cached copy they fail to load, naming
  // the full identifier (the prefix is added even when the name already has one).
  setenv("HF_HUB_CACHE", (data_dir() + "/empty-cache").c_str(), 1);
  auto message_of = [](const std::function<void()>& fn) {
    try {
      fn();
    } catch (const exceptions::RidiziradOSError& e) {
      return e.message();
    }
    return std::string();
  };
  EXPECT_NE(message_of([] { LlamaPromptFormatter(); }).find("https://huggingface.co/meta-llama/Meta-Llama-3.1-8B-Instruct)"), std::string::npos);
  EXPECT_NE(message_of([] { MistralPromptFormatter(); }).find("https://huggingface.co/mistralai/Mistral-7B-Instruct-v0.3)"), std::string::npos);
  EXPECT_NE(message_of([] { MistralPromptFormatter("mistralai/x"); }).find("mistralai/mistralai/x"), std::string::npos);
  unsetenv("HF_HUB_CACHE");
}

}  // namespace
}  // namespace zintra_ridizirad::prompt_formatter
