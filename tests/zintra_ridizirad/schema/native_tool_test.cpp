/*
 * Checks how native tool settings are assembled, printed and read from configuration. Each factory
 * sets a type and a set of keyword settings; some keep the caller's options flat, while others put
 * them under "extra_params" beside fixed keys. Typed accessors such as data_stores and auth give
 * back the objects that were passed in, whereas repr and JSON show a printable form with secrets
 * hidden. from_str_or_dict takes another path, copying a mapping's keys without the factories'
 * defaults.
 */
#include "zintra_ridizirad/schema/native_tool.hpp"

#include <gtest/gtest.h>

#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/schema/attachment_store.hpp"
#include "zintra_ridizirad/schema/credentials.hpp"

namespace zintra_ridizirad::schema {
namespace {

using zintra_core::Json;
using zintra_core::Kwargs;
using zintra_ridizirad::exceptions::RidiziradValueError;

// Runs f and returns the text of the library error it throws. Another kind of exception passes
// through and fails the test by itself. ADD_FAILURE is used since FAIL needs a function returning
// void; the empty result then fails the caller's comparison as well.
std::string library_message(const std::function<void()>& f) {
  try {
    f();
  } catch (const RidiziradValueError& e) {
    return e.str();
  }
  ADD_FAILURE() << "no RidiziradValueError";
  return {};
}

TEST(NativeToolTest, FlatFactoriesKeepTheirKeywordsUnnested) {
  auto ci = NativeTool::code_interpreter();
  EXPECT_EQ(ci.type, NativeToolType::CODE_INTERPRETER);
  EXPECT_TRUE(ci.kwargs.empty());
  auto ws = NativeTool::web_search(Kwargs{{"max_uses", 3}});
  EXPECT_EQ(ws.kwargs.values(), Json({{"max_uses", 3}}));
  // Options of these tools sit at the top level, so {"max_uses": 3} is the whole of the settings
  // and no wrapper key appears.
  EXPECT_FALSE(ws.kwargs.contains("extra_params"));
  EXPECT_EQ(NativeTool::image_generation(Kwargs{{"size", "1024x1024"}}).kwargs.values(), Json({{"size", "1024x1024"}}));
}

TEST(NativeToolTest, DataStore) {
  EXPECT_EQ(library_message([] { NativeTool::data_store({}); }),
            "The `data_store` native tool must have at least one data store. Provide at least one data store and "
            "retry.");
  AttachmentStore store{.id = "vs_1", .provider = "openai"};
  auto tool = NativeTool::data_store({store});
  EXPECT_EQ(tool.type, NativeToolType::DATA_STORE);
  // data_stores() gives an optional, so its presence is asserted before it is dereferenced below.
  ASSERT_TRUE(tool.data_stores());
  EXPECT_EQ(*tool.data_stores(), std::vector<AttachmentStore>{store});
  // The key is there even when no options were given, holding an empty object.
  EXPECT_EQ(tool.kwargs.find("extra_params"), Json::object());
}

TEST(NativeToolTest, McpServerAndConnectorKeyShapes) {
  auto server = NativeTool::mcp_server("https://mcp.example", "docs");
  // An omitted allowed_tools is kept as an explicit null and not left out, so the key set is the
  // same with or without a restriction.
  EXPECT_EQ(server.kwargs.values(),
            Json({{"url", "https://mcp.example"}, {"name", "docs"}, {"allowed_tools", nullptr}, {"extra_params", Json::object()}}));
  auto limited = NativeTool::mcp_server("u", "n", std::vector<std::string>{"search"}, Kwargs{{"headers", {{"a", "b"}}}});
  EXPECT_EQ(limited.kwargs.find("allowed_tools"), Json::array({"search"}));
  // The options are nested under extra_params, which keeps a caller's "headers" apart from the
  // fixed keys url, name and allowed_tools.
  EXPECT_EQ(limited.kwargs.find("extra_params"), Json({{"headers", {{"a", "b"}}}}));

  auto none = NativeTool::mcp_connector("connector_gmail", "gmail");
  EXPECT_EQ(none.kwargs.find("connector_id"), "connector_gmail");
  ASSERT_TRUE(none.auth());
  // There are two levels here: the optional says that the tool has an auth setting at all, and
  // monostate inside it says that no credentials were given.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(*none.auth()));

  auto creds = std::make_shared<OAuthCredentials>(zintra_core::SecretStr("id"), zintra_core::SecretStr("s3cret-value"),
                                                  zintra_core::SecretStr("refresh"));
  auto oauth = NativeTool::mcp_connector("c", "n", creds);
  // Compares pointers: the tool shares the caller's credentials object instead of holding a copy.
  EXPECT_EQ(std::get<std::shared_ptr<OAuthCredentials>>(*oauth.auth()), creds);
  auto fixed = NativeTool::mcp_connector("c", "n", std::string("static-token"));
  EXPECT_EQ(std::get<std::string>(*fixed.auth()), "static-token");
  // A token function is held as given and takes the request's keyword arguments when called.
  auto by_user = NativeTool::mcp_connector("c", "n", McpAuthFunction([](const Kwargs& kwargs) -> zintra_core::Task<std::string> {
                                             co_return "token-of-" + kwargs.get<std::string>("user", "nobody");
                                           }));
  // A reference into by_user, which has to outlive the calls below.
  const auto& function = std::get<McpAuthFunction>(*by_user.auth());
  EXPECT_EQ(zintra_core::concurrency::syncify(function(Kwargs{{"user", "ann"}})), "token-of-ann");
  // Without a "user" argument the function falls back to its own default, which shows that the
  // keywords come from each call and are not fixed when the tool is built.
  EXPECT_EQ(zintra_core::concurrency::syncify(function(Kwargs{})), "token-of-nobody");
  // Secrets stay out of the printed forms.
  EXPECT_EQ(fixed.repr().find("static-token"), std::string::npos);
  EXPECT_EQ(oauth.to_json().dump().find("s3cret-value"), std::string::npos);
}

// Order is checked in three places, the settings, their JSON and the repr, because each of them
// could sort the keys on its own. In the connector case sorting would move "auth" to the front.
TEST(NativeToolTest, SettingsKeepTheirKeyOrderInEveryForm) {
  AttachmentStore store{.id = "vs_1", .provider = "openai"};
  struct Case {
    NativeTool tool;
    std::vector<std::string> keys;
    std::string repr;
  };
  const Case cases[] = {
      {NativeTool::data_store({store}, Kwargs{{"max_results", 5}}),
       {"data_stores", "extra_params"},
       "NativeTool(type=<NativeToolType.DATA_STORE: 'data_store'>, kwargs={'data_stores': [{'id': 'vs_1', "
       "'provider': 'openai', 'metadata': {}}], 'extra_params': {'max_results': 5}})"},
      {NativeTool::mcp_connector("c1", "gmail", std::string("token"), Kwargs{{"scope", "mail"}}),
       {"connector_id", "name", "auth", "extra_params"},
       "NativeTool(type=<NativeToolType.MCP_CONNECTOR: 'mcp_connector'>, kwargs={'connector_id': 'c1', 'name': "
       "'gmail', 'auth': '**********', 'extra_params': {'scope': 'mail'}})"},
      {NativeTool::mcp_server("https://mcp.example", "docs"),
       {"url", "name", "allowed_tools", "extra_params"},
       "NativeTool(type=<NativeToolType.MCP_SERVER: 'mcp_server'>, kwargs={'url': 'https://mcp.example', 'name': "
       "'docs', 'allowed_tools': None, 'extra_params': {}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.tool.kwargs.keys(), c.keys) << c.repr;
    std::vector<std::string> json_keys;
    // Kept in a named variable because items() refers to the JSON it walks; a temporary would be
    // gone before the loop body runs.
    const Json dumped = c.tool.to_json();
    for (const auto& [key, value] : dumped["kwargs"].items()) json_keys.push_back(key);
    EXPECT_EQ(json_keys, c.keys) << c.repr;
    EXPECT_EQ(c.tool.repr(), c.repr);
  }
}

TEST(NativeToolTest, Skill) {
  Skill stored{.id = "sk_1", .provider = "anthropic", .skill_type = "custom"};
  // A stored skill wins over the options completely: "other", "x" and "7" are all ignored. The
  // version becomes null because the record has none; it is not filled in from the options.
  auto from_record = NativeTool::skill(stored, {.skill_id = "other", .type = "x", .version = "7"});
  EXPECT_EQ(from_record.kwargs.values(),
            Json({{"skill_id", "sk_1"}, {"type", "custom"}, {"version", nullptr}, {"extra_params", Json::object()}}));
  auto by_id = NativeTool::skill(std::nullopt, {.skill_id = "sk_2", .type = "anthropic"});
  EXPECT_EQ(by_id.kwargs.find("version"), nullptr);
  EXPECT_EQ(by_id.type, NativeToolType::SKILL);

  // An empty type counts as missing, so both option sets fail in the same way although the second
  // one does set the field.
  for (auto options : {NativeTool::SkillOptions{.skill_id = "sk"}, NativeTool::SkillOptions{.skill_id = "sk", .type = ""}}) {
    auto message = library_message([&] { NativeTool::skill(std::nullopt, options); });
    EXPECT_NE(message.find("`skill_id`"), std::string::npos);
    EXPECT_TRUE(message.ends_with("and retry."));
  }
}

TEST(NativeToolTest, FromStrOrDict) {
  auto ws = NativeTool::from_str_or_dict("web_search");
  EXPECT_EQ(ws.type, NativeToolType::WEB_SEARCH);
  EXPECT_TRUE(ws.kwargs.empty());

  Json mapping{{"type", "mcp_server"}, {"url", "https://x"}};
  auto server = NativeTool::from_str_or_dict(mapping);
  // Only "type" is taken out, and the rest stays as written. The defaults that mcp_server adds,
  // such as allowed_tools and extra_params, do not appear here.
  EXPECT_EQ(server.kwargs.values(), Json({{"url", "https://x"}}));
  // The caller's mapping must keep its "type" key, so that the same configuration can be read
  // again.
  EXPECT_TRUE(mapping.contains("type"));

  auto skill = NativeTool::from_str_or_dict(Json{{"type", "skill"}, {"skill_id", "s"}});
  EXPECT_EQ(skill.kwargs.values(), Json({{"skill_id", "s"}}));

  EXPECT_EQ(library_message([] { NativeTool::from_str_or_dict(Json{{"url", "x"}}); }),
            "Missing the 'type' key in the native tool configuration. Add the 'type' key and retry.");
  // Handlers are tried in order, so the one for the library error has to stand first; behind the
  // ValueError handler it would never be reached if the library error derives from ValueError.
  try {
    NativeTool::from_str_or_dict("telepathy");
    FAIL();
  } catch (const RidiziradValueError&) {
    FAIL() << "the enumeration's own error is expected";
  } catch (const zintra_core::ValueError& e) {
    EXPECT_EQ(e.str(), "'telepathy' is not a valid NativeToolType");
  }
}

}  // namespace
}  // namespace zintra_ridizirad::schema
