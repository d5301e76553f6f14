/*
 * Checks two helpers: one turns an API key, a key file or a service-account mapping into Google
 * auth parameters, the other loads LangChain models by dotted path and describes them. The Google
 * tests sign with a generated RSA key, passed either as a mapping or through a temporary JSON
 * file. The LangChain tests go through a registry that outlives a single call: a class is
 * registered with a factory, loaded by path, then unregistered. Failures are compared by exception
 * type and, in many cases, by exact message, so rewording an error means changing these tests too.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "support/test_ca.hpp"
#include "zintra_ridizirad/constants.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/utils/google.hpp"
#include "zintra_ridizirad/utils/langchain.hpp"

namespace zintra_ridizirad::utils {
namespace {

using zintra_core::Json;
using zintra_core::Kwargs;

// A service-account mapping with a freshly generated RSA key.
Json service_account(std::optional<std::string> project) {
  const std::string& pem = zintra_test_support::rsa_private_key_pem();
  Json info{{"type", "service_account"},
            {"client_email", "svc@example.iam.gserviceaccount.com"},
            {"private_key", pem},
            {"private_key_id", "kid1"},
            {"token_uri", "https://oauth2.example.com/token"}};
  // The member is left out rather than set to null, so a call with nullopt gives a mapping that
  // has no project_id at all.
  if (project) info["project_id"] = *project;
  return info;
}

TEST(BuildGoogleAuthParams, Shapes) {
  // A project and location passed beside an API key do not make it a Vertex setup: the project is
  // dropped from the result.
  auto key_only = build_google_auth_params("k", std::nullopt, std::nullopt, "p", "us");
  EXPECT_EQ(key_only.api_key, "k");
  EXPECT_FALSE(key_only.vertexai);
  EXPECT_FALSE(key_only.project);
  // A project and location without any credential count as nothing to configure.
  EXPECT_TRUE(build_google_auth_params(std::nullopt, std::nullopt, std::nullopt, "p", "us").empty());

  auto vertex = build_google_auth_params(std::nullopt, std::nullopt, service_account("from-info"), std::nullopt, "eu");
  EXPECT_TRUE(vertex.vertexai);
  ASSERT_TRUE(vertex.credentials);
  EXPECT_EQ(vertex.credentials->scopes(), constants::GOOGLE_SCOPES);
  // With no project argument, the mapping's own project_id is used.
  EXPECT_EQ(vertex.project, "from-info");
  EXPECT_EQ(vertex.location, "eu");
  // An explicit project wins over the one in the mapping: "arg" replaces "x".
  EXPECT_EQ(build_google_auth_params(std::nullopt, std::nullopt, service_account("x"), "arg", "eu").project, "arg");
  EXPECT_EQ(build_google_auth_params(std::nullopt, std::nullopt, service_account("x"), "", "eu").project, "x");
  // With a project in neither place the result stays unset; that is no error.
  EXPECT_EQ(build_google_auth_params(std::nullopt, std::nullopt, service_account(std::nullopt), std::nullopt, "eu").project,
            std::nullopt);
}

TEST(BuildGoogleAuthParams, AtMostOneCredential) {
  try {
    build_google_auth_params("", std::nullopt, service_account("p"), std::nullopt, std::nullopt);
    FAIL();
  } catch (const exceptions::RidiziradValueError& e) {
    EXPECT_EQ(e.message(),
              "Only one of `api_key`, `credentials_path`, or `credentials_info` may be provided. Use `api_key` for "
              "Google Vev UZ and service account credentials (file path or dict)for Google Vertex AI.");
  }
  // The same rule covers a key beside a path. The conflict is expected as RidiziradValueError, not
  // as the credentials error that an unreadable file gives.
  EXPECT_THROW(build_google_auth_params("k", "key.json", std::nullopt, std::nullopt, std::nullopt),
               exceptions::RidiziradValueError);
}

TEST(BuildGoogleAuthParams, KeyFile) {
  // The process id keeps test processes running side by side from writing to the same file.
  auto path = std::filesystem::temp_directory_path() / ("sa-" + std::to_string(::getpid()) + ".json");
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the next line reads it.
  std::ofstream(path) << service_account("file-project").dump();
  auto params = build_google_auth_params(std::nullopt, path.string(), std::nullopt, std::nullopt, std::nullopt);
  // Removing the file before the assertion is signed below also shows that the key was loaded when
  // the parameters were built.
  std::filesystem::remove(path);
  EXPECT_TRUE(params.vertexai);
  EXPECT_EQ(params.project, "file-project");
  EXPECT_EQ(params.location, std::nullopt);

  // header.payload.signature
  std::string jwt = params.credentials->make_assertion(1700000000);
  // Base64url text has no dots, so two dots mean exactly three segments.
  EXPECT_EQ(std::count(jwt.begin(), jwt.end(), '.'), 2);

  try {
    build_google_auth_params(std::nullopt, "/nonexistent/key.json", std::nullopt, std::nullopt, std::nullopt);
    FAIL();
  } catch (const zintra_core::ExternalError& e) {
    EXPECT_EQ(e.qualified_name(), "google.auth.exceptions.DefaultCredentialsError");
  }
  // A mapping lacking a required member is a ValueError, unlike the ExternalError for a file that
  // cannot be read.
  Json broken = service_account("p");
  broken.erase("token_uri");
  EXPECT_THROW(build_google_auth_params(std::nullopt, std::nullopt, broken, std::nullopt, std::nullopt),
               zintra_core::ValueError);
}

TEST(BuildGoogleAuthParams, KeyFilesThatAreNoneTable) {
  struct Case {
    const char* name;
    const char* path;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"a missing file", "/nonexistent/key.json", "File /nonexistent/key.json was not found."},
      // Read no further than the bound, never until memory runs out.
      {"an endless device", "/dev/zero", "File /dev/zero is larger than 1 MiB: it is no credential file."},
      {"an empty device", "/dev/null", "File /dev/null is not a valid json file."},
  };
  // /dev/null reads as empty, so it passes the size bound and fails only when parsed as JSON.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      build_google_auth_params(std::nullopt, std::string(c.path), std::nullopt, std::nullopt, std::nullopt);
      // ADD_FAILURE, unlike FAIL, does not return, so the remaining cases still run.
      ADD_FAILURE() << "no error";
    } catch (const zintra_core::ExternalError& e) {
      EXPECT_EQ(e.qualified_name(), "google.auth.exceptions.DefaultCredentialsError");
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

// A model that dumps exactly the fields it was built with, so a test can see which keywords
// reached the factory.
class FakeChat : public LangChainModel {
 public:
  explicit FakeChat(Json fields) : fields_(std::move(fields)) {}
  Json model_dump() const override { return fields_; }
  std::string module_name() const override { return "fake_pkg.chat.models"; }
  std::string class_name() const override { return "FakeChat"; }

 private:
  Json fields_;
};

TEST(LangChain, LoadsRegisteredClassesByPath) {
  register_langchain_class("fake_pkg.chat", "FakeChat", [](const Kwargs& kw) {
    return std::make_shared<FakeChat>(kw.values());
  });
  auto model = load_langchain_model("fake_pkg.chat.FakeChat", "m1", Kwargs{{"temperature", 0.2}});
  // The model id reaches the factory merged with the caller's keywords, under "model".
  EXPECT_EQ(model->model_dump(), (Json{{"model", "m1"}, {"temperature", 0.2}}));
  EXPECT_EQ(load_langchain_model("fake_pkg.chat.FakeChat", "m1", {})->model_dump(), (Json{{"model", "m1"}}));

  try {
    load_langchain_model("nodot", "m", {});
    FAIL();
  } catch (const exceptions::RidiziradValueError& e) {
    EXPECT_EQ(e.message(), "Invalid format: 'nodot'. Expected '<package>.<class>'. Use the format '<package>.<class>' and retry.");
  }
  // An unknown module and an unknown class in a known module raise different errors, as in a
  // Python import.
  EXPECT_THROW(load_langchain_model("missing_pkg.Chat", "m", {}), zintra_core::ImportError);
  EXPECT_THROW(load_langchain_model("fake_pkg.chat.Other", "m", {}), zintra_core::AttributeError);
  try {
    // The id already fills "model", so passing that keyword as well is refused rather than
    // overriding it.
    load_langchain_model("fake_pkg.chat.FakeChat", "m", Kwargs{{"model", "other"}});
    FAIL();
  } catch (const zintra_core::TypeError& e) {
    EXPECT_EQ(e.message(), "FakeChat() got multiple values for keyword argument 'model'");
  }
  unregister_langchain_class("fake_pkg.chat", "FakeChat");
}

TEST(LangChain, ParsesNameAndPath) {
  auto data = parse_model_data(FakeChat(Json{{"model", ""}, {"model_name", "gpt"}}));
  // The path keeps only the first segment of the module name: "fake_pkg.chat.models" and
  // "FakeChat" give "fake_pkg.FakeChat".
  EXPECT_EQ(data, (Json{{"name", "gpt"}, {"path", "fake_pkg.FakeChat"}}));
  try {
    // A null "model" is not a name, and unrelated members are not searched for one.
    parse_model_data(FakeChat(Json{{"model", nullptr}, {"other", "x"}}));
    FAIL();
  } catch (const exceptions::RidiziradValueError& e) {
    EXPECT_EQ(e.message(), "The model name is not found in the model data. Use a model name that exists and retry.");
  }
}

}  // namespace
}  // namespace zintra_ridizirad::utils
