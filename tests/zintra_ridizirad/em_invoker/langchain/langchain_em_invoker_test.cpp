// LangChainEMInvoker: the choice and construction of the model (a given instance or a registered
// class path with the invoker's timeout and no retries of its own), the model id, the one batch
// call with the hyperparameters as keywords, error typing, and the provider contract.
#include "zintra_ridizirad/em_invoker/langchain_em_invoker.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "../em_invoker_test_kit.hpp"
#include "support/langchain_fake.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_ridizirad/em_invoker/build_em_invoker.hpp"
#include "zintra_ridizirad/em_invoker/package.hpp"
#include "zintra_ridizirad/em_invoker/schema/langchain.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/langchain_core/exceptions.hpp"
#include "zintra_ridizirad/schema/attachment.hpp"
#include "zintra_ridizirad/utils/langchain.hpp"

namespace zintra_ridizirad::em_invoker::testing {
namespace {

namespace zc = zintra_core::concurrency;
namespace lc = langchain_core;
using zintra_core::Json;
using zintra_core::Kwargs;

// What one aembed_documents call received.
struct RecordedEmbedCall {
  std::vector<std::string> texts;
  Json kwargs;
};

// Embeddings that record their calls; each text's vector is {its length, its position}. The script
// makes the next call fail with LangChain's rate-limit error ("fail") or answer one vector short
// ("short").
class RecordingFakeEmbeddings final : public lc::Embeddings {
 public:
  explicit RecordingFakeEmbeddings(Json fields) : fields_(std::move(fields)) {}
  Json model_dump() const override { return fields_; }
  std::string module_name() const override { return "langchain_fake"; }
  std::string class_name() const override { return "FakeEmbeddings"; }
  std::vector<std::vector<double>> embed_documents(const std::vector<std::string>&) override {
    ADD_FAILURE() << "the invoker called the blocking form";
    return {};
  }
  std::vector<double> embed_query(const std::string&) override {
    ADD_FAILURE() << "the invoker called the blocking form";
    return {};
  }
  zintra_core::Task<std::vector<std::vector<double>>> aembed_documents(std::vector<std::string> texts,
                                                                      Kwargs kwargs) override {
    calls.push_back({texts, kwargs.values()});
    std::string step;
    if (!script.empty()) {
      step = script.front();
      script.pop_front();
    }
    if (step == "fail") throw lc::langchain_exception("Rate limit reached for requests.", "MODEL_RATE_LIMIT");
    std::vector<std::vector<double>> vectors;
    for (std::size_t i = 0; i < texts.size(); ++i)
      vectors.push_back({static_cast<double>(texts[i].size()), static_cast<double>(i)});
    if (step == "short") vectors.pop_back();
    co_return vectors;
  }

  std::vector<RecordedEmbedCall> calls;
  std::deque<std::string> script;

 private:
  Json fields_;
};

// The constructor keywords of every instance the registered class built, in order.
std::vector<Json>& built_fake_embeddings() {
  static std::vector<Json> built;
  return built;
}

void register_recording_fake() {
  utils::register_langchain_class("langchain_fake", "FakeEmbeddings", [](const Kwargs& kwargs) {
    built_fake_embeddings().push_back(kwargs.values());
    return std::make_shared<RecordingFakeEmbeddings>(kwargs.values());
  });
  zintra_test_support::langchain::register_langchain_fakes();
}

std::shared_ptr<RecordingFakeEmbeddings> fake_model(Json fields = {{"model", "fake-embed"}}) {
  return std::make_shared<RecordingFakeEmbeddings>(std::move(fields));
}

zintra_core::RetryConfig retry_with_timeout(std::optional<double> timeout) {
  zintra_core::RetryConfig retry;
  retry.timeout = timeout;
  return retry;
}

class LangChainEMInvokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    register_recording_fake();
    built_fake_embeddings().clear();
  }
};

TEST_F(LangChainEMInvokerTest, ConstructionTable) {
  const std::string missing =
      "Either `model` or `model_class_path` with `model_name` must be provided. Provide one of them and retry.";
  struct Case {
    const char* name;
    std::function<LangChainEMInvoker::Options()> options;
    // The error's class (describe()) and message; empty: construction succeeds.
    std::string error_class;
    std::string error_message;
    // The keywords the registered class was built with; null: nothing built.
    Json built = nullptr;
  };
  const Kwargs caller_kwargs{{"dimensions", 3}, {"timeout", 5}, {"max_retries", 9}};
  const Json caller_before = caller_kwargs.values();
  const std::vector<Case> cases = {
      {"model and an unknown class path: the instance, nothing loaded",
       [&] {
         return LangChainEMInvoker::Options{.model = fake_model(), .model_class_path = "never_installed.Embeddings",
                                            .model_name = "x", .model_kwargs = caller_kwargs};
       },
       "", "", nullptr},
      {"path without name", [] { return LangChainEMInvoker::Options{.model_class_path = "langchain_fake.FakeEmbeddings"}; },
       "RidiziradValueError", missing},
      {"name without path", [] { return LangChainEMInvoker::Options{.model_name = "fake-embed"}; }, "RidiziradValueError",
       missing},
      {"empty path", [] { return LangChainEMInvoker::Options{.model_class_path = "", .model_name = "fake-embed"}; },
       "RidiziradValueError", missing},
      {"path without a dot",
       [] { return LangChainEMInvoker::Options{.model_class_path = "FakeEmbeddings", .model_name = "fake-embed"}; },
       "RidiziradValueError",
       "Invalid format: 'FakeEmbeddings'. Expected '<package>.<class>'. Use the format '<package>.<class>' and retry."},
      {"unknown package",
       [] { return LangChainEMInvoker::Options{.model_class_path = "never_installed.Embeddings", .model_name = "m"}; },
       "ImportError", "No module named 'never_installed'"},
      {"a chat model class",
       [] { return LangChainEMInvoker::Options{.model_class_path = "fake_pkg.chat_models.FakeChat", .model_name = "m"}; },
       "TypeError",
       "'fake_pkg.chat_models.FakeChat' is not an embeddings model: Embeddings expected, got FakeChat.", nullptr},
      {"class path, no retry configuration: timeout 30.0 and max_retries 0 over the caller's",
       [&] {
         return LangChainEMInvoker::Options{.model_class_path = "langchain_fake.FakeEmbeddings",
                                            .model_name = "fake-embed", .model_kwargs = caller_kwargs};
       },
       "", "", Json{{"model", "fake-embed"}, {"dimensions", 3}, {"timeout", 30.0}, {"max_retries", 0}}},
      {"class path, a retry configuration without a timeout: timeout null",
       [] {
         return LangChainEMInvoker::Options{.model_class_path = "langchain_fake.FakeEmbeddings",
                                            .model_name = "fake-embed",
                                            .common = {.retry_config = retry_with_timeout(std::nullopt)}};
       },
       "", "", Json{{"model", "fake-embed"}, {"timeout", nullptr}, {"max_retries", 0}}},
      {"class path, a retry timeout of 7.5",
       [] {
         return LangChainEMInvoker::Options{.model_class_path = "langchain_fake.FakeEmbeddings",
                                            .model_name = "fake-embed",
                                            .common = {.retry_config = retry_with_timeout(7.5)}};
       },
       "", "", Json{{"model", "fake-embed"}, {"timeout", 7.5}, {"max_retries", 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    built_fake_embeddings().clear();
    auto options = c.options();
    const auto given = options.model;
    const Json given_dump = given ? given->model_dump() : Json();
    std::shared_ptr<LangChainEMInvoker> invoker;
    std::string error_class, error_message;
    try {
      invoker = LangChainEMInvoker::create(std::move(options));
    } catch (const std::exception& error) {
      error_class = zintra_core::exceptions::describe(std::current_exception()).class_name;
      error_message = error.what();
    }
    EXPECT_EQ(error_class, c.error_class);
    EXPECT_EQ(error_message, c.error_message);
    if (c.built.is_null()) {
      EXPECT_TRUE(built_fake_embeddings().empty());
    } else {
      ASSERT_EQ(built_fake_embeddings().size(), 1u);
      const Json& built = built_fake_embeddings()[0];
      EXPECT_EQ(built.size(), c.built.size()) << built.dump();
      for (const auto& [key, value] : c.built.items()) EXPECT_EQ(built.value(key, Json("<absent>")), value) << key;
    }
    if (given && invoker) {
      EXPECT_EQ(invoker->model(), given);
      EXPECT_EQ(given->model_dump(), given_dump) << "the given model's settings were touched";
    }
    if (invoker) {
      EXPECT_EQ(invoker->model_id(), "langchain/langchain_fake.FakeEmbeddings:fake-embed");
      EXPECT_EQ(invoker->class_name(), "LangChainEMInvoker");
    }
  }
  EXPECT_EQ(caller_kwargs.values(), caller_before);

  // The name from a dump holding only "model_name"; none at all is parse_model_data's error.
  auto named = LangChainEMInvoker::create({.model = fake_model({{"model_name", "only-name"}})});
  EXPECT_EQ(named->model_name(), "only-name");
  EXPECT_THROW(LangChainEMInvoker::create({.model = fake_model({{"dimensions", 3}})}), exceptions::RidiziradValueError);
}

TEST_F(LangChainEMInvokerTest, KeywordFormAndBuilder) {
  auto model = fake_model();
  Kwargs keywords{{"model_kwargs", {{"dimensions", 4}}}};
  keywords.set_handle("model", std::shared_ptr<lc::Embeddings>(model));
  EXPECT_EQ(LangChainEMInvoker::from_kwargs(keywords)->model(), model);
  try {
    LangChainEMInvoker::from_kwargs(Kwargs{{"api_key", "k"}});
    ADD_FAILURE() << "an unknown keyword was accepted";
  } catch (const zintra_core::TypeError& error) {
    EXPECT_EQ(std::string(error.what()), "LangChainEMInvoker.__init__() got an unexpected keyword argument 'api_key'");
  }
  // build_em_invoker reaches the class through its registration.
  auto built = build_em_invoker("langchain/langchain_fake.FakeEmbeddings:fake-embed");
  ASSERT_NE(std::dynamic_pointer_cast<LangChainEMInvoker>(built), nullptr);
  EXPECT_EQ(built->model_id(), "langchain/langchain_fake.FakeEmbeddings:fake-embed");
  EXPECT_EQ(langchain::Key::ERROR_CODE, std::string("error_code"));
}

TEST_F(LangChainEMInvokerTest, OneCallPerBatch) {
  auto model = fake_model();
  auto fused = LangChainEMInvoker::create({.model = model, .common = {.vector_fuser = schema::VectorFuserType::AVERAGE}});
  // A text and a tuple of two texts: one call with three texts, the tuple's vectors averaged.
  const auto vectors = zc::syncify(fused->invoke({EMContent("a"), tuple_of({"bb", "cccc"})}));
  EXPECT_EQ(vectors, (std::vector<Vector>{{1.0, 0.0}, {3.0, 1.5}}));
  ASSERT_EQ(model->calls.size(), 1u);
  EXPECT_EQ(model->calls[0].texts, (std::vector<std::string>{"a", "bb", "cccc"}));
  EXPECT_EQ(model->calls[0].kwargs, Json::object());

  // The hyperparameters as keywords; an empty mapping: the texts alone.
  auto plain = LangChainEMInvoker::create({.model = model, .common = {.default_hyperparameters = Kwargs{{"dimensions", 8}}}});
  zc::syncify(plain->invoke("x"));
  zc::syncify(plain->invoke("y", {.hyperparameters = Kwargs{}}));
  ASSERT_EQ(model->calls.size(), 3u);
  EXPECT_EQ(model->calls[1].kwargs, (Json{{"dimensions", 8}}));
  EXPECT_EQ(model->calls[2].kwargs, Json::object());

  // An image: the base's refusal, no call.
  auto image = std::make_shared<schema::Attachment>(schema::Attachment::from_bytes(
      std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0", 26)));
  EXPECT_THROW(zc::syncify(plain->invoke({EMContent("text"), EMContent(image)})), exceptions::RidiziradValueError);
  EXPECT_EQ(model->calls.size(), 3u);

  // LangChain's rate-limit error, typed through the LangChain extractor.
  model->script.push_back("fail");
  EXPECT_THROW(zc::syncify(plain->invoke("z")), exceptions::ProviderRateLimitError);
}

TEST_F(LangChainEMInvokerTest, ProviderContract) {
  auto model = fake_model();
  check_em_provider_contract(EMProviderContract{
      .build = [&](EMInvokerOptions common) -> std::shared_ptr<BaseEMInvoker> {
        return LangChainEMInvoker::create({.model = model, .common = std::move(common)});
      },
      .fail_next = [&] { model->script.push_back("fail"); },
      .answer_next_short = [&] { model->script.push_back("short"); },
      .requests =
          [&] {
            std::vector<Json> requests;
            for (const auto& call : model->calls) {
              Json request{{"input", call.texts}};
              for (const auto& [key, value] : call.kwargs.items()) request[key] = value;
              requests.push_back(std::move(request));
            }
            return requests;
          },
      .input_count = [](const Json& request) { return request.at("input").size(); },
      .hyperparameter = "dimensions",
      .default_value = 8,
      .call_value = 16,
      .provider_name = "langchain",
  });
}

}  // namespace
}  // namespace zintra_ridizirad::em_invoker::testing
