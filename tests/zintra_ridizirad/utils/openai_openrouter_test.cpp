#include <gtest/gtest.h>

#include "zintra_ridizirad/constants.hpp"
#include "zintra_ridizirad/utils/openai.hpp"
#include "zintra_ridizirad/utils/openrouter.hpp"

namespace zintra_ridizirad::utils {
namespace {

using zintra_core::Json;

TEST(CoerceOpenaiStatusCode, Table) {
  const std::vector<std::pair<Json, std::optional<std::int64_t>>> cases = {
      {true, std::nullopt}, {false, std::nullopt}, {0, 0},   {-3, -3},           {"429", 429},
      {"0429", 429},        {"", std::nullopt},    {" 429", std::nullopt},       {"-5", std::nullopt},
      {429.0, std::nullopt}, {nullptr, std::nullopt}, {"4x", std::nullopt},     {Json::array(), std::nullopt},
      {429, 429}};
  for (const auto& [value, expected] : cases) EXPECT_EQ(coerce_openai_status_code(value), expected) << value.dump();
}

TEST(BuildOpenaiEmbeddedError, Table) {
  auto plain = build_openai_embedded_error(std::nullopt, "503");
  EXPECT_EQ(plain.message(), EMBEDDED_ERROR_DEFAULT_MESSAGE);
  EXPECT_EQ(plain.class_name(), "Exception");
  EXPECT_EQ(plain.attribute("status_code"), 503);
  EXPECT_EQ(plain.attribute("code"), "503");
  EXPECT_EQ(build_openai_embedded_error("", nullptr).message(), EMBEDDED_ERROR_DEFAULT_MESSAGE);
  EXPECT_EQ(build_openai_embedded_error("boom", 429, 0).attribute("status_code"), 429);
  EXPECT_EQ(build_openai_embedded_error("boom", 429, 500).attribute("status_code"), 500);
  Json body{{"metadata", {{"raw", "x"}}}};
  auto named = build_openai_embedded_error("boom", "rate_limited", nullptr, body);
  EXPECT_EQ(named.message(), "boom");
  EXPECT_TRUE(named.attribute("status_code").is_null());
  EXPECT_EQ(named.attribute("code"), "rate_limited");
  EXPECT_EQ(named.attribute("body"), body);
}

TEST(GetOpenaiModelIdPath, Table) {
  const std::string url(constants::OPENAI_DEFAULT_URL);
  EXPECT_EQ(get_openai_model_id_path(url), std::nullopt);
  EXPECT_EQ(get_openai_model_id_path(url + "/"), std::nullopt);
  EXPECT_EQ(get_openai_model_id_path(url + "///"), std::nullopt);
  for (const std::string& other : {url + "/extra/", std::string("http://api.openai.com/v1"),
                                   std::string("https://API.openai.com/v1"), std::string("https://proxy.example.com/")})
    EXPECT_EQ(get_openai_model_id_path(other), other);
}

TEST(BuildOpenrouterProviderConfig, Table) {
  EXPECT_EQ(build_openrouter_provider_config("anthropic"), (Json{{"order", {"anthropic"}}}));
  EXPECT_EQ(build_openrouter_provider_config(Json{"a", "b"}), (Json{{"order", {"a", "b"}}}));
  EXPECT_EQ(build_openrouter_provider_config(Json::array()), (Json{{"order", Json::array()}}));
  Json prefs{{"order", {"a"}}, {"allow_fallbacks", false}};
  EXPECT_EQ(build_openrouter_provider_config(prefs), prefs);
  EXPECT_TRUE(build_openrouter_provider_config(nullptr).is_null());
}

}  // namespace
}  // namespace zintra_ridizirad::utils
