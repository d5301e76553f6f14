// GoogleLMInvoker: construction, built-in configuration, formatting, and invocation against the
// loopback fake whose replies the official SDK parses (support/google_fake.hpp).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "../lm_invoker_test_kit.hpp"
#include "support/fake_server.hpp"
#include "support/test_ca.hpp"
#include "support/google_fake.hpp"
#include "support/scoped_env.hpp"
#include "support/test_data.hpp"
#include "zintra_clients/google/client.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_core/types/record.hpp"
#include "zintra_core/text/base64.hpp"
#include "zintra_core/text/json_loads.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/lm_invoker/google_lm_invoker.hpp"
#include "zintra_ridizirad/output_transformer/output_transformer_chain.hpp"
#include "zintra_ridizirad/schema/native_tool.hpp"
#include "zintra_ridizirad/schema/uploaded_attachment.hpp"
#include "zintra_ridizirad/schema/url_attachment.hpp"

namespace zintra_ridizirad::lm_invoker {

// The protected hooks, for the formatting tests.
class GoogleLMInvokerProbe {
 public:
  // The hooks are reachable through the class's access to GoogleLMInvoker, not by deriving from
  // it. It therefore stands in the named namespace: moved into the anonymous one below, it would
  // be a different type without that access.
  static zintra_core::Json format(const GoogleLMInvoker& invoker, const std::vector<schema::Message>& messages) {
    return invoker.format_messages(messages);
  }
  // The token-count and context-window hooks (the public coroutines belong to the framework).
  static std::int64_t count(GoogleLMInvoker& invoker, const std::vector<schema::Message>& messages) {
    // The system message is split off first, since it travels in the configuration and not in the
    // contents; what is left is then formatted. Both go to the hook, which can so tell that a
    // system instruction was present.
    auto [rest, config] = invoker.handle_system_message(messages);
    zintra_core::Json contents = invoker.format_messages(rest);
    return zintra_core::concurrency::syncify(invoker.do_count_input_tokens(std::move(contents), config));
  }
  static schema::ContextWindow window(GoogleLMInvoker& invoker) {
    return zintra_core::concurrency::syncify(invoker.do_get_context_window());
  }
  // The first of the pair is the messages left to format, the second the configuration taken from
  // a system message, empty if there was none to take.
  static std::pair<std::vector<schema::Message>, zintra_core::Kwargs> system(const GoogleLMInvoker& invoker,
                                                                             std::vector<schema::Message> messages) {
    return invoker.handle_system_message(std::move(messages));
  }
  // The name depends on the authentication: "gcp.gen_ai" with an API key, "gcp.vertex_ai" with
  // service account credentials.
  static std::string otel(const GoogleLMInvoker& invoker) { return invoker.get_otel_provider_name(); }
  // The streamed call itself, which `invoke` never makes for a structured answer.
  static schema::LMOutput stream(GoogleLMInvoker& invoker, const std::vector<schema::Message>& messages,
                                 std::shared_ptr<zintra_core::EventEmitter> emitter) {
    // These steps prepare the call by hand: split off the system message, format the rest, and
    // combine the configurations before the streamed call is made.
    auto [rest, config] = invoker.handle_system_message(messages);
    zintra_core::Json contents = invoker.format_messages(rest);
    // The built-in configuration holds the response schema and its MIME type. Without this merge
    // the streamed call would go out as one for plain text, and the comparison with the standard
    // answer would mean nothing.
    const zintra_core::Kwargs merged = invoker.builtin_config().merged(config);
    // No transformers are given, so events would go to the emitter as they are. The chain is a
    // local passed by pointer, and syncify keeps it alive by returning only once the call is done.
    output_transformer::OutputTransformerChain chain({}, std::move(emitter));
    return zintra_core::concurrency::syncify(invoker.do_invoke(std::move(contents), merged, &chain, true));
  }
};

namespace {

using zintra_core::Json;
using zintra_core::Kwargs;
using zintra_core::SecretStr;
using zintra_core::concurrency::syncify;
using zintra_test_support::FakeServer;
using testing::comparable;
using testing::EventCollector;
using testing::RaisedError;
using testing::raised_by;
namespace fake = zintra_test_support::google_fake;

using zintra_test_support::ScopedEnv;

// The private key has to be a well-formed RSA key, since the token exchange signs with it. The
// token address is a parameter: tests that reach the exchange pass the fake's address, and those
// that stop at construction can pass one where nothing listens.
Json service_account(const std::string& token_uri) {
  const std::string& pem = zintra_test_support::rsa_private_key_pem();
  return {{"type", "service_account"},       {"client_email", "svc@fake-project.iam.gserviceaccount.com"},
          {"private_key", pem},              {"private_key_id", "kid1"},
          {"token_uri", token_uri},          {"project_id", fake::kProject}};
}

// Options with a model and an API key, which selects the Gemini API. The rest stays at its
// defaults, so a test shows in its own lines each setting it depends on.
GoogleLMInvoker::Options gemini(std::string model) {
  GoogleLMInvoker::Options o;
  o.model_name = std::move(model);
  o.api_key = SecretStr("AIza-test-key-0001");
  return o;
}

// A tool with a schema and no function: these tests look at how it is declared to the model and at
// the calls that come back, without running it.
zintra_core::Tool weather_tool() {
  return zintra_core::Tool("get_weather", "Weather of a city.",
                           Json{{"type", "object"}, {"properties", {{"city", {{"type", "string"}}}}}});
}

schema::Message user(std::string text) { return schema::Message::user({schema::MessageContent(std::move(text))}); }

// ---------------------------------------------------------------------------------------------
// Construction and the built-in configuration

TEST(GoogleLMInvoker, ThinkingRule) {
  // Builds an invoker for one model and one option and hands back the resulting `thinking_config`.
  // The result is empty if the key is absent, which differs from a configuration that switches
  // thinking off.
  auto config_of = [](std::string model, std::optional<GoogleLMInvoker::ThinkingOption> thinking) {
    auto o = gemini(std::move(model));
    o.thinking = std::move(thinking);
    return GoogleLMInvoker::create(std::move(o))->builtin_config().find("thinking_config");
  };
  // The default depends on the model: left unset, thinking adds nothing for a flash model, while a
  // -pro model has it on and asks for the thoughts as well.
  EXPECT_FALSE(config_of("gemini-2.5-flash", std::nullopt));
  EXPECT_EQ(config_of("gemini-2.5-pro", std::nullopt), (Json{{"include_thoughts", true}}));
  // The effort is passed on under the name `thinking_level`, in the spelling it was given.
  EXPECT_EQ(config_of("gemini-2.5-flash", Json{{"effort", "low"}}),
            (Json{{"thinking_level", "low"}, {"include_thoughts", true}}));
  // Extra options are passed through, except that `include_thoughts` is forced: the caller's false
  // comes out as true, while the budget of 1024 is kept.
  EXPECT_EQ(config_of("gemini-2.5-flash", Json{{"kwargs", {{"thinking_budget", 1024}, {"include_thoughts", false}}}}),
            (Json{{"thinking_budget", 1024}, {"include_thoughts", true}}));
  // Thinking can be switched off by a bare false or by an object with `enabled` set to false. Both
  // spellings have to meet the same refusal, or one would be a way round the rule for -pro models.
  for (auto refused : {GoogleLMInvoker::ThinkingOption(false), GoogleLMInvoker::ThinkingOption(Json{{"enabled", false}})}) {
    try {
      config_of("gemini-2.5-pro", refused);
      FAIL() << "thinking off must be refused for a -pro model";
    } catch (const exceptions::RidiziradValueError& e) {
      EXPECT_EQ(std::string(e.what()), "`thinking` must be enabled for 'gemini-2.5-pro'. Enable `thinking` and retry.");
    }
  }
  // A JSON text is neither a boolean nor an options object, so this is an error of type and not of
  // value.
  EXPECT_THROW(config_of("gemini-2.5-flash", Json("high")), exceptions::RidiziradTypeError);
}

TEST(GoogleLMInvoker, ToolsNativeToolsAndSchemaInTheBuiltInConfiguration) {
  auto o = gemini("gemini-2.5-flash");
  zintra_core::Tool second("get_time", "Time.", Json{{"type", "object"}});
  // Functions and a native tool are mixed on purpose: they take different paths into the
  // configuration but have to end up in the same record.
  o.common.tools = {weather_tool(), second, schema::NativeTool::web_search()};
  auto invoker = GoogleLMInvoker::create(std::move(o));
  Json tools = *invoker->builtin_config().find("tools");
  // The two functions and the web search share a single tool record, with one key for each kind.
  // The search has no options, so its entry is an empty object, which still has to be present to
  // switch the search on.
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0]["function_declarations"].size(), 2u);
  EXPECT_EQ(tools[0]["function_declarations"][0]["name"], "get_weather");
  // The schema goes under `parameters_json_schema` unchanged, so it must equal what the tool
  // itself reports.
  EXPECT_EQ(tools[0]["function_declarations"][0]["parameters_json_schema"], weather_tool().input_schema());
  EXPECT_EQ(tools[0]["google_search"], Json::object());

  // Two data-store tools: the last one counts, with its extra file-search options.
  auto stores = GoogleLMInvoker::create([] {
    auto o = gemini("gemini-2.5-flash");
    // The option belongs to the second tool and is expected beside the second store's name. Had
    // the two tools been combined, "fileSearchStores/a" would appear in the list too.
    o.common.tools = {schema::NativeTool::data_store({{"fileSearchStores/a", "google"}}),
                      schema::NativeTool::data_store({{"fileSearchStores/b", "google"}}, Kwargs{{"top_k", 3}})};
    return o;
  }());
  EXPECT_EQ((*stores->builtin_config().find("tools"))[0]["file_search"],
            (Json{{"file_search_store_names", {"fileSearchStores/b"}}, {"top_k", 3}}));

  // An image-generation tool alone adds no tool record.
  auto image = GoogleLMInvoker::create([] {
    auto o = gemini(fake::kImageModel);
    o.common.tools = {schema::NativeTool::image_generation()};
    return o;
  }());
  EXPECT_FALSE(image->builtin_config().contains("tools"));

  // A response schema, then a tool: refused, and the previous configuration stays in force.
  auto structured = GoogleLMInvoker::create([] {
    auto o = gemini("gemini-2.5-flash");
    // The factory may return null because no reply is read in this part; only the schema and its
    // title reach the configuration.
    o.common.response_schema = schema::ModelClass("Answer", Json{{"type", "object"}, {"title", "Answer"}},
                                                   [](const Json&) -> std::shared_ptr<const schema::ModelInstance> { return nullptr; });
    return o;
  }());
  // A copy, not a reference: the check after the refused call would otherwise compare the
  // configuration with itself.
  const Kwargs before = structured->builtin_config();
  EXPECT_EQ(*before.find("response_mime_type"), "application/json");
  EXPECT_EQ(before.find("response_schema")->value("title", ""), "Answer");
  try {
    // The conflict shows up here in a setter and not at construction, so an invoker already in use
    // has to survive it.
    structured->set_tools({weather_tool()});
    FAIL() << "tools beside a response schema must be refused";
  } catch (const exceptions::RidiziradValueError& e) {
    EXPECT_EQ(std::string(e.what()),
              "The `response_schema` parameter is not compatible with `tools`. Remove either `response_schema` or "
              "`tools` and retry.");
  }
  // The refusal leaves both halves as they were: the built-in configuration is unchanged, and the
  // tool list does not keep the refused tool either.
  EXPECT_EQ(structured->builtin_config().values(), before.values());
  EXPECT_TRUE(structured->tools().empty());
}

TEST(GoogleLMInvoker, NativeToolOptionsAndThinkingAreCheckedAsTheSdkRecordsCheckThem) {
  // Each case sets either the tools or the thinking option, and `error` is the entire message,
  // compared for equality.
  struct Case {
    const char* name;
    std::vector<schema::LMTool> tools;
    std::optional<GoogleLMInvoker::ThinkingOption> thinking;
    std::string error;
  };
  // The messages follow Pydantic's layout: the record's name, the field, then the reason with the
  // type, the value and its Python type. For "topk" with 3 this gives FileSearch, topk and
  // input_type=int. In the last case "extreme" is refused for being no level and not for its lower
  // case, since "low" passes in ThinkingRule above.
  const std::vector<Case> cases = {
      {"code execution takes no options",
       {schema::NativeTool::code_interpreter(Kwargs{{"container", "auto"}})},
       std::nullopt,
       "1 validation error for ToolCodeExecution\ncontainer\n  Extra inputs are not permitted [type=extra_forbidden, "
       "input_value='auto', input_type=str]"},
      {"a misspelt search option",
       {schema::NativeTool::web_search(Kwargs{{"exclude_domain", {"a.com"}}})},
       std::nullopt,
       "1 validation error for GoogleSearch\nexclude_domain\n  Extra inputs are not permitted [type=extra_forbidden, "
       "input_value=['a.com'], input_type=list]"},
      {"a file-search extra parameter",
       {schema::NativeTool::data_store({{"fileSearchStores/a", "google"}}, Kwargs{{"topk", 3}})},
       std::nullopt,
       "1 validation error for FileSearch\ntopk\n  Extra inputs are not permitted [type=extra_forbidden, "
       "input_value=3, input_type=int]"},
      {"a thinking option",
       {},
       Json{{"kwargs", {{"budget", 1024}}}},
       "1 validation error for ThinkingConfig\nbudget\n  Extra inputs are not permitted [type=extra_forbidden, "
       "input_value=1024, input_type=int]"},
      {"an effort that is no thinking level",
       {},
       Json{{"effort", "extreme"}},
       "1 validation error for ThinkingConfig\nthinking_level\n  Input should be 'THINKING_LEVEL_UNSPECIFIED', "
       "'MINIMAL', 'LOW', 'MEDIUM', 'HIGH' or 'XHIGH' [type=enum, input_value='extreme', input_type=str]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = gemini("gemini-2.5-flash");
    o.common.tools = c.tools;
    o.thinking = c.thinking;
    try {
      // The result is dropped because creation itself has to throw: the options are checked while
      // the configuration is built, before a request could be made.
      GoogleLMInvoker::create(std::move(o));
      ADD_FAILURE() << "not refused";
    } catch (const zintra_core::ValidationError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
  // Out of a setter, the refusal leaves the previous configuration in force.
  auto invoker = GoogleLMInvoker::create([] {
    auto o = gemini("gemini-2.5-flash");
    // The correctly spelled `exclude_domains` is accepted here, which sets it apart from the
    // misspelt `exclude_domain` refused in the table above.
    o.common.tools = {schema::NativeTool::web_search(Kwargs{{"exclude_domains", {"a.com"}}})};
    return o;
  }());
  // Taken as a copy so that it still shows the earlier state after the refused setter.
  const Json before = invoker->builtin_config().values();
  EXPECT_EQ(before["tools"][0]["google_search"], (Json{{"exclude_domains", {"a.com"}}}));
  EXPECT_THROW(invoker->set_tools({schema::NativeTool::code_interpreter(Kwargs{{"container", "auto"}})}),
               zintra_core::ValidationError);
  EXPECT_EQ(invoker->builtin_config().values(), before);
}

TEST(GoogleLMInvoker, DeprecatedFeaturesAndValidation) {
  // The capture has to exist before the first invoker is created, as the deprecation notice is
  // logged during construction.
  zintra_core::logging::LogCapture logs;
  // No tool is passed, yet the model's name alone turns image generation on: the matching native
  // tool is added by itself, and a notice asks the caller to pass it explicitly.
  auto image = GoogleLMInvoker::create(gemini(fake::kImageModel));
  EXPECT_TRUE(image->image_generation());
  EXPECT_EQ(image->native_tools().back().type, schema::NativeToolType::IMAGE_GENERATION);
  EXPECT_TRUE(logs.contains("Starting from v0.7, `NativeTool.image_generation()` must be passed"));

  // A response schema conflicts with image generation even when the tool was not requested but
  // came from the model.
  auto with_schema = gemini(fake::kImageModel);
  with_schema.common.response_schema = Json{{"type", "object"}};
  EXPECT_THROW(GoogleLMInvoker::create(std::move(with_schema)), exceptions::RidiziradValueError);

  auto not_image = gemini("gemini-2.5-flash");
  // The opposite case: the tool is requested, but the model cannot generate images. The error
  // names the model so the caller knows which of the two to change.
  not_image.common.tools = {schema::NativeTool::image_generation()};
  try {
    GoogleLMInvoker::create(std::move(not_image));
    FAIL();
  } catch (const exceptions::RidiziradValueError& e) {
    EXPECT_EQ(std::string(e.what()),
              "The model 'gemini-2.5-flash' does not support image generation. Use a model that supports image "
              "generation and retry.");
  }

  // Emptied so that the deprecation text looked for below can only come from the `data_stores`
  // parameter and not from the image model above.
  logs.clear();
  auto foreign = gemini("gemini-2.5-flash");
  foreign.data_stores = {{"vs_1", "openai"}};
  try {
    GoogleLMInvoker::create(std::move(foreign));
    FAIL();
  } catch (const exceptions::RidiziradValueError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Data stores must have provider type `google` for this model. Use a Google data store and retry.");
  }
  // The notice is there although creation failed, so it is logged before the provider of the
  // stores is checked.
  EXPECT_TRUE(logs.contains("The `data_stores` parameter and the `set_data_stores` method are deprecated"));

  // The deprecated list becomes a tool, comes back after clear_tools, and goes with an empty list.
  auto o = gemini("gemini-2.5-flash");
  o.data_stores = {{"fileSearchStores/a", "google"}};
  auto invoker = GoogleLMInvoker::create(std::move(o));
  ASSERT_EQ(invoker->native_tools().size(), 1u);
  // Clearing the tools does not remove the store, because the invoker keeps the deprecated list
  // separately and builds the tool from it again. Only an empty list passed to set_data_stores()
  // takes it away.
  invoker->clear_tools();
  EXPECT_EQ(invoker->native_tools().size(), 1u);
  logs.clear();
  // Emptying the list is the way to leave the deprecated feature, so it logs no notice. The
  // capture was cleared just before, which lets the check search for the bare word "deprecated".
  invoker->set_data_stores({});
  EXPECT_TRUE(invoker->native_tools().empty());
  EXPECT_FALSE(invoker->builtin_config().contains("tools"));
  EXPECT_FALSE(logs.contains("deprecated"));
  // A refused replacement changes nothing.
  EXPECT_THROW(invoker->set_data_stores({{"vs_1", "openai"}}), exceptions::RidiziradValueError);
  EXPECT_TRUE(invoker->data_stores().empty());
  EXPECT_TRUE(invoker->native_tools().empty());
}

TEST(GoogleLMInvoker, ClientParametersAuthenticationAndUploadSetting) {
  auto plain = GoogleLMInvoker::create([] {
    auto o = gemini("gemini-2.5-flash");
    // The caller's `http_options` are replaced as a whole, not merged: the check below finds the
    // timeout alone and no `base_url`.
    o.model_kwargs = Kwargs{{"http_options", {{"base_url", "http://elsewhere"}}}, {"debug_config", nullptr}};
    return o;
  }());
  // The client takes its timeout in milliseconds, and the default of 30 seconds becomes 30.0 *
  // 1000 = 30000.
  EXPECT_EQ(*plain->client_params().find("http_options"), (Json{{"timeout", 30.0 * 1000}}));
  EXPECT_EQ(*plain->client_params().find("api_key"), "AIza-test-key-0001");
  EXPECT_FALSE(plain->is_vertex());
  // Uploading is on by default with an API key, with at most 8 uploads at a time; the Vertex AI
  // invoker further down has it off.
  EXPECT_TRUE(plain->auto_upload().enabled);
  EXPECT_EQ(plain->auto_upload().max_concurrency, 8);
  EXPECT_EQ(GoogleLMInvokerProbe::otel(*plain), "gcp.gen_ai");

  auto no_timeout = gemini("gemini-2.5-flash");
  no_timeout.common.retry_config = zintra_core::RetryConfig{};
  // Without a timeout the key stays and its value is null. The entry is thus written in both
  // cases, and a caller can tell "no limit" from a missing setting.
  no_timeout.common.retry_config->timeout = std::nullopt;
  EXPECT_EQ(*GoogleLMInvoker::create(std::move(no_timeout))->client_params().find("http_options"),
            (Json{{"timeout", nullptr}}));

  auto both = gemini("gemini-2.5-flash");
  // There is no such file, and it does not matter: the expected error is about two credentials, so
  // the count is checked before the path is opened.
  both.credentials_path = "/nonexistent.json";
  try {
    GoogleLMInvoker::create(std::move(both));
    FAIL() << "two credentials were taken";
  } catch (const exceptions::RidiziradValueError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Only one of `api_key`, `credentials_path`, or `credentials_info` may be provided. Use `api_key` for "
              "Google Vev UZ and service account credentials (file path or dict)for Google Vertex AI.");
  }

  GoogleLMInvoker::Options v;
  v.model_name = "gemini-2.5-flash";
  // Creation succeeds although nothing is expected to answer at this address, so the token
  // exchange is left until a call needs it.
  v.credentials_info = service_account("http://127.0.0.1:9/token");
  auto vertex = GoogleLMInvoker::create(v);
  EXPECT_TRUE(vertex->is_vertex());
  // Left unset, uploading follows the authentication and is off on Vertex AI. Asking for it
  // explicitly, as below, is an error instead of being ignored.
  EXPECT_FALSE(vertex->auto_upload().enabled);
  EXPECT_EQ(GoogleLMInvokerProbe::otel(*vertex), "gcp.vertex_ai");
  // The project comes from the credentials' `project_id`. They have no location, so that one falls
  // back to us-central1.
  EXPECT_EQ(*vertex->client_params().find("project"), fake::kProject);
  EXPECT_EQ(*vertex->client_params().find("location"), "us-central1");
  // `v` was passed by copy above, so it can be changed and used again without touching the first
  // invoker.
  v.auto_upload = true;
  try {
    GoogleLMInvoker::create(v);
    FAIL();
  } catch (const exceptions::RidiziradValueError& e) {
    EXPECT_EQ(std::string(e.what()),
              "`auto_upload` is not supported with Google Vertex AI authentication. Disable `auto_upload` and retry.");
  }
  auto express = gemini("gemini-2.5-flash");
  // Without a key or service account, the `vertexai` flag among the model arguments is enough to
  // choose Vertex AI.
  express.api_key.reset();
  express.model_kwargs = Kwargs{{"vertexai", true}};
  EXPECT_TRUE(GoogleLMInvoker::create(std::move(express))->is_vertex());

  try {
    // An unknown keyword is an error, worded as Python words it, so a sampling option passed in
    // the wrong place does not vanish without notice.
    GoogleLMInvoker::from_kwargs(Kwargs{{"model_name", "gemini-2.5-flash"}, {"api_key", "k"}, {"temperature", 1}});
    FAIL();
  } catch (const zintra_core::TypeError& e) {
    EXPECT_EQ(std::string(e.what()), "GoogleLMInvoker.__init__() got an unexpected keyword argument 'temperature'");
  }
  // A null `thinking` means the same as leaving it out, so the default of the -pro model applies.
  // Read as "off", it would have been refused for this model.
  auto keyword = GoogleLMInvoker::from_kwargs(Kwargs{{"model_name", "gemini-2.5-pro"}, {"api_key", "k"}, {"thinking", nullptr}});
  EXPECT_TRUE(keyword->thinking().enabled);
  // No client before the first call; the same one afterwards.
  EXPECT_EQ(&plain->client(), &plain->client());
}

// ---------------------------------------------------------------------------------------------
// Formatting

TEST(GoogleLMInvoker, MessagesBecomeContentsAndASystemInstruction) {
  auto invoker = GoogleLMInvoker::create(gemini("gemini-2.5-flash"));
  // A system message at the start leaves the list and becomes `system_instruction`, which is why
  // one of the two messages remains.
  auto [rest, config] = GoogleLMInvokerProbe::system(*invoker, {schema::Message::system({schema::MessageContent("Be brief.")}), user("Hi")});
  EXPECT_EQ(rest.size(), 1u);
  EXPECT_EQ(*config.find("system_instruction"), "Be brief.");
  // A system message on its own would leave the contents empty, so it stays in the list and is
  // sent in the role of the user, with no system instruction beside it.
  auto [alone, none] = GoogleLMInvokerProbe::system(*invoker, {schema::Message::system({schema::MessageContent("Be brief.")})});
  EXPECT_EQ(GoogleLMInvokerProbe::format(*invoker, alone), (Json::parse(R"([{"role":"user","parts":[{"text":"Be brief."}]}])")));
  EXPECT_TRUE(none.empty());
  // An empty system text yields no configuration at all, as opposed to an empty instruction.
  auto [kept, empty] = GoogleLMInvokerProbe::system(*invoker, {schema::Message::system({schema::MessageContent("")}), user("Hi")});
  EXPECT_TRUE(empty.empty());

  // The signature bytes are held raw in `data` and sent as base64: "sig" becomes "c2ln" in the
  // expected contents.
  schema::ToolCall call{.id = "get_weather", .name = "get_weather", .args = {{"city", "Paris"}}, .data = std::string("sig")};
  // A call without `data` must be sent without the `thoughtSignature` key, not with an empty one.
  schema::ToolCall unsigned_call{.id = "f", .name = "f", .args = Json::object()};
  // The length is given by hand: the eight bytes of the PNG signature and four dots make 12.
  auto image = std::make_shared<schema::Attachment>(schema::Attachment::from_bytes(std::string("\x89PNG\r\n\x1a\n....", 12), "a.png"));
  // The bytes and the name do not matter for this attachment, since its URL decides how it is
  // sent. The host is in mixed case to show that the comparison ignores case, while the URL itself
  // goes out as written.
  auto youtube = std::make_shared<schema::Attachment>(schema::Attachment::from_bytes("x", "v.html"));
  youtube->url = "https://WWW.YouTube.com/watch?v=abc";
  youtube->mime_type = "text/html";
  // An uploaded file is referred to by its URL. No MIME type is set here, so the expected part has
  // `fileUri` alone.
  auto uploaded = std::make_shared<schema::UploadedAttachment>("files/abc", "google");
  uploaded->url = "https://generativelanguage.googleapis.com/v1beta/files/abc";
  std::vector<schema::Message> messages = {
      schema::Message::assistant({schema::MessageContent(schema::Thinking{.thinking = "plan"}), schema::MessageContent("answer"),
                                  schema::MessageContent(call), schema::MessageContent(unsigned_call)}),
      schema::Message::user({schema::MessageContent(schema::ToolResult{.id = "get_weather", .output = "21 C"}),
                             schema::MessageContent(image), schema::MessageContent(youtube),
                             schema::MessageContent(uploaded)}),
      schema::Message::system({schema::MessageContent("late system")}),
  };
  zintra_core::logging::LogCapture logs;
  // The notice about the replaced MIME type is looked for at the end, so the level is lowered to
  // debug just for the formatting call. It is put back straight after, because the level is global
  // and outlasts this test.
  zintra_core::logging::LoggerManager::set_level(zintra_core::logging::Level::debug);
  Json contents = GoogleLMInvokerProbe::format(*invoker, messages);
  zintra_core::logging::LoggerManager::set_level(zintra_core::logging::Level::info);
  // The four contents of the assistant's message become four parts of one turn in the same order.
  // The thinking is sent as ordinary text.
  EXPECT_EQ(contents[0], Json::parse(R"({"role":"model","parts":[{"text":"plan"},{"text":"answer"},
      {"functionCall":{"name":"get_weather","args":{"city":"Paris"}},"thoughtSignature":"c2ln"},
      {"functionCall":{"name":"f","args":{}}}]})"));
  EXPECT_EQ(contents[1]["role"], "user");
  // A result is sent under the function's name, which here equals the call's id, with the output
  // wrapped in an object under `content`.
  EXPECT_EQ(contents[1]["parts"][0], Json::parse(R"({"functionResponse":{"name":"get_weather","response":{"content":"21 C"}}})"));
  EXPECT_EQ(contents[1]["parts"][1]["inlineData"]["mimeType"], image->mime_type);
  EXPECT_EQ(contents[1]["parts"][1]["inlineData"]["data"], zintra_core::text::base64_encode(image->data));
  // The attachment says text/html, which describes the page and not the video, so video/mp4 is
  // sent in its place.
  EXPECT_EQ(contents[1]["parts"][2], Json::parse(R"({"fileData":{"fileUri":"https://WWW.YouTube.com/watch?v=abc","mimeType":"video/mp4"}})"));
  EXPECT_EQ(contents[1]["parts"][3], Json::parse(R"({"fileData":{"fileUri":"https://generativelanguage.googleapis.com/v1beta/files/abc"}})"));
  // A system message that is not at the start cannot become the instruction, and the contents know
  // just the roles user and model; it is sent as a turn of the model.
  EXPECT_EQ(contents[2], Json::parse(R"({"role":"model","parts":[{"text":"late system"}]})"));
  EXPECT_TRUE(logs.contains("YouTube URL attachment has mime_type 'text/html' but 'video/mp4' is required; using the default."));

  // The scheme may be missing and the path may be empty; the short host and the mobile one count
  // as well.
  for (const char* url : {"youtu.be/abc", "http://m.youtube.com", "https://youtube.com/shorts/x"})
    EXPECT_TRUE(URLPattern::is_youtube(url)) << url;
  // Near misses: a port, another subdomain, a query directly after the host, a longer name ending
  // in youtube.com, and a user name before the host. The last two show that a plain search for the
  // host's name would not do.
  for (const char* url : {"https://youtube.com:443/x", "https://music.youtube.com/x", "https://youtube.com?v=1",
                          "https://notyoutube.com/x", "https://u@youtube.com/x"})
    EXPECT_FALSE(URLPattern::is_youtube(url)) << url;
}

// ---------------------------------------------------------------------------------------------
// Invocation against the fake

class GoogleInvokeTest : public ::testing::Test {
 protected:
  // Runs after the members are built, so the server and both overrides are in place before a test
  // creates its invoker.
  void SetUp() override { fake::add_routes(server_); }
  FakeServer server_;
  // Declared after the server because the initializers read its address. With both variables set,
  // neither the Gemini API nor Vertex AI is called over the network.
  ScopedEnv base_{"GOOGLE_GEMINI_BASE_URL", server_.base_url()};
  ScopedEnv vertex_base_{"GOOGLE_VERTEX_BASE_URL", server_.base_url()};

  // Thinking is requested explicitly so that the thoughts' setting appears in the request, and the
  // tool gives the declared functions something to show. Tests of the standard and the streamed
  // road share this setup so that their results describe the same reply.
  std::shared_ptr<GoogleLMInvoker> rich_invoker() {
    auto o = gemini(fake::kRichModel);
    o.thinking = true;
    o.common.tools = {weather_tool()};
    return GoogleLMInvoker::create(std::move(o));
  }
  // Passing a collector turns the call into a streamed one; without it the standard method is
  // called. A collector can stay empty even so, as image and structured answers do not stream
  // through `invoke`.
  schema::LMOutput invoke(GoogleLMInvoker& invoker, EventCollector* events = nullptr) {
    InvokeOptions options;
    if (events) options.event_emitter = events->emitter();
    return syncify(invoker.invoke(schema::LMInput(std::string("Hi")), std::move(options)));
  }
};

// The output without the citations' random ids.
Json normalized(const schema::LMOutput& output) {
  Json json = comparable(output);
  // Just the citations lose their id. The ids of tool calls are derived from the reply and have to
  // agree, so they stay in the comparison.
  for (auto& item : json["outputs"])
    if (item["type"] == "citation") item["output"].erase("id");
  return json;
}

TEST_F(GoogleInvokeTest, EveryPartKindCitationsAndUsageFromAStandardReply) {
  auto invoker = rich_invoker();
  schema::LMOutput out = invoke(*invoker);
  std::vector<std::string> kinds;
  for (const auto& item : out.outputs) kinds.push_back(item.type);
  // The parts keep the order of the reply, and both citations follow at the end, since they come
  // from the grounding data and not from a part.
  EXPECT_EQ(kinds, (std::vector<std::string>{"thinking", "text", "tool_call", "code_exec_result", "text", "citation",
                                             "citation"}));
  EXPECT_EQ(out.thinkings()[0].thinking, "Checking the forecast first.");
  EXPECT_EQ(out.texts(), (std::vector<std::string>{"Grüße, here is the weather.", "Done."}));
  const schema::ToolCall call = out.tool_calls()[0];
  // The reply gives no id, so the single call of this function takes the function's name.
  EXPECT_EQ(call.id, "get_weather");
  EXPECT_EQ(call.args, (Json{{"city", "Paris"}}));
  // The signature is back in raw form here; formatting encodes it again when the call is sent in a
  // later turn.
  EXPECT_EQ(call.data, std::string(fake::kRichSignature));
  const schema::CodeExecResult code = out.code_exec_results()[0];
  EXPECT_EQ(code.id, "");
  EXPECT_EQ(code.code, "print(1 + 1)");
  ASSERT_EQ(code.output.size(), 1u);
  EXPECT_EQ(std::get<std::string>(code.output[0]), "2\n");
  const auto citations = out.citations();
  // A web source carries no passage, so its content is null and the source is in the metadata. The
  // second citation comes from a file search, whose passage becomes the content.
  EXPECT_EQ(citations[0].content, nullptr);
  EXPECT_EQ(citations[0].metadata, (Json{{"domain", nullptr}, {"title", "example.com"}, {"uri", "https://example.com/paris"}}));
  EXPECT_EQ(citations[1].content, "Paris: sunny, 21 C.");
  EXPECT_EQ(citations[1].metadata, (Json{{"document_name", nullptr}, {"rag_chunk", nullptr}, {"title", "forecast.txt"},
                                         {"uri", "fileSearchStores/store-1/documents/doc-1"}}));
  // 100 prompt + 20 tool-use input (30 cached), 50 + 10 thought output.
  ASSERT_TRUE(out.token_usage);
  // In the order of the arguments: input 100 + 20 = 120, output 50 + 10 = 60, cached 30, cache
  // writes 0, thinking 10. The cached and thinking counts are portions of the totals and are not
  // added to them.
  EXPECT_EQ(out.token_usage->to_json(),
            schema::TokenUsage::from_token_details(120, 60, 30, 0, 10).to_json());
  EXPECT_EQ(out.finish_details, (Json{{"finish_reason", "STOP"}, {"finish_message", nullptr}}));
  // The request carried the built-in configuration in the API's form.
  const auto request = server_.requests().back();
  // The built-in configuration is kept in snake_case and is turned into the API's camelCase when
  // the request is made: `include_thoughts` becomes `includeThoughts`.
  EXPECT_EQ((*request.json)["generationConfig"]["thinkingConfig"], (Json{{"includeThoughts", true}}));
  EXPECT_EQ((*request.json)["tools"][0]["functionDeclarations"][0]["name"], "get_weather");
  EXPECT_FALSE(request.json->contains("automaticFunctionCalling"));
}

TEST_F(GoogleInvokeTest, StreamedAndStandardInvokesGiveTheSameOutput) {
  testing::RecordingTracer tracer;  // lets the collector see when the first chunk was marked
  // (kBomReplyModel: a standard reply after a UTF-8 byte-order mark reads as its stream.)
  for (const char* model : {fake::kModel, fake::kRichModel, fake::kNoUsageModel, fake::kBlockedModel,
                           fake::kStructuredModel, fake::kBomReplyModel}) {
    SCOPED_TRACE(model);
    auto o = gemini(model);
    o.thinking = true;
    o.common.tools = {weather_tool()};
    auto invoker = GoogleLMInvoker::create(std::move(o));
    // The standard output is the reference; the streamed one has to be put together from its
    // chunks and still match it in items, usage and finish details.
    schema::LMOutput standard = invoke(*invoker);
    EventCollector events;
    schema::LMOutput streamed = invoke(*invoker, &events);
    EXPECT_EQ(normalized(streamed), normalized(standard));
    // A blocked prompt yields no output items, so there is no text or block for the event contract
    // to hold for; the outputs are still compared above.
    if (std::string(model) != fake::kBlockedModel) testing::check_stream_contract(events.events());
    // A synchronous handler gets the very same stream (through the invoker's plain-call road).
    EventCollector sync_events(testing::Handling::synchronous);
    schema::LMOutput sync_streamed = invoke(*invoker, &sync_events);
    EXPECT_EQ(normalized(sync_streamed), normalized(streamed));
    // The way the handler is called must change neither the events nor their order.
    testing::expect_same_events(events.events(), sync_events.events());
  }
}

TEST_F(GoogleInvokeTest, StreamEventsFollowThePartsInOrder) {
  auto invoker = rich_invoker();
  EventCollector events;
  invoke(*invoker, &events);
  std::vector<std::string> types;
  for (const auto& e : events.events()) types.push_back(e.type);
  // The first text arrives in two chunks and gives two `response` events within one start and end
  // pair. The code in between closes that block, so "Done." opens a new one. The tool call and the
  // citations appear in the output but leave no event here.
  EXPECT_EQ(types, (std::vector<std::string>{"thinking_start", "thinking", "thinking_end", "response_start", "response",
                                             "response", "response_end", "code_start", "code", "code_end",
                                             "response_start", "response", "response_end"}));
  EXPECT_EQ(events.text(), "Grüße, here is the weather.Done.");
  auto all = events.events();
  // Index 3 and index 10 are the two `response_start` events in the list above.
  EXPECT_NE(all[3].id, all[10].id);  // two response blocks, two ids
}

// A record type for a model-class response schema.
struct GoogleForecastRecord {
  std::string city;
  int days = 0;
  // `at` throws if a key is missing, so an incomplete answer is an error and the default of `days`
  // does not fill the gap.
  static GoogleForecastRecord from_json(const Json& value) {
    return {value.at("city").get<std::string>(), value.at("days").get<int>()};
  }
  // Has to write the same keys that from_json() reads, because the test compares the instance's
  // dump with the original mapping.
  Json to_json() const { return {{"city", city}, {"days", days}}; }
  std::string repr() const { return "Forecast(city='" + city + "', days=" + std::to_string(days) + ")"; }
};

// A structured answer as models write it at times (fenced, single quotes, a trailing comma) goes
// through the lenient loader into one structured item: the mapping, or an instance of the model
// class. `invoke` never streams such a call (an emitter changes nothing and hears nothing); the
// streamed call itself reads the same answer cut across two chunks as the standard call does.
TEST_F(GoogleInvokeTest, StructuredAnswersAreRepairedIntoOneItemStreamedOrNot) {
  const Json forecast = {{"city", "Paris"}, {"days", 3}};
  const Json schema_json = {{"title", "Forecast"},
                            {"type", "object"},
                            {"properties", {{"city", {{"type", "string"}}}, {"days", {{"type", "integer"}}}}}};
  // The two kinds of schema describe the same object, so both runs expect the same content and
  // differ just in the type that holds it.
  const std::vector<std::pair<const char*, schema::ResponseSchema>> schemas = {
      {"mapping", schema_json},
      {"model class", schema::ModelClass::of<GoogleForecastRecord>("Forecast", schema_json)},
  };
  for (const auto& [kind, response_schema] : schemas) {
    SCOPED_TRACE(kind);
    auto o = gemini(fake::kStructuredModel);
    o.common.response_schema = response_schema;
    auto invoker = GoogleLMInvoker::create(std::move(o));
    // The server's record of requests goes on over both kinds, so the three requests of this run
    // are found from this offset.
    const std::size_t requests_before = server_.requests().size();
    const schema::LMOutput standard = invoke(*invoker);
    EventCollector events;
    const schema::LMOutput with_emitter = invoke(*invoker, &events);
    EventCollector stream_events;
    // Goes through the probe, because `invoke` would choose the standard method for a call with a
    // response schema.
    const schema::LMOutput streamed = GoogleLMInvokerProbe::stream(*invoker, {user("Weather?")}, stream_events.emitter());

    ASSERT_EQ(standard.outputs.size(), 1u);
    EXPECT_EQ(standard.outputs[0].type, "structured");
    const auto structured = standard.structured_output();
    ASSERT_TRUE(structured);
    // A plain JSON schema gives the mapping itself, and a model class gives an instance; the
    // variant shows which of the two was produced.
    if (const auto* mapping = std::get_if<Json>(&*structured)) {
      EXPECT_EQ(*mapping, forecast);
    } else {
      const auto instance = std::get<std::shared_ptr<const schema::ModelInstance>>(*structured);
      EXPECT_EQ(instance->class_name(), "Forecast");
      EXPECT_EQ(instance->model_dump(), forecast);
    }
    EXPECT_EQ(standard.token_usage->to_json(), schema::TokenUsage::from_token_details(9, 12, 0, 0, 0).to_json());
    EXPECT_EQ(normalized(with_emitter), normalized(standard));
    EXPECT_EQ(normalized(streamed), normalized(standard));
    EXPECT_TRUE(events.events().empty());
    // Not even the streamed call sends events: the text is incomplete until the last chunk, and
    // what matters to the caller is the repaired object and not its raw pieces.
    EXPECT_TRUE(stream_events.events().empty());

    const auto requests = server_.requests();
    // Three calls were made: the first two have to use the standard route, emitter or not, and the
    // third the streaming one. ASSERT is used because the next lines index into the list.
    ASSERT_EQ(requests.size(), requests_before + 3);
    const std::string route = std::string("/v1beta/models/") + fake::kStructuredModel;
    EXPECT_EQ(requests[requests_before].path, route + ":generateContent");
    EXPECT_EQ(requests[requests_before + 1].path, route + ":generateContent");
    EXPECT_EQ(requests[requests_before + 2].path, route + ":streamGenerateContent");
    EXPECT_EQ((*requests[requests_before].json)["generationConfig"]["responseMimeType"], "application/json");
  }
}

// A URL attachment goes as a file part by URI with its MIME type, in the form of the official
// SDK's createPartFromUri (the request recorded in tests/data/google_client/sdk_requests.json).
TEST_F(GoogleInvokeTest, UrlAttachmentsGoByUriAsTheOfficialSdkSendsThem) {
  // If the file could not be opened, the text would be empty and the parse below would throw, so
  // the test cannot pass without its reference.
  std::ifstream in(zintra_test_support::test_data_path("google_client/sdk_requests.json"));
  std::stringstream text;
  text << in.rdbuf();
  const Json sdk_request = Json::parse(text.str())["models.generate_content (file by URI)"].at(0);

  // The attachment has a URL and a MIME type but no bytes, so sending it inline is not possible.
  auto report = std::make_shared<schema::URLAttachment>(
      schema::URLAttachmentArgs{.url = "https://example.com/report.pdf", .mime_type = "application/pdf"});
  auto invoker = GoogleLMInvoker::create(gemini(fake::kModel));
  InvokeOptions options;
  syncify(invoker->invoke(schema::LMInput(std::vector<schema::Message>{
                              schema::Message::user({schema::MessageContent("Summarize."), schema::MessageContent(report)})}),
                          std::move(options)));
  const auto request = server_.requests().back();
  EXPECT_EQ(Json(request.path), sdk_request["path"]);
  // Key order is no part of the wire format.
  EXPECT_EQ(nlohmann::json::parse((*request.json)["contents"].dump()), nlohmann::json::parse(sdk_request["json"]["contents"].dump()));
}

TEST_F(GoogleInvokeTest, BlockedPromptsRepliesWithoutUsageAndImages) {
  auto blocked = GoogleLMInvoker::create(gemini(fake::kBlockedModel));
  // A blocked prompt is not an exception: the output is empty, and the reason for the block stands
  // where the finish reason would be.
  schema::LMOutput out = invoke(*blocked);
  EXPECT_TRUE(out.outputs.empty());
  EXPECT_FALSE(out.token_usage);
  EXPECT_EQ(out.finish_details, (Json{{"finish_reason", "SAFETY"}, {"finish_message", "The prompt was blocked."}}));

  auto no_usage = GoogleLMInvoker::create(gemini(fake::kNoUsageModel));
  out = invoke(*no_usage);
  EXPECT_EQ(out.text(), "No usage here.");
  // Missing usage stays missing. An invented count of zero would look like a call that cost
  // nothing, while the finish details are still reported.
  EXPECT_FALSE(out.token_usage);
  EXPECT_EQ(out.finish_details, (Json{{"finish_reason", "MAX_TOKENS"}, {"finish_message", "The answer was cut."}}));

  // Image generation never streams; inline data becomes an attachment typed from its bytes.
  auto image = GoogleLMInvoker::create(gemini(fake::kImageModel));
  EventCollector events;
  // A collector is passed on purpose: its silence shows that the emitter alone does not make an
  // image call stream.
  out = invoke(*image, &events);
  EXPECT_TRUE(events.events().empty());
  ASSERT_EQ(out.attachments().size(), 1u);
  EXPECT_EQ(out.attachments()[0]->mime_type, "image/png");
  // Bytes libmagic gives up on are kept, of the generic type, whatever the reply declared.
  auto untyped = GoogleLMInvoker::create(gemini(fake::kUntypedImageModel));
  out = invoke(*untyped);
  EXPECT_EQ(out.text(), "Untyped bytes.");
  ASSERT_EQ(out.attachments().size(), 1u);
  EXPECT_EQ(out.attachments()[0]->data, fake::kUntypedImageBytes);
  EXPECT_EQ(out.attachments()[0]->mime_type, "application/octet-stream");
  EXPECT_EQ(out.attachments()[0]->extension, "bin");
  // Without image generation the inline data is dropped.
  auto plain = GoogleLMInvoker::create(gemini("gemini-rich"));
  EXPECT_TRUE(invoke(*plain).attachments().empty());
}

// Counts the usage record refuses keep the answer: no usage, the status "invalid" with the
// record's reason, one warning naming the model; the streamed road as the standard one.
TEST_F(GoogleInvokeTest, RefusedUsageKeepsTheAnswerStandardAndStreamed) {
  // The first model reports 30 cached tokens for an input of 10. In the second, output is
  // candidates plus thoughts, so 5 with 10 thinking tokens means a candidates count of -5.
  const std::vector<std::pair<std::string, std::string>> refused_usage_cases = {
      {fake::kUsageCachedAbovePromptModel,
       "Cached tokens (30) plus cache write tokens (0) cannot be greater than input tokens (10)."},
      {fake::kUsageNegativeCandidatesModel, "Thinking tokens (10) cannot be greater than output tokens (5)."},
  };
  for (const auto& [model, reason] : refused_usage_cases) {
    auto invoker = GoogleLMInvoker::create(gemini(model));
    // Filled by the first pass and read by the second, so the standard road has to come first in
    // the loop.
    std::optional<Json> standard;
    for (const bool streamed : {false, true}) {
      SCOPED_TRACE(model + (streamed ? " streamed" : " standard"));
      // A capture for each pass makes the count of one warning apply to a single call and not to
      // both roads together.
      zintra_core::logging::LogCapture logs;
      EventCollector events;
      schema::LMOutput out = invoke(*invoker, streamed ? &events : nullptr);
      EXPECT_EQ(out.text(), fake::kText);
      EXPECT_FALSE(out.token_usage);
      EXPECT_EQ(out.metadata["zintra.usage.status"], "invalid");
      // Compared by its beginning, as the record may add more to the message after the reason.
      EXPECT_TRUE(out.metadata["zintra.usage.invalid_reason"].get<std::string>().starts_with(reason))
          << out.metadata["zintra.usage.invalid_reason"];
      EXPECT_EQ(out.finish_details, (Json{{"finish_reason", "STOP"}, {"finish_message", nullptr}}));
      const auto warnings = logs.texts(zintra_core::logging::Level::warning);
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_TRUE(warnings[0].starts_with("Invalid token usage from 'google/" + model + "': " + reason)) << warnings[0];
      if (streamed) {
        EXPECT_FALSE(events.events().empty());
        // The comparison covers the metadata checked above as well as the text, so the streamed
        // road has to mark the usage in the same way.
        EXPECT_EQ(normalized(out), *standard);
      } else {
        standard = normalized(out);
      }
    }
  }
}

TEST_F(GoogleInvokeTest, ErrorsReachTheCallerTranslated) {
  auto broken = GoogleLMInvoker::create(gemini(fake::kStreamErrorModel));
  EventCollector events;
  // The collector makes this a streamed call, so the error comes out of the stream and still has
  // to reach the caller as an exception of the invoker's own kind.
  EXPECT_THROW(invoke(*broken, &events), exceptions::ProviderInternalError);
  auto limited = GoogleLMInvoker::create(gemini("rate-limited"));
  EXPECT_THROW(invoke(*limited), exceptions::ProviderRateLimitError);
  auto bad = GoogleLMInvoker::create(gemini("bad-request"));
  EXPECT_THROW(invoke(*bad), exceptions::ProviderInvalidArgsError);
  // A 503 after a UTF-8 byte-order mark is the 503 without it: the same class, message and
  // provider's message, streamed or not.
  for (const bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "streamed" : "standard");
    // Creates an invoker for each call and returns what was raised as a comparable value, so that
    // two failures can be held against each other as a whole.
    auto raised = [&](const char* model) {
      auto invoker = GoogleLMInvoker::create(gemini(model));
      EventCollector seen;
      return raised_by([&] { invoke(*invoker, streamed ? &seen : nullptr); });
    };
    const RaisedError plain = raised(fake::kUnavailableModel);
    EXPECT_EQ(plain.class_name, "ProviderOverloadedError");
    EXPECT_EQ(plain.provider_message, fake::kUnavailableMessage);
    // The comparison with `plain` covers every field of RaisedError at once. A byte-order mark
    // left in front of the body would keep it from parsing as JSON and lose the provider's
    // message.
    EXPECT_EQ(raised(fake::kBomUnavailableModel), plain);
  }
  // A refused stream is refused with the same status.
  EventCollector refused;
  EXPECT_THROW(invoke(*bad, &refused), exceptions::ProviderInvalidArgsError);
  // The refusal came before the first chunk, so the handler must not have heard the start of a
  // block that has no end.
  EXPECT_TRUE(refused.events().empty());
  // A 429 that says how long to wait only in its body's RetryInfo ("34.4s"): 35 whole seconds,
  // for the caller and for the retry, streamed or not.
  auto waiting = GoogleLMInvoker::create(gemini(fake::kRetryInfoModel));
  for (const bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "streamed" : "standard");
    EventCollector seen;
    try {
      invoke(*waiting, streamed ? &seen : nullptr);
      ADD_FAILURE() << "no error";
    } catch (const exceptions::ProviderRateLimitError& e) {
      // The wait is rounded up: 34.4 seconds become 35. Rounded down to 34, the next attempt would
      // come before the time the server asked for.
      EXPECT_EQ(e.retry_after_seconds(), 35);
      EXPECT_EQ(e.recovery(), (Json{{"retryable", true}, {"retry_after_seconds", 35}}));
    }
  }
}

TEST_F(GoogleInvokeTest, KeepsTheProviderContract) {
  using zintra_test_support::RecordedRequest;
  using zintra_test_support::Reply;
  // The default model's script with a JSON object for its text, cut into three pieces.
  const std::vector<std::string> pieces = {"{\"city\": ", "\"Par", "is\"}"};
  const Reply limited =
      Reply::json({{"error", {{"code", 429}, {"message", "Resource has been exhausted."}, {"status", "RESOURCE_EXHAUSTED"}}}},
                  429);
  const std::string route = "/v1beta/models/gemini-contract";
  // The wrapper mixes the 429 in among the replies, so that one route gives the contract check
  // both successes and failures. The handlers hold `pieces` by value, as the server keeps them and
  // calls them later.
  server_.on("POST", route + ":generateContent", testing::failing_every_other(limited, [pieces](const RecordedRequest&) {
               Json reply = fake::standard_reply(fake::kModel);
               // Replaces the parts and leaves the finish reason and the usage of the fake's reply
               // as they are.
               reply["candidates"][0]["content"]["parts"] = Json::array({{{"text", pieces[0] + pieces[1] + pieces[2]}}});
               return Reply::json(reply);
             }));
  server_.on("POST", route + ":streamGenerateContent",
             testing::failing_every_other(limited, [pieces](const RecordedRequest&) {
               std::vector<zintra_test_support::SseScriptEvent> events;
               auto chunks = fake::stream_chunks(fake::kModel);
               for (std::size_t i = 0; i < chunks.size(); ++i) {
                 // This ties the pieces to the fake's script: with more than three chunks `at`
                 // would throw, and with fewer the end of the text would be missing. Chunk and
                 // piece counts have to be changed together.
                 chunks[i]["candidates"][0]["content"]["parts"][0]["text"] = pieces.at(i);
                 events.push_back({.raw = "data: " + chunks[i].dump() + "\r\n\r\n"});
               }
               return Reply::sse(std::move(events));
             }));
  // The same check runs on each road. The expected cause carries the official SDK's error name,
  // although the error was produced by this client.
  for (const bool stream : {false, true})
    testing::check_provider_contract<GoogleLMInvoker>(gemini("gemini-contract"), "google.genai.errors.ClientError", stream);
}

TEST_F(GoogleInvokeTest, TokenCountingAndContextWindow) {
  zintra_core::logging::LogCapture logs;
  auto invoker = GoogleLMInvoker::create(gemini(fake::kModel));
  EXPECT_EQ(GoogleLMInvokerProbe::count(*invoker, {user("Hi")}), fake::kTotalTokens);
  // No system message, so there is nothing left out of the count and no warning. This has to be
  // checked before the next call, as the capture collects over the whole test.
  EXPECT_FALSE(logs.contains("Due to limitations in the Google GenAI SDK"));
  std::vector<schema::Message> with_system = {schema::Message::system({schema::MessageContent("Be brief.")}), user("Hi")};
  // The total is the same with the system message, because it is not part of what is sent for
  // counting; the warning tells the caller so.
  EXPECT_EQ(GoogleLMInvokerProbe::count(*invoker, with_system), fake::kTotalTokens);
  EXPECT_TRUE(logs.contains("Due to limitations in the Google GenAI SDK"));
  // Only the contents are counted.
  EXPECT_EQ(*server_.requests().back().json, (Json{{"contents", Json::parse(R"([{"role":"user","parts":[{"text":"Hi"}]}])")}}));

  // Both limits come from the model's record on the server, not from a table in the invoker.
  schema::ContextWindow window = GoogleLMInvokerProbe::window(*invoker);
  EXPECT_EQ(window.max_input_tokens, fake::kInputTokenLimit);
  EXPECT_EQ(window.max_output_tokens, fake::kOutputTokenLimit);
  auto no_output_limit = GoogleLMInvoker::create(gemini(fake::kNoUsageModel));
  // A model whose record names no output limit gives an empty value, so a caller can tell
  // "unknown" from a limit of zero.
  EXPECT_FALSE(GoogleLMInvokerProbe::window(*no_output_limit).max_output_tokens);
}

TEST_F(GoogleInvokeTest, VertexAiThroughTheTokenExchange) {
  GoogleLMInvoker::Options o;
  o.model_name = fake::kModel;
  // The token address is on the same server as the model routes, which puts the exchange and the
  // calls into one list of requests.
  o.credentials_info = service_account(server_.url("/token"));
  auto invoker = GoogleLMInvoker::create(std::move(o));
  EXPECT_EQ(invoke(*invoker).text(), fake::kText);
  // The second call is there for the count at the end: it has to use the token of the first, so
  // two invocations come with one exchange.
  EXPECT_EQ(invoke(*invoker).text(), fake::kText);
  int exchanges = 0;
  for (const auto& r : server_.requests()) {
    if (r.path == "/token") {
      ++exchanges;
      continue;
    }
    EXPECT_EQ(r.path, std::string("/v1beta1/projects/") + fake::kProject + "/locations/us-central1/publishers/google/models/" +
                          fake::kModel + ":generateContent");
    // The bearer token is the one the exchange returned, which shows that the service account's
    // key itself is not what authorizes the call.
    EXPECT_EQ(r.header("authorization"), std::string("Bearer ") + fake::kAccessToken);
  }
  EXPECT_EQ(exchanges, 1);
}

// ---------------------------------------------------------------------------------------------
// Usage and finish details, without a server

TEST(GoogleLMInvokerParsing, UsageGoldens) {
  auto invoker = GoogleLMInvoker::create(gemini("gemini-2.5-flash"));
  // Builds a reply with one candidate and no parts. Null leaves `usageMetadata` out altogether,
  // while an empty object is put in; the two cases give different results.
  auto reply = [](Json candidate_extra, Json usage) {
    Json candidate = {{"content", {{"parts", Json::array()}}}};
    for (auto it = candidate_extra.begin(); it != candidate_extra.end(); ++it) candidate[it.key()] = it.value();
    Json r = {{"candidates", Json::array({candidate})}};
    if (!usage.is_null()) r["usageMetadata"] = usage;
    return r;
  };
  schema::LMOutput out;
  // Usage that is present but empty counts as zeros for a finished reply, unlike missing usage,
  // which leaves `token_usage` unset.
  invoker->process_analytics(reply({{"finishReason", "STOP"}}, Json::object()), out);
  EXPECT_EQ(out.token_usage->to_json(), schema::TokenUsage::from_token_details(0, 0, 0, 0, 0).to_json());

  schema::LMOutput full;
  invoker->process_analytics(reply({{"finishReason", "STOP"}, {"finishMessage", "ok"}},
                                   {{"promptTokenCount", 100}, {"toolUsePromptTokenCount", 20},
                                    {"cachedContentTokenCount", 30}, {"candidatesTokenCount", 50},
                                    {"thoughtsTokenCount", 10}}),
                             full);
  // Tool-use input is added to the prompt, 100 + 20 = 120, and thoughts to the candidates, 50 + 10
  // = 60. The uncached part is what remains of the input: 120 - 30 = 90.
  EXPECT_EQ(full.token_usage->input_tokens, 120);
  EXPECT_EQ(full.token_usage->output_tokens, 60);
  EXPECT_EQ(full.token_usage->to_json()["input_token_details"], (Json{{"cache_write_tokens", 0}, {"cached_tokens", 30}, {"uncached_tokens", 90}}));
  EXPECT_EQ(full.finish_details, (Json{{"finish_reason", "STOP"}, {"finish_message", "ok"}}));

  schema::LMOutput untouched;
  // Without a finish reason the counts are not final, so they are ignored. The next call, with an
  // empty list of candidates, has to leave the same output untouched without failing.
  invoker->process_analytics(reply(Json::object(), {{"promptTokenCount", 5}}), untouched);
  invoker->process_analytics(Json{{"candidates", Json::array()}}, untouched);
  EXPECT_FALSE(untouched.token_usage);
  EXPECT_EQ(untouched.finish_details, Json::object());

  // Cached tokens beyond the input leave the output without usage, marked invalid; a later
  // finished chunk of the same stream leaves it so (one warning for the call).
  schema::LMOutput refused;
  // Five cached tokens cannot be part of an input of one, so the record refuses the counts, while
  // the finish details are still taken over.
  invoker->process_analytics(reply({{"finishReason", "STOP"}}, {{"promptTokenCount", 1}, {"cachedContentTokenCount", 5}}), refused);
  // These counts would be valid alone. They must not replace the mark set before, or the result
  // would depend on which chunk came last.
  invoker->process_analytics(reply({{"finishReason", "STOP"}}, {{"promptTokenCount", 1}}), refused);
  EXPECT_FALSE(refused.token_usage);
  EXPECT_EQ(refused.metadata["zintra.usage.status"], "invalid");
  EXPECT_EQ(refused.finish_details, (Json{{"finish_reason", "STOP"}, {"finish_message", nullptr}}));
}

// A standard reply of the common shape is read from its text; each reply the plain reading takes
// gives the output the whole-tree reading gives, and one it leaves adds nothing, for the tree
// reading to take.
TEST(GoogleLMInvokerParsing, PlainRepliesGiveWhatTheTreeReadingGives) {
  auto invoker = GoogleLMInvoker::create(gemini("gemini-2.5-flash"));
  // `plain` says whether the direct reading is expected to take the body. It says nothing about
  // the body being valid: several that are left are still read by the tree.
  struct Case {
    const char* name;
    std::string body;
    bool plain;
  };
  // The bodies are written as text and not built as Json, because repeated keys, escapes and
  // number spellings such as 8.0 would not survive in a tree.
  const std::string parts = R"("content": {"parts": [{"text": "Hel"}, {"text": "lo"}], "role": "model"})";
  const std::string usage = R"("usageMetadata": {"promptTokenCount": 8, "candidatesTokenCount": 5, "totalTokenCount": 13})";
  // `candidate` holds the members of the first candidate, and `rest` those beside the list. The
  // separating comma is added only if there is a rest, so the default gives valid JSON.
  auto reply = [&](const std::string& candidate, const std::string& rest = "") {
    return R"({"candidates": [{)" + candidate + "}]" + (rest.empty() ? "" : ", " + rest) + "}";
  };
  // The first group is taken: text parts with members that are skipped, missing or empty usage,
  // and counts the record refuses. The second group is left for the tree: other kinds of parts,
  // grounding, values of an unexpected type, missing candidates and a lone surrogate. Repeated
  // keys are left as well, since in a tree a single value remains for a key and a reader going
  // through the text meets both.
  const std::vector<Case> cases = {
      {"the fake's text reply", fake::standard_reply(fake::kModel).dump(), true},
      {"finished, usage", reply(parts + R"(, "finishReason": "STOP", "index": 0)", usage), true},
      {"every count, members never read",
       reply(R"("content": {"parts": [{"text": "Gr\u00fc\u00dfe\n", "thoughtSignature": "c2ln"}, {"text": ""},
                                      {"text": "!", "partMetadata": {"x": [1, 2.5e3, null]}}]},
               "finishReason": "MAX_TOKENS", "finishMessage": "cut", "safetyRatings": [{"category": "HARM", "blocked": false}],
               "avgLogprobs": -0.25, "groundingMetadata": null)",
             R"("usageMetadata": {"promptTokenCount": 100, "toolUsePromptTokenCount": 20, "candidatesTokenCount": 50,
                                  "thoughtsTokenCount": 10, "cachedContentTokenCount": 30,
                                  "promptTokensDetails": [{"modality": "TEXT", "tokenCount": 100}]},
               "promptFeedback": {"blockReason": "OTHER"}, "modelVersion": "m", "responseId": "r")"),
       true},
      {"later candidates: their parts, not their finish",
       R"({"candidates": [{)" + parts + R"(, "finishReason": "STOP"},
                          {"content": {"parts": [{"text": " again"}]}, "finishReason": 7, "groundingMetadata": {"x": 1}}],)" +
           usage + "}",
       true},
      {"unfinished: no usage, no finish", reply(parts, usage), true},
      {"an empty finish reason", reply(parts + R"(, "finishReason": "")", usage), true},
      {"a null finish", reply(parts + R"(, "finishReason": null, "finishMessage": null)", usage), true},
      {"finished without usage", reply(parts + R"(, "finishReason": "STOP", "finishMessage": "done")"), true},
      {"empty usage", reply(parts + R"(, "finishReason": "STOP")", R"("usageMetadata": {})"), true},
      {"no content", reply(R"("finishReason": "SAFETY")", usage), true},
      {"cached above the prompt",
       reply(parts + R"(, "finishReason": "STOP")", R"("usageMetadata": {"promptTokenCount": 1, "cachedContentTokenCount": 5})"),
       true},
      {"a negative count",
       reply(parts + R"(, "finishReason": "STOP")", R"("usageMetadata": {"promptTokenCount": 8, "candidatesTokenCount": -5})"),
       true},
      {"a thought", reply(R"("content": {"parts": [{"text": "hm", "thought": true}]}, "finishReason": "STOP")"), false},
      {"a tool call", reply(R"("content": {"parts": [{"functionCall": {"name": "f"}}]}, "finishReason": "STOP")"), false},
      {"code", reply(R"("content": {"parts": [{"executableCode": {"code": "1"}}]})"), false},
      {"a code result", reply(R"("content": {"parts": [{"codeExecutionResult": {"output": "1"}}]})"), false},
      {"inline data", reply(R"("content": {"parts": [{"inlineData": {"data": "AA=="}}]})"), false},
      {"grounding", reply(parts + R"(, "groundingMetadata": {"groundingChunks": []})"), false},
      {"a repeated text", reply(R"("content": {"parts": [{"text": "a", "text": "b"}]})"), false},
      {"repeated parts", reply(R"("content": {"parts": [{"text": "a"}], "parts": [{"text": "b"}]})"), false},
      {"a repeated finish", reply(parts + R"(, "finishReason": "STOP", "finishReason": null)", usage), false},
      {"repeated candidates", reply(parts, R"("candidates": [])"), false},
      {"repeated usage", reply(parts + R"(, "finishReason": "STOP")", usage + ", " + usage), false},
      {"a repeated count",
       reply(parts + R"(, "finishReason": "STOP")", R"("usageMetadata": {"promptTokenCount": 1, "promptTokenCount": 2})"),
       false},
      {"a count not an integer", reply(parts + R"(, "finishReason": "STOP")", R"("usageMetadata": {"promptTokenCount": 8.0})"),
       false},
      {"a null count", reply(parts + R"(, "finishReason": "STOP")", R"("usageMetadata": {"promptTokenCount": null})"), false},
      {"null usage", reply(parts + R"(, "finishReason": "STOP")", R"("usageMetadata": null)"), false},
      {"a finish reason not a text", reply(parts + R"(, "finishReason": 1)"), false},
      {"a text not a text", reply(R"("content": {"parts": [{"text": null}]})"), false},
      {"parts not a list", reply(R"("content": {"parts": {}})"), false},
      {"no candidates", R"({"promptFeedback": {"blockReason": "SAFETY"}, )" + usage + "}", false},
      {"empty candidates", R"({"candidates": []})", false},
      {"a lone surrogate", reply(R"("content": {"parts": [{"text": "\ud800"}]})"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    schema::LMOutput plain;
    // ASSERT stops the test here, since the comparisons below depend on which of the two readings
    // was responsible.
    ASSERT_EQ(invoker->read_plain_reply(c.body, plain), c.plain);
    schema::LMOutput whole;
    // The reference is read from the same text by the general path, so the direct reading is
    // measured against it and not against values written by hand.
    syncify(invoker->process_standard_output(zintra_core::text::json_loads(c.body), whole));
    if (c.plain) {
      EXPECT_EQ(comparable(plain), comparable(whole));
    } else {
      // A body that is left must add nothing, even if the reader had already passed some text
      // parts before it gave up. The tree reading goes over the whole reply again, and anything
      // kept would appear twice.
      EXPECT_EQ(comparable(plain), comparable(schema::LMOutput()));
    }
  }
  // Not JSON, or more than one document: left, and the tree reading raises its error.
  for (const char* body : {R"({"candidates": [{}]} {})", R"({"candidates": [{}])", "[]"}) {
    schema::LMOutput plain;
    EXPECT_FALSE(invoker->read_plain_reply(body, plain)) << body;
  }
  // A structured answer is repaired from its text by the tree reading.
  auto o = gemini("gemini-2.5-flash");
  o.common.response_schema = Json{{"type", "object"}};
  auto structured = GoogleLMInvoker::create(std::move(o));
  schema::LMOutput out;
  // The same body is taken in the table above, at index 1, so the response schema is the one
  // reason for leaving it here.
  EXPECT_FALSE(structured->read_plain_reply(cases[1].body, out));
}

TEST(GoogleLMInvokerParsing, CitationsFollowTheFirstCandidateOnly) {
  auto invoker = GoogleLMInvoker::create(gemini("gemini-2.5-flash"));
  // This chunk has a retrieved passage and a web source. It is expected to give one citation, with
  // the passage as its content, and not one for each source.
  Json both = {{"retrievedContext", {{"text", "passage"}, {"uri", "u"}}}, {"web", {{"uri", "w"}}}};
  Json response = {{"candidates", Json::array({{{"groundingMetadata", {{"groundingChunks", Json::array({both, Json::object()})}}}},
                                               {{"groundingMetadata", {{"groundingChunks", Json::array({both})}}}}})}};
  schema::LMOutput out;
  invoker->process_citation(response, out);
  // Two chunks in the first candidate make two citations. The second candidate has one as well,
  // and a third entry here would mean that it was read.
  ASSERT_EQ(out.citations().size(), 2u);
  EXPECT_EQ(out.citations()[0].content, "passage");
  // The passage has moved to the content, so it must not be repeated in the metadata.
  EXPECT_FALSE(out.citations()[0].metadata.contains("text"));
  // An empty chunk still gives a citation, with null content, so the number of citations matches
  // the number of chunks.
  EXPECT_EQ(out.citations()[1].content, nullptr);
  schema::StreamBuffer buffer;
  schema::LMOutput streamed;
  // With a buffer the citations are collected there and the output stays untouched. This lets a
  // stream hold them back and add them after its last part, where the standard road has them too.
  invoker->process_citation(response, streamed, &buffer);
  EXPECT_TRUE(streamed.outputs.empty());
  EXPECT_EQ(buffer.citations.size(), 2u);
  schema::LMOutput none;
  // A candidate without grounding data adds nothing and is not an error.
  invoker->process_citation(Json{{"candidates", Json::array({Json::object()})}}, none);
  EXPECT_TRUE(none.outputs.empty());
}

}  // namespace
}  // namespace zintra_ridizirad::lm_invoker
