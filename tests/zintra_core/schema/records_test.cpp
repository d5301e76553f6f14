// Chunk, Tool and ContextConfig records.
#include <gtest/gtest.h>

#include <regex>

#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/schema/chunk.hpp"
#include "zintra_core/schema/context_config.hpp"
#include "zintra_core/schema/tool.hpp"
#include "zintra_core/types/record.hpp"

namespace {

using zintra_core::Json;
using zintra_core::Task;
using zintra_core::concurrency::syncify;
using zintra_core::schema::Chunk;
using zintra_core::schema::ContextConfig;
using zintra_core::schema::Tool;

// Pins how three records are built, serialized and refused. Chunk and ContextConfig go through
// JSON in both directions, while Tool is checked through its accessors, its dump and its calls.
// Tool calls are tasks, so each one is driven to its result or exception by syncify. The
// ContextConfig cases share the config helper, which sets the fields directly and so bypasses
// from_json and its validation.
TEST(Chunk, BuiltWithContentAndMetadataDumpsInJsonMode) {
  Chunk chunk("cited text", Json{{"url", "https://example.com"}});
  // The fixed 4 and the [89ab] class require a random (version 4) UUID in lowercase hex.
  EXPECT_TRUE(std::regex_match(chunk.id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_NE(chunk.id, Chunk("x").id);
  const Json dump = chunk.to_json();
  // An unset score is dumped as an explicit null, not left out.
  EXPECT_EQ(dump, (Json{{"id", chunk.id}, {"content", "cited text"}, {"metadata", {{"url", "https://example.com"}}}, {"score", nullptr}}));
  EXPECT_EQ(Chunk::from_json(dump), chunk);

  Chunk bytes(Json::binary({0xff, 0xfe}), Json::object(), 0.5);
  // Binary content becomes padded standard base64: ff fe splits into the 6-bit values 63, 63, 56,
  // giving "//4" and one "=".
  EXPECT_EQ(bytes.to_json()["content"], "//4=");
  EXPECT_EQ(bytes.to_json()["score"], 0.5);

  // The same bad metadata raises ValueError from the constructor but ValidationError from
  // from_json.
  EXPECT_THROW(Chunk("x", Json::array()), zintra_core::ValueError);
  EXPECT_THROW(Chunk::from_json(Json{{"metadata", Json::object()}}), zintra_core::ValidationError);
  EXPECT_THROW(Chunk::from_json(Json{{"content", "x"}, {"metadata", 3}}), zintra_core::ValidationError);
}

TEST(Tool, DefinitionFieldsAndInvokeWithNamedArguments) {
  const Json schema{{"type", "object"}, {"properties", {{"a", {{"type", "integer"}}}, {"b", {{"type", "integer"}}}}}};
  // args is taken by value, so the coroutine frame owns it; a reference could dangle once the task
  // is suspended.
  Tool add("add", "Adds two numbers", schema, [](Json args) -> Task<Json> {
    co_return args.at("a").get<int>() + args.at("b").get<int>();
  });
  EXPECT_EQ(add.name(), "add");
  EXPECT_EQ(add.description(), "Adds two numbers");
  EXPECT_EQ(add.input_schema(), schema);
  EXPECT_EQ(syncify(add.invoke(Json{{"a", 2}, {"b", 3}})), 5);
  // Arguments are matched by name, so a positional array is refused.
  EXPECT_THROW(syncify(add.invoke(Json::array({1, 2}))), zintra_core::TypeError);

  Tool failing = Tool::from_sync("fail", std::nullopt, Json::object(), [](const Json&) -> Json {
    throw zintra_core::RuntimeError("tool broke");
  });
  // The exception keeps its type on the way out through the task.
  EXPECT_THROW(syncify(failing.invoke()), zintra_core::RuntimeError);

  Tool definition("Answer", "Answer", schema);
  EXPECT_FALSE(definition.has_function());
  EXPECT_THROW(syncify(definition.invoke()), zintra_core::NotImplementedError);
  EXPECT_EQ(definition.to_json(), (Json{{"name", "Answer"}, {"description", "Answer"}, {"input_schema", schema}}));

  EXPECT_THROW(Tool("t", std::nullopt, Json::array()), zintra_core::ValueError);
}

ContextConfig config(std::vector<std::string> fields, std::string tmpl = "{context_json}",
                     std::optional<std::vector<std::string>> keys = std::nullopt) {
  ContextConfig c;
  c.fields = std::move(fields);
  c.template_ = std::move(tmpl);
  c.metadata_keys = std::move(keys);
  return c;
}

TEST(ContextConfig, RenderFillsPlaceholdersFromSelectedFields) {
  const Json values{{"filename", "a.png"}, {"mime_type", "image/png"}, {"metadata", {{"k", 1}, {"drop", "x"}}}};
  // No selected fields gives nullopt, whereas an empty template with a field selected gives an
  // empty string.
  EXPECT_EQ(config({}).render(values), std::nullopt);
  EXPECT_EQ(config({"filename"}, "").render(values), "");
  EXPECT_EQ(config({"filename", "mime_type"}).render(values), R"({"filename": "a.png", "mime_type": "image/png"})");
  // filename is present in values but not selected, so {filename} renders empty; metadata_keys
  // drops "drop" and keeps "k".
  EXPECT_EQ(config({"metadata"}, "M={metadata_json}; F={filename}; U={url}", std::vector<std::string>{"k"}).render(values),
            R"(M={"k": 1}; F=; U=)");
  EXPECT_EQ(config({"metadata"}).render(Json{{"metadata", Json::object()}}), R"({"metadata": {}})");
  // Values are never expanded again, and other braces stay as written.
  EXPECT_EQ(config({"filename"}, "{filename} {x} {").render(Json{{"filename", "{url}é"}}), "{url}é {x} {");
  // Selected but absent values leave an empty object.
  EXPECT_EQ(config({"url"}, "Attachment context:\n{context_json}").render(Json::object()), "Attachment context:\n{}");
}

TEST(ContextConfig, FromJsonDefaultsAndErrors) {
  const auto c = ContextConfig::from_json(Json{{"fields", {"url"}}});
  EXPECT_EQ(c.template_, "{context_json}");
  EXPECT_EQ(c.metadata_keys, std::nullopt);
  EXPECT_EQ(c.to_json(), (Json{{"fields", {"url"}}, {"metadata_keys", nullptr}, {"template", "{context_json}"}}));
  // A bare string is not promoted to a one-item list.
  EXPECT_THROW(ContextConfig::from_json(Json{{"fields", "url"}}), zintra_core::ValidationError);
}

}  // namespace
