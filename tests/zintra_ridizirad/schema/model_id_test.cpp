#include "zintra_ridizirad/schema/model_id.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/schema/otel.hpp"
#include "zintra_core/types/record.hpp"

namespace zintra_ridizirad::schema {
namespace {

using exceptions::RidiziradValueError;

struct Parsed {
  const char* id;
  ModelProvider provider;
  std::optional<std::string> name;
  std::optional<std::string> path;
  const char* log_string;
  bool round_trips = true;
};

TEST(ModelId, ParsesTheGrammar) {
  const std::vector<Parsed> cases = {
      {"anthropic/claude-sonnet-4-20250514", ModelProvider::ANTHROPIC, "claude-sonnet-4-20250514", std::nullopt,
       "anthropic/claude-sonnet-4-20250514"},
      {"bedrock/us.anthropic.claude-sonnet-4-20250514-v1:0", ModelProvider::BEDROCK,
       "us.anthropic.claude-sonnet-4-20250514-v1:0", std::nullopt, "bedrock/us.anthropic.claude-sonnet-4-20250514-v1:0"},
      {"huggingface/sentence-transformers/all-MiniLM-L6-v2", ModelProvider::HUGGINGFACE,
       "sentence-transformers/all-MiniLM-L6-v2", std::nullopt, "huggingface/sentence-transformers/all-MiniLM-L6-v2"},
      {"litellm/openai/gpt-4o-mini", ModelProvider::LITELLM, "openai/gpt-4o-mini", std::nullopt,
       "litellm/openai/gpt-4o-mini"},
      {"openai/gpt-5-nano", ModelProvider::OPENAI, "gpt-5-nano", std::nullopt, "openai/gpt-5-nano"},
      {"openai-chat-completions/gpt-5-nano", ModelProvider::OPENAI_CHAT_COMPLETIONS, "gpt-5-nano", std::nullopt,
       "openai-chat-completions/gpt-5-nano"},
      {"langchain/langchain_openai.ChatOpenAI:gpt-4o-mini", ModelProvider::LANGCHAIN, "gpt-4o-mini",
       "langchain_openai.ChatOpenAI", "langchain/gpt-4o-mini"},
      {"cohere/https://api.example.com:8443/v1:my-model-name", ModelProvider::COHERE, "my-model-name",
       "https://api.example.com:8443/v1", "cohere/my-model-name"},
      // An "@" in the name, after the URL's authority, is no user information.
      {"openai/https://proxy.example.com/v1:claude-3-5-sonnet@20240620", ModelProvider::OPENAI,
       "claude-3-5-sonnet@20240620", "https://proxy.example.com/v1", "openai/claude-3-5-sonnet@20240620"},
      {"openai/https://proxy.example.com/:claude@2024", ModelProvider::OPENAI, "claude@2024",
       "https://proxy.example.com/", "openai/claude@2024"},
      {"datasaur/https://deploy.datasaur.ai/api/abc/", ModelProvider::DATASAUR, std::nullopt,
       "https://deploy.datasaur.ai/api/abc/", "datasaur"},
      // Optional base URL: a name with ":" but no scheme stays whole (fine-tuned names).
      {"openai/ft:gpt-4o:org:x", ModelProvider::OPENAI, "ft:gpt-4o:org:x", std::nullopt, "openai/ft:gpt-4o:org:x"},
      // A name-only provider never splits.
      {"groq/https://h:m", ModelProvider::GROQ, "https://h:m", std::nullopt, "groq/https://h:m"},
      // A base URL without a name is the name for an optional provider.
      {"vllm/https://h/v1:", ModelProvider::VLLM, "https://h/v1:", std::nullopt, "vllm/https://h/v1:"},
      // Scheme, host and port digits: the digits are the name.
      {"azure-openai/http://host:8080", ModelProvider::AZURE_OPENAI, "8080", "http://host", "azure-openai/8080"},
      {"azure-openai/https://h:1/v1/:", ModelProvider::AZURE_OPENAI, "1/v1/:", "https://h", "azure-openai/1/v1/:"},
      {"vodizo/https://h/a/b:c:d/e", ModelProvider::VODIZO, "c:d/e", "https://h/a/b", "vodizo/c:d/e"},
      // Upper-case schemes, other schemes and blanks in the host do not match.
      {"jina/HTTPS://h:m", ModelProvider::JINA, "HTTPS://h:m", std::nullopt, "jina/HTTPS://h:m"},
      {"jina/ftp://h:m", ModelProvider::JINA, "ftp://h:m", std::nullopt, "jina/ftp://h:m"},
      {"jina/https://h\x1c:m", ModelProvider::JINA, "https://h\x1c:m", std::nullopt, "jina/https://h\x1c:m"},
      {"jina/https://h\u00a0x:m", ModelProvider::JINA, "https://h\u00a0x:m", std::nullopt, "jina/https://h\u00a0x:m"},
      // One final line feed is matched and dropped; two are not matched.
      {"snowflake/https://h:m\n", ModelProvider::SNOWFLAKE, "m", "https://h", "snowflake/m", false},
      {"snowflake/https://h:m\n\n", ModelProvider::SNOWFLAKE, "https://h:m\n\n", std::nullopt,
       "snowflake/https://h:m\n\n"},
      // Empty model parts.
      {"openai/", ModelProvider::OPENAI, "", std::nullopt, "openai"},
      {"anthropic/", ModelProvider::ANTHROPIC, "", std::nullopt, "anthropic"},
      {"datasaur/", ModelProvider::DATASAUR, std::nullopt, "", "datasaur"},
      {"langchain/:x:y", ModelProvider::LANGCHAIN, "x:y", "", "langchain/x:y", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    ModelId id = ModelId::from_string(c.id);
    EXPECT_EQ(id.provider, c.provider);
    EXPECT_EQ(id.name, c.name);
    EXPECT_EQ(id.path, c.path);
    EXPECT_EQ(id.to_log_string(), c.log_string);
    if (c.round_trips) {
      EXPECT_EQ(id.to_string(), c.id);
    }
  }
  EXPECT_EQ(ModelId::from_string("langchain/:x:y").to_string(), "langchain/x:y");
}

// to_string is the serialisation: every id read gives itself back, and reads back as the same id.
// to_redacted_string is what logs and errors show: credentials a URL may carry masked (user
// information, path parameters, query, fragment), its host as written, IPv6 brackets included.
TEST(ModelId, UrlShapesRoundTripAndShowRedacted) {
  struct Shape {
    const char* id;
    const char* redacted;
  };
  const std::vector<Shape> cases = {
      // The grammar ends a base URL at the first ":" after the host: an IPv6 host splits in it,
      // and the two parts still join into the id.
      {"vllm/http://[::1]:8000/v1:m", "vllm/http://[::1]:8000/v1:m"},
      {"openai/http://[2001:db8::1]/v1:m", "openai/http://[2001:db8::1]/v1:m"},
      {"vllm/http://[::1]:8000/v1?key=abc:m", "vllm/http://[::1]:8000/v1?***"},
      {"vllm/http://h.example/v1;x:m", "vllm/http://h.example/v1;***:m"},
      {"cohere/https://h.example/v1;jsessionid=abc/x:m", "cohere/https://h.example/v1;***:m"},
      {"openai/https://h.example:8443/v1:gpt-4o", "openai/https://h.example:8443/v1:gpt-4o"},
      {"openai/http://127.0.0.1:8000/v1/chat/:ft:gpt-4o:org", "openai/http://127.0.0.1:8000/v1/chat/:ft:gpt-4o:org"},
      {"azure-openai/https://x.openai.azure.com/openai?api-version=2024-10-21:dep",
       "azure-openai/https://x.openai.azure.com/openai?***:dep"},
      {"vllm/https://h.example/v1?key=abc:m", "vllm/https://h.example/v1?***:m"},
      {"openai/https://h.example/v1#frag:m", "openai/https://h.example/v1#***:m"},
      {"jina/https://h.example:m", "jina/https://h.example:m"},
      {"datasaur/https://[::1]:9000/api/x/", "datasaur/https://[::1]:9000/api/x/"},
      {"datasaur/https://d.example/api/x/?token=t", "datasaur/https://d.example/api/x/?***"},
      {"langchain/http://[::1]:8000/v1:m", "langchain/http://[::1]:8000/v1:m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const ModelId id = ModelId::from_string(c.id);
    EXPECT_EQ(id.to_string(), c.id);
    EXPECT_EQ(ModelId::from_string(id.to_string()), id);
    EXPECT_EQ(id.to_redacted_string(), c.redacted);
    EXPECT_EQ(ModelId::from_json(id.to_json()), id);
  }
  EXPECT_EQ(ModelId::from_string("vllm/http://[::1]:8000/v1:m").repr(),
            "ModelId(provider=<ModelProvider.VLLM: 'vllm'>, name=':1]:8000/v1:m', path='http://[')");

  // A base URL given through options reaches a model id unparsed, user information and all: the
  // serialisation keeps it, the shown forms do not.
  const ModelId given{ModelProvider::OPENAI, "gpt-4o", "http://u:SECRET@[::1]:8000/v1;s=SIG?key=KEY#TOKEN"};
  EXPECT_EQ(given.to_string(), "openai/http://u:SECRET@[::1]:8000/v1;s=SIG?key=KEY#TOKEN:gpt-4o");
  EXPECT_EQ(given.to_redacted_string(), "openai/http://***@[::1]:8000/v1;***?***#***:gpt-4o");
  EXPECT_EQ(given.repr(),
            "ModelId(provider=<ModelProvider.OPENAI: 'openai'>, name='gpt-4o', path='http://***@[::1]:8000/v1;***?***#***')");
  // A URL that cannot be split at all shows nothing of itself.
  const ModelId broken{ModelProvider::OPENAI, "gpt-4o", "http://u:SECRET@[::1/v1"};
  EXPECT_EQ(broken.to_redacted_string(), "openai/***:***");
  EXPECT_EQ(broken.repr().find("SECRET"), std::string::npos) << broken.repr();
}

TEST(ModelId, RefusesMalformedIds) {
  struct Refused {
    const char* id;
    const char* message;
  };
  const std::vector<Refused> cases = {
      {"gpt-4o",
       "Invalid format: 'gpt-4o'. Expected 'provider/model-name'. Use the format 'provider/model-name' and retry."},
      {"", "Invalid format: ''. Expected 'provider/model-name'. Use the format 'provider/model-name' and retry."},
      {"azure-openai/", "Invalid format: ''. Expected 'base-url:name'. Use the expected format and retry."},
      {"vodizo/https://h/v1", "Invalid format: 'https://h/v1'. Expected 'base-url:name'. Use the expected format and retry."},
      {"langchain/", "Invalid format: ''. Expected 'path:name'. Use the expected format and retry."},
      {"langchain/ChatOpenAI", "Invalid format: 'ChatOpenAI'. Expected 'path:name'. Use the expected format and retry."},
      // A base URL with user information: split by the pattern, the password would become part of
      // the model name (and of log lines) and the user name the host. Messages show it redacted.
      {"openai/https://u:PASS@host/v1:model",
       "Invalid format: 'https://***@host/v1:model'. A base URL must not carry user information. Pass "
       "credentials separately and retry."},
      {"azure-openai/https://:PASS@x.openai.azure.com:gpt-4o",
       "Invalid format: 'https://***@x.openai.azure.com:gpt-4o'. A base URL must not carry user information. Pass "
       "credentials separately and retry."},
      {"anthropic/https://u:PASS@host:claude",
       "Invalid format: 'https://***@host:claude'. A base URL must not carry user information. Pass credentials "
       "separately and retry."},
      {"u:PASS@host", "Invalid format: '***@host'. Expected 'provider/model-name'. Use the format "
                      "'provider/model-name' and retry."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    try {
      ModelId::from_string(c.id);
      ADD_FAILURE() << "accepted";
    } catch (const RidiziradValueError& e) {
      EXPECT_EQ(e.message(), c.message);
      EXPECT_EQ(e.code(), "ZINTRA-INF-VALIDATION");
    }
  }
  try {
    ModelId::from_string("langchain/ChatOpenAI");
  } catch (const RidiziradValueError& e) {
    EXPECT_EQ(e.debug_info()["error_type"], "ValueError");
    EXPECT_TRUE(e.cause());
  }
  // Provider texts are exact values; a ValueError that is no library error.
  for (const char* id : {"OpenAI/gpt-4o", " openai/gpt-4o", "/gpt-4o", "nope/x"}) {
    SCOPED_TRACE(id);
    EXPECT_THROW(ModelId::from_string(id), zintra_core::ValueError);
    try {
      ModelId::from_string(id);
    } catch (const RidiziradValueError&) {
      ADD_FAILURE() << "the enumeration's own error is expected";
    } catch (const zintra_core::ValueError&) {
    }
  }
}

TEST(ModelId, AMisspeltProviderListsTheValidOnes) {
  // The enumeration's words first, then every provider, sorted, as the builders list theirs.
  std::string listed;
  std::vector<std::string> names;
  for (ModelProvider provider : zintra_core::enums::members<ModelProvider>())
    names.emplace_back(zintra_core::enums::value(provider));
  std::sort(names.begin(), names.end());
  for (const auto& name : names) listed += "\n- '" + name + "'";
  struct Misspelt {
    const char* id;
    const char* quoted;
  };
  for (const auto& [id, quoted] : std::vector<Misspelt>{{"opnai/gpt-4o", "'opnai'"},
                                                        {"OpenAI/gpt-4o", "'OpenAI'"},
                                                        {"/gpt-4o", "''"},
                                                        {"azure_openai/https://x.openai.azure.com:gpt-4o", "'azure_openai'"}}) {
    SCOPED_TRACE(id);
    try {
      ModelId::from_string(id);
      ADD_FAILURE() << "accepted";
    } catch (const zintra_core::ValueError& e) {
      EXPECT_EQ(e.message(), std::string(quoted) + " is not a valid ModelProvider.\nValid providers include:" + listed +
                                 ". Use one of the valid providers and retry.");
    }
  }
  EXPECT_NE(listed.find("\n- 'anthropic'\n- 'azure-openai'\n- 'bedrock'"), std::string::npos);
  EXPECT_EQ(names.size(), zintra_core::enums::members<ModelProvider>().size());
}

TEST(ModelId, ValidationMapRestrictsNames) {
  ModelValidationMap map{{"openai", {"gpt-4.1-nano", "gpt-5-nano"}}, {"datasaur", {"x"}}, {"groq", {}}};
  EXPECT_EQ(ModelId::from_string("openai/gpt-5-nano", map).name, "gpt-5-nano");
  EXPECT_EQ(ModelId::from_string("anthropic/anything", map).name, "anything");
  EXPECT_EQ(ModelId::from_string("openai/https://h/v1:gpt-5-nano", map).path, "https://h/v1");
  auto message = [&](const char* id) {
    try {
      ModelId::from_string(id, map);
    } catch (const RidiziradValueError& e) {
      return e.message();
    }
    return std::string("accepted");
  };
  EXPECT_EQ(message("openai/gpt-4o"),
            "Invalid 'openai' model: 'gpt-4o'. Valid model names: {'gpt-4.1-nano', 'gpt-5-nano'}. Use one of the valid "
            "model names and retry.");
  EXPECT_EQ(message("datasaur/https://d/"),
            "Invalid 'datasaur' model: None. Valid model names: {'x'}. Use one of the valid model names and retry.");
  EXPECT_EQ(message("groq/llama"),
            "Invalid 'groq' model: 'llama'. Valid model names: set(). Use one of the valid model names and retry.");
  ModelValidationMap bad_key{{"nope", {"x"}}};
  EXPECT_THROW(ModelId::from_string("no-slash", bad_key), zintra_core::ValueError);
  try {
    ModelId::from_string("no-slash", bad_key);
  } catch (const RidiziradValueError&) {
    ADD_FAILURE() << "keys are checked before the id";
  } catch (const zintra_core::ValueError&) {
  }
}

TEST(ModelId, RecordForm) {
  ModelId id = ModelId::from_json({{"provider", "openai"}, {"name", "gpt-5"}});
  EXPECT_EQ(id.provider, ModelProvider::OPENAI);
  EXPECT_EQ(id.to_json().dump(), R"({"provider":"openai","name":"gpt-5","path":null})");
  EXPECT_EQ(id.repr(), "ModelId(provider=<ModelProvider.OPENAI: 'openai'>, name='gpt-5', path=None)");
  EXPECT_THROW(ModelId::from_json({{"provider", "nope"}}), zintra_core::ValidationError);
  EXPECT_EQ(zintra_core::enums::members<ModelProvider>().size(), 31u);
  EXPECT_EQ(zintra_core::enums::members<ModelProvider>()[18], ModelProvider::PORTKEY);
  EXPECT_EQ(PROVIDERS_SUPPORT_PATH.size(), 9u);
}

TEST(OTelProvider, MapsTheProvidersWhoseNamesDiffer) {
  EXPECT_EQ(otel_provider_name(ModelProvider::OPENAI), "openai");
  EXPECT_EQ(otel_provider_name(ModelProvider::OPENAI_CHAT_COMPLETIONS), "openai");
  EXPECT_EQ(otel_provider_name(ModelProvider::GOOGLE), "google");
  EXPECT_EQ(otel_provider_name("xai"), "x_ai");
  EXPECT_EQ(otel_provider_name(ModelProvider::XAI), "x_ai");
  EXPECT_EQ(otel_provider_name(ModelProvider::AZURE_OPENAI), "azure.ai.openai");
  EXPECT_EQ(otel_provider_name(ModelProvider::BEDROCK), "aws.bedrock");
  EXPECT_EQ(otel_provider_name(ModelProvider::ANTHROPIC), "anthropic");
}

}  // namespace
}  // namespace zintra_ridizirad::schema
