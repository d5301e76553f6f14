/*
 * Checks the defaults, bounds and error reports of the configuration types, both when built from
 * C++ values and when read from JSON or keyword arguments. Most rejections go through one helper
 * that reduces a validation error to pairs of location and type, so the tests depend on where and
 * why input fails and not on the full message. The types differ on purpose in their handling of
 * unknown keys and surrounding blanks, so a rule seen in one test does not carry over to the next.
 */
#include "zintra_ridizirad/schema/config.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

#include "zintra_core/types/record.hpp"
#include "zintra_ridizirad/client_management/client_manager.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"

namespace zintra_ridizirad::schema {
namespace {

using zintra_core::Json;
using zintra_core::Kwargs;
using zintra_core::ValidationError;

// The (location, type) pairs of a validation error.
std::vector<std::pair<std::string, std::string>> errors_of(const std::function<void()>& build) {
  // Only ValidationError is caught. Another exception passes through and fails the calling test,
  // and a build that succeeds is recorded as a failure and gives an empty list.
  try {
    build();
  } catch (const ValidationError& e) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& d : e.errors()) {
      std::string loc;
      // Joins the location parts with dots, as in "provider_prompt_names.nobody.[key]". Parts that
      // are not strings, such as list indexes, are written in their JSON form.
      for (const auto& part : d.loc) loc += (loc.empty() ? "" : ".") + (part.is_string() ? part.get<std::string>() : part.dump());
      out.emplace_back(loc, d.type);
    }
    return out;
  }
  ADD_FAILURE() << "no validation error";
  return {};
}

using Errors = std::vector<std::pair<std::string, std::string>>;

TEST(ClientConfig, DefaultsAndOwnershipRule) {
  auto config = ClientConfig::create();
  EXPECT_EQ(config->lifecycle(), ClientLifecycle::EPHEMERAL);
  EXPECT_EQ(config->http_client(), nullptr);
  EXPECT_EQ(config->manager(), nullptr);

  auto manager = std::make_shared<client_management::ClientManager>();
  try {
    // The lifecycle defaults to ephemeral, and an ephemeral config may not be given a manager. The
    // same manager is accepted below once the lifecycle is persistent.
    ClientConfig::create({.manager = manager});
    FAIL();
  } catch (const ValidationError& e) {
    ASSERT_EQ(e.errors().size(), 1u);
    EXPECT_EQ(e.errors()[0].type, "value_error");
    EXPECT_EQ(e.errors()[0].msg, std::string("Value error, ") + EPHEMERAL_OWNERSHIP_MESSAGE);
    ASSERT_TRUE(e.cause());
    try {
      // The cause is held as an exception pointer, so it has to be thrown again before its type
      // and code can be checked.
      std::rethrow_exception(e.cause());
    } catch (const exceptions::RidiziradValueError& cause) {
      EXPECT_EQ(cause.code(), "ZINTRA-INF-VALIDATION");
    }
  }
  auto shared = ClientConfig::create({.lifecycle = ClientLifecycle::PERSISTENT, .manager = manager});
  EXPECT_EQ(shared->manager(), manager);

  Kwargs kw;
  kw.set("lifecycle", "persistent");
  // A manager is a live object and not a JSON value, so it travels as a handle beside the plain
  // keywords.
  kw.set_handle("manager", manager);
  EXPECT_EQ(ClientConfig::from_kwargs(kw)->lifecycle(), ClientLifecycle::PERSISTENT);
  Kwargs ephemeral;
  // No lifecycle is given, so the ephemeral default applies and the ownership rule rejects the
  // manager on this route too.
  ephemeral.set_handle("manager", manager);
  EXPECT_THROW(ClientConfig::from_kwargs(ephemeral), ValidationError);
}

TEST(ClientConfig, KeywordValidation) {
  // Both problems must arrive in one error, with the bad lifecycle ahead of the unknown key.
  EXPECT_EQ(errors_of([] { ClientConfig::from_kwargs(Kwargs{{"lifecycle", "forever"}, {"extra", 1}}); }),
            (Errors{{"lifecycle", "enum"}, {"extra", "extra_forbidden"}}));
  EXPECT_EQ(errors_of([] { ClientConfig::from_kwargs(Kwargs{{"lifecycle", "persistent"}, {"manager", "m"}}); }),
            (Errors{{"manager", "is_instance_of"}}));
  // A handle of the wrong type gets the same error as a plain JSON string. The lifecycle is
  // persistent so that the ownership rule does not come into play.
  Kwargs wrong_type{{"lifecycle", "persistent"}};
  wrong_type.set_handle("manager", std::string("not a manager"));
  EXPECT_EQ(errors_of([&] { ClientConfig::from_kwargs(wrong_type); }), (Errors{{"manager", "is_instance_of"}}));
}

TEST(ClientConfig, ComparedAndHashedByIdentity) {
  auto a = ClientConfig::create();
  auto b = ClientConfig::create();
  EXPECT_TRUE(*a == *a);
  // Both configs hold the same default values, so only identity can tell them apart.
  EXPECT_FALSE(*a == *b);
  EXPECT_NE(a->hash(), b->hash());
  std::unordered_set<const ClientConfig*> keys{a.get()};
  EXPECT_EQ(keys.count(b.get()), 0u);
  EXPECT_EQ(std::hash<ClientConfig>{}(*a), a->hash());
  EXPECT_EQ(a->repr(), "ClientConfig(lifecycle=<ClientLifecycle.EPHEMERAL: 'ephemeral'>, http_client=None, manager=None)");
}

TEST(AutoUploadConfig, BoundsAndUnknownKeys) {
  AutoUploadConfig defaults;
  EXPECT_TRUE(defaults.enabled);
  EXPECT_EQ(defaults.max_concurrency, 8);
  // 1 is the lowest accepted value, and 0 fails in the constructor itself. The check does not
  // depend on reading from JSON.
  EXPECT_EQ(AutoUploadConfig({.max_concurrency = 1}).max_concurrency, 1);
  try {
    AutoUploadConfig({.max_concurrency = 0});
    FAIL();
  } catch (const ValidationError& e) {
    EXPECT_EQ(e.str(),
              "1 validation error for AutoUploadConfig\nmax_concurrency\n  Input should be greater than or equal to 1 "
              "[type=greater_than_equal, input_value=0, input_type=int]");
  }
  // Unknown keys are dropped here, whereas ThinkingConfig reports them as "extra_forbidden".
  auto ignored = AutoUploadConfig::from_json(Json{{"enabled", false}, {"bogus", 1}});
  EXPECT_FALSE(ignored.enabled);
  defaults.max_concurrency = 3;  // fields may be reassigned
  EXPECT_EQ(defaults.max_concurrency, 3);
}

TEST(ThinkingConfig, EffortAndUnknownKeys) {
  EXPECT_EQ(errors_of([] { ThinkingConfig({.effort = ""}); }), (Errors{{"effort", "string_too_short"}}));
  // The effort is not trimmed, so a single blank passes the length check and is kept as it is.
  EXPECT_EQ(ThinkingConfig({.effort = " "}).effort, " ");
  EXPECT_EQ(ThinkingConfig().effort, std::nullopt);
  EXPECT_EQ(errors_of([] { ThinkingConfig::from_json(Json{{"bogus", 1}}); }), (Errors{{"bogus", "extra_forbidden"}}));
  ThinkingConfig a, b;
  a.kwargs["x"] = 1;
  EXPECT_TRUE(b.kwargs.empty());  // no shared default mapping
}

TEST(PromptSelectionConfig, NamesAndProviderKeys) {
  // Prompt names are trimmed: "  concise  " becomes "concise" and " a " becomes "a".
  auto config = PromptSelectionConfig::from_json(Json{{"default_prompt_name", "  concise  "},
                                                       {"provider_prompt_names", {{"openai", "chat"}}},
                                                       {"model_id_prompt_names", {{" openai/gpt ", " a "}}},
                                                       {"ignored", true}});
  EXPECT_EQ(config.default_prompt_name, "concise");
  EXPECT_EQ(config.provider_prompt_names.at(ModelProvider::OPENAI), "chat");
  EXPECT_EQ(config.model_id_prompt_names.at(" openai/gpt "), "a");  // keys are not stripped
  // Trimming comes before the length check, so three blanks count as an empty name.
  EXPECT_EQ(errors_of([] { PromptSelectionConfig({.default_prompt_name = "   "}); }),
            (Errors{{"default_prompt_name", "string_too_short"}}));
  // The trailing "[key]" in the location says that the provider name itself was rejected and not
  // the prompt name stored under it.
  EXPECT_EQ(errors_of([] { PromptSelectionConfig::from_json(Json{{"provider_prompt_names", {{"nobody", "x"}}}}); }),
            (Errors{{"provider_prompt_names.nobody.[key]", "enum"}}));
}

TEST(TruncationConfig, RequiredLengthAndSide) {
  EXPECT_EQ(errors_of([] { TruncationConfig::from_json(Json::object()); }), (Errors{{"max_length", "missing"}}));
  EXPECT_EQ(errors_of([] { TruncationConfig({.max_length = 0}); }), (Errors{{"max_length", "greater_than_equal"}}));
  EXPECT_EQ(TruncationConfig({.max_length = 5}).truncate_side, TruncateSide::RIGHT);
  // An explicit nullopt is kept and differs from leaving the side out, which gives RIGHT.
  EXPECT_EQ(TruncationConfig({.max_length = 5, .truncate_side = std::nullopt}).truncate_side, std::nullopt);
  EXPECT_EQ(TruncationConfig::from_json(Json{{"max_length", 3}, {"truncate_side", "LEFT"}, {"x", 1}}).truncate_side,
            TruncateSide::LEFT);
  // Side names are matched by exact case: "LEFT" is read above, "left" is an error.
  EXPECT_EQ(errors_of([] { TruncationConfig::from_json(Json{{"max_length", 3}, {"truncate_side", "left"}}); }),
            (Errors{{"truncate_side", "enum"}}));
}

}  // namespace
}  // namespace zintra_ridizirad::schema
