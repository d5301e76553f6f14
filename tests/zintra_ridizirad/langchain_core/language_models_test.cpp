// Chat models through the scripted fake: loading by class path, binding tools, the default
// structured output; the embeddings interface; LangChain's errors as the extractor sees them.
#include <gtest/gtest.h>

#include "support/langchain_fake.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_ridizirad/exceptions/error_extractor/langchain_extractor.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/langchain_core/exceptions.hpp"
#include "zintra_ridizirad/langchain_core/language_models.hpp"
#include "zintra_ridizirad/lm_invoker/schema/langchain.hpp"

namespace zintra_ridizirad::langchain_core {
namespace {

using zintra_core::Kwargs;
using zintra_core::concurrency::syncify;
namespace fake = zintra_test_support::langchain;

// Builds a model message with empty text and one tool call whose arguments are already parsed.
AIMessage reply_calling(std::string name, Json args) {
  AIMessage message("");
  message.tool_calls.push_back(ToolCall{std::move(name), std::move(args), "call_1"});
  return message;
}

// The title and description double as the name and description of the tool bound for structured
// output.
const Json kWeatherSchema = {{"title", "Weather"},
                             {"description", "The weather."},
                             {"type", "object"},
                             {"properties", {{"city", {{"type", "string"}}}}},
                             {"required", {"city"}}};

// The keywords of the calls below that take none.
const Kwargs kNoKwargs;

TEST(LangChainChatModels, LoadByClassPath) {
  fake::register_langchain_fakes();
  auto model = load_chat_model("fake_pkg.chat_models.FakeChat", "fake-1", Kwargs{{"temperature", 0.5}});
  ASSERT_TRUE(model);
  // The loader hands back the very object the fake's factory built, not a copy or wrapper.
  EXPECT_EQ(model, fake::last_built_fake_chat());
  EXPECT_EQ(model->model_dump(), (Json{{"model", "fake-1"}, {"temperature", 0.5}}));

  try {
    // This class can be found but has the wrong kind, which gives a TypeError; a package that
    // cannot be found gives an ImportError, as checked at the end.
    load_chat_model("fake_pkg.embeddings.FakeEmbeddings", "e", {});
    FAIL() << "an embeddings class is no chat model";
  } catch (const zintra_core::TypeError& e) {
    EXPECT_EQ(e.message(),
              "'fake_pkg.embeddings.FakeEmbeddings' is not a chat model: BaseChatModel expected, got FakeEmbeddings.");
  }
  EXPECT_THROW(load_chat_model("missing_pkg.Chat", "m", {}), zintra_core::ImportError);
}

TEST(LangChainChatModels, BindToolsCallsWithTheTools) {
  auto model = fake::FakeChatModel::create();
  model->script({fake::FakeReply::of(reply_calling("get_weather", {{"city", "Oslo"}}))});
  auto bound = model->bind_tools({Tool{"get_weather", "Weather by city.", kWeatherSchema, {}}});
  // The call yields a task, and syncify runs it to its end and returns the result. The same two
  // steps recur in the tests below.
  auto call = bound->ainvoke({HumanMessage("Weather in Oslo?")}, Kwargs{{"temperature", 0}});
  const RunnableOutput out = syncify(std::move(call));
  ASSERT_TRUE(std::holds_alternative<AIMessage>(out));
  EXPECT_EQ(std::get<AIMessage>(out).tool_calls.at(0).args, (Json{{"city", "Oslo"}}));

  const auto calls = model->calls();
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].tools.size(), 1u);
  EXPECT_EQ(calls[0].tools[0].name, "get_weather");
  // Keywords passed with the call are recorded apart from those fixed at binding, which appear as
  // bind_kwargs in the next test.
  EXPECT_EQ(calls[0].kwargs, (Json{{"temperature", 0}}));
  EXPECT_EQ(calls[0].messages[0]["type"], "human");

  // Structured output is built on tool binding by default, so a model without tools refuses both.
  // The refusal comes when the runnable is requested, before any message is sent.
  model->set_supports_tools(false);
  EXPECT_THROW(model->bind_tools({}), zintra_core::NotImplementedError);
  EXPECT_THROW(model->with_structured_output(kWeatherSchema, true), zintra_core::NotImplementedError);
}

TEST(LangChainChatModels, DefaultStructuredOutputForcesOneToolAndParsesIt) {
  auto model = fake::FakeChatModel::create();
  AIMessage unreadable("");
  // The arguments `{"city": }` are not valid JSON, so the call is stored as raw text among the
  // invalid calls and tool_calls stays empty.
  unreadable.invalid_tool_calls.push_back(InvalidToolCall{"Weather", "{\"city\": }", "call_2", std::nullopt});
  // Replies are used up in order, one per call: valid, unreadable, no tool call, and a second
  // unreadable one for the strict runnable at the end. Adding or moving an ainvoke shifts what the
  // later checks receive.
  model->script({fake::FakeReply::of(reply_calling("Weather", {{"city", "Oslo"}})), fake::FakeReply::of(unreadable),
                 fake::FakeReply::text("no tool call"), fake::FakeReply::of(unreadable)});

  auto runnable = model->with_structured_output(kWeatherSchema, /*include_raw=*/true);
  // The tool is bound when the runnable is created, so the binding can be inspected before the
  // first call.
  ASSERT_EQ(model->bindings().size(), 1u);
  EXPECT_EQ(model->bindings()[0][0].name, "Weather");
  EXPECT_EQ(model->bindings()[0][0].description, "The weather.");
  EXPECT_EQ(model->bindings()[0][0].args_schema, kWeatherSchema);

  // Valid arguments: parsed, raw kept, no error; the tool was forced.
  auto first = runnable->ainvoke({HumanMessage("q")}, kNoKwargs);
  const auto valid = std::get<StructuredOutputResult>(syncify(std::move(first)));
  EXPECT_EQ(std::get<Json>(valid.parsed), (Json{{"city", "Oslo"}}));
  EXPECT_FALSE(valid.parsing_error);
  ASSERT_TRUE(valid.raw.has_value());
  EXPECT_EQ(valid.raw->tool_calls.size(), 1u);
  // "any" obliges the model to call some tool; with a single tool bound, that leaves the schema's.
  EXPECT_EQ(model->calls()[0].bind_kwargs, (Json{{"tool_choice", "any"}}));

  // Unreadable arguments: the error is kept, parsed is null, raw is the model's message.
  auto second = runnable->ainvoke({HumanMessage("q")}, kNoKwargs);
  const auto invalid = std::get<StructuredOutputResult>(syncify(std::move(second)));
  EXPECT_TRUE(std::get<Json>(invalid.parsed).is_null());
  // Must be a fatal check, since rethrowing a null exception pointer is undefined behaviour.
  ASSERT_TRUE(invalid.parsing_error);
  try {
    std::rethrow_exception(invalid.parsing_error);
  } catch (const zintra_core::ExternalError& e) {
    EXPECT_EQ(e.qualified_name(), "langchain_core.exceptions.OutputParserException");
    EXPECT_EQ(e.attribute("error_code"), "OUTPUT_PARSING_FAILURE");
    // Matches part of the text, so whatever surrounds this passage may change without breaking the
    // test.
    EXPECT_NE(std::string(e.what()).find("Function Weather arguments:\n\n{\"city\": }\n\nare not valid JSON."),
              std::string::npos);
  }
  ASSERT_TRUE(invalid.raw.has_value());
  EXPECT_EQ(invalid.raw->invalid_tool_calls.size(), 1u);

  // No call of the schema's tool: nothing parsed, and no error either.
  auto third = runnable->ainvoke({HumanMessage("q")}, kNoKwargs);
  const auto missing = std::get<StructuredOutputResult>(syncify(std::move(third)));
  EXPECT_TRUE(std::get<Json>(missing.parsed).is_null());
  // Tells this case from the previous one: parsed is null in both, and the parsing error alone
  // separates a failed parse from an absent call.
  EXPECT_FALSE(missing.parsing_error);

  // Without the raw message a failure is raised.
  auto strict = model->with_structured_output(kWeatherSchema, false);
  // Making the task stays outside the throw check, so the error has to come from running it. The
  // reply is the same kind that was stored as parsing_error when the raw message was included.
  auto fourth = strict->ainvoke({HumanMessage("q")}, kNoKwargs);
  EXPECT_THROW(syncify(std::move(fourth)), zintra_core::ExternalError);
}

// A structured-output call's task owns its messages and keywords: made from temporaries and
// stored, it runs after they are gone (a long text, so that a read of a destroyed one is a read of
// freed memory), and the bound model sees both.
TEST(LangChainChatModels, StoredStructuredOutputTaskOwnsItsArguments) {
  auto model = fake::FakeChatModel::create();
  model->script({fake::FakeReply::of(reply_calling("Weather", {{"city", "Oslo"}}))});
  auto runnable = model->with_structured_output(kWeatherSchema, false);
  // Longer than the small-string buffer of the common standard libraries, so the characters live
  // on the heap. This original outlives the call and serves as the intact copy for the comparison
  // below.
  const std::string text(200, 'k');
  auto call = runnable->ainvoke({HumanMessage("Weather in Oslo?")}, Kwargs{{"user", text}});
  const auto result = std::get<StructuredOutputResult>(syncify(std::move(call)));
  EXPECT_EQ(std::get<Json>(result.parsed), (Json{{"city", "Oslo"}}));
  const auto calls = model->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].kwargs, (Json{{"user", text}}));
  EXPECT_EQ(calls[0].typed_messages.size(), 1u);
}

// Minimal class that ModelClass::of can wrap: from_json validates and builds it, to_json supplies
// the dump.
struct City {
  std::string city;
  static City from_json(const Json& value) {
    // The throw is how a mismatch is reported. For `{"town": "Lima"}` it ends up as the parsing
    // error of the structured result.
    if (!value.contains("city")) throw zintra_core::ValueError("city missing");
    return City{value["city"].get<std::string>()};
  }
  Json to_json() const { return Json{{"city", city}}; }
  std::string repr() const { return "City(city='" + city + "')"; }
};

TEST(LangChainChatModels, StructuredOutputIntoAModelClass) {
  auto model = fake::FakeChatModel::create();
  // The second reply is well-formed JSON with the wrong field name, so it fails in the conversion
  // to City and not in the parsing of arguments.
  model->script({fake::FakeReply::of(reply_calling("City", {{"city", "Lima"}})),
                 fake::FakeReply::of(reply_calling("City", {{"town", "Lima"}}))});
  const auto city = schema::ModelClass::of<City>("City", kWeatherSchema);
  auto runnable = model->with_structured_output(city, true);
  // The name given to the model class wins over the schema's title, which is "Weather".
  EXPECT_EQ(model->bindings()[0][0].name, "City");

  auto first = runnable->ainvoke({HumanMessage("q")}, kNoKwargs);
  const auto ok = std::get<StructuredOutputResult>(syncify(std::move(first)));
  // A model class yields a shared instance in the variant where a plain schema yields Json. The
  // reference points into `ok`, which must stay alive while it is used.
  const auto& instance = std::get<std::shared_ptr<const schema::ModelInstance>>(ok.parsed);
  EXPECT_EQ(instance->model_dump(), (Json{{"city", "Lima"}}));

  auto second = runnable->ainvoke({HumanMessage("q")}, kNoKwargs);
  const auto refused = std::get<StructuredOutputResult>(syncify(std::move(second)));
  EXPECT_TRUE(std::get<Json>(refused.parsed).is_null());
  // The raw message was asked for, so the refusal is stored in the result instead of being thrown.
  EXPECT_TRUE(refused.parsing_error);
}

TEST(LangChainEmbeddings, AsyncFormsRunTheBlockingOnes) {
  fake::register_langchain_fakes();
  auto loaded = utils::load_langchain_model("fake_pkg.embeddings.FakeEmbeddings", "e", {});
  // The generic loader does not return the embeddings interface itself, so the cast both checks
  // the kind and gives access to the embedding calls.
  auto embeddings = std::dynamic_pointer_cast<Embeddings>(loaded);
  ASSERT_TRUE(embeddings);
  auto documents = embeddings->aembed_documents({"ab", "abcd"});
  // The fake returns three components, each equal to the text length: "ab" gives {2, 2, 2} and
  // "abcd" gives {4, 4, 4}, in input order.
  EXPECT_EQ(syncify(std::move(documents)), (std::vector<std::vector<double>>{{2, 2, 2}, {4, 4, 4}}));
  // This text makes the fake throw; the error keeps its type on the way through the asynchronous
  // form.
  auto query = embeddings->aembed_query("fail");
  EXPECT_THROW(syncify(std::move(query)), zintra_core::ValueError);
}

TEST(LangChainErrors, TheExtractorTypesThem) {
  exceptions::error_extractor::LangChainErrorExtractor extractor;
  const struct {
    zintra_core::ExternalError error;
    // A type cannot be stored as a table value, so each row carries a predicate that rethrows the
    // exception and catches the expected type. Its catch-all turns a mismatch into false, so the
    // test reports a failure instead of ending on a stray exception.
    bool (*is_expected)(const std::exception_ptr&);
  } cases[] = {
      {output_parser_exception("bad"),
       [](const std::exception_ptr& e) {
         try {
           std::rethrow_exception(e);
         } catch (const exceptions::ProviderInternalError&) {
           return true;
         } catch (...) {
         }
         return false;
       }},
      {langchain_exception("slow down", "MODEL_RATE_LIMIT"),
       [](const std::exception_ptr& e) {
         // Here the error code "MODEL_RATE_LIMIT" accompanies the general LangChain exception, and
         // the result must be the rate-limit type.
         try {
           std::rethrow_exception(e);
         } catch (const exceptions::ProviderRateLimitError&) {
           return true;
         } catch (...) {
         }
         return false;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.qualified_name());
    // Both rows are wrapped with the same C++ type, ExternalError, so the extractor has to tell
    // them apart by the data they carry, not by catching different classes.
    auto extracted = extractor.resolve(std::make_exception_ptr(c.error), "LangChainLMInvoker");
    EXPECT_TRUE(c.is_expected(extracted));
  }
}

TEST(LangChainSchema, WireKeys) {
  namespace lk = lm_invoker::langchain;
  // Pins the exact spelling of the keys, since a changed constant would still compile. The same
  // text may appear under both Key and InputType; these are separate constants and are checked
  // separately.
  const std::pair<const char*, const char*> keys[] = {
      {lk::Key::ARGS, "args"},
      {lk::Key::ERROR_CODE, "error_code"},
      {lk::Key::FINISH_REASON, "finish_reason"},
      {lk::Key::ID, "id"},
      {lk::Key::IMAGE_URL, "image_url"},
      {lk::Key::INPUT_TOKEN_DETAILS, "input_token_details"},
      {lk::Key::INPUT_TOKENS, "input_tokens"},
      {lk::Key::MAX_RETRIES, "max_retries"},
      {lk::Key::NAME, "name"},
      {lk::Key::OUTPUT_TOKENS, "output_tokens"},
      {lk::Key::OUTPUT_TOKEN_DETAILS, "output_token_details"},
      {lk::Key::CACHE_CREATION, "cache_creation"},
      {lk::Key::CACHE_READ, "cache_read"},
      {lk::Key::PARSED, "parsed"},
      {lk::Key::RAW, "raw"},
      {lk::Key::REASONING, "reasoning"},
      {lk::Key::TEXT, "text"},
      {lk::Key::TIMEOUT, "timeout"},
      {lk::Key::TYPE, "type"},
      {lk::Key::URL, "url"},
      {lk::InputType::IMAGE_URL, "image_url"},
      {lk::InputType::TEXT, "text"},
      {lk::InputType::TOOL_CALL, "tool_call"},
  };
  // Compares characters, not addresses, as both sides are C strings.
  for (const auto& [constant, value] : keys) EXPECT_STREQ(constant, value);
}

}  // namespace
}  // namespace zintra_ridizirad::langchain_core
