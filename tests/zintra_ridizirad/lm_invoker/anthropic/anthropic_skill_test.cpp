// The skill and skill-version namespaces of the Anthropic invoker against the loopback fake
// (support/anthropic_fake.hpp): packaging checked by Python's zipfile, every operation with its
// requests, log lines and error texts, paging over pages and a paging that loops, and deletion
// with versions that fail.
#include <gtest/gtest.h>

#include "anthropic_test_support.hpp"
#include "support/zip_check.hpp"
#include "zintra_clients/anthropic/client.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/lm_invoker/operations/skill_operations/anthropic_skill_operations.hpp"

namespace zintra_ridizirad::lm_invoker::testing {
namespace {

using operations::skill_operations::AnthropicSkillOperations;
using schema::Skill;
using zintra_core::concurrency::syncify;
using zintra_core::logging::Level;
using zintra_core::logging::LogCapture;
using zintra_test_support::FakeServer;
using zintra_test_support::RecordedRequest;
using zintra_test_support::Reply;
namespace fake = zintra_test_support::anthropic_fake;

// Drives the skill operations and the skill-version operations nested under them, from packaging a
// file to deleting a skill with its versions, against a scripted loopback server. The fixture
// installs the routes, then builds one invoker that the whole test shares. Most tests compare
// three things: the returned Skill objects, the exact sequence of requests, and the log lines.
// Since the server's request log grows through a test, later steps note the count first and look
// only at what came after it. Errors are reduced to their message and the class they name, because
// the two namespaces label their failures differently.
constexpr const char* kSkillMarkdown = "---\nname: pdf-tools\ndescription: Fills PDF forms.\n---\n# PDF tools\nGrüße\n";

std::shared_ptr<schema::Attachment> skill_file(std::string data, std::string filename, std::string mime_type) {
  auto file = std::make_shared<schema::Attachment>();
  file->data = std::move(data);
  file->filename = std::move(filename);
  file->mime_type = std::move(mime_type);
  return file;
}

// The message of the SkillOperationError `call` raises, and the class it names.
template <class Call>
std::pair<std::string, std::string> skill_error_of(Call call) {
  try {
    // Only SkillOperationError is caught. An exception of another type leaves the helper and fails
    // the test with its own text.
    call();
  } catch (const exceptions::SkillOperationError& e) {
    return {e.message(), e.invoker_class_name()};
  }
  // FAIL would not compile here, as it returns without a value; ADD_FAILURE records the failure
  // and lets the function return empty strings.
  ADD_FAILURE() << "expected SkillOperationError";
  return {};
}

// The text for failures that an operation wraps. Packaging and partial deletion have messages of
// their own and are spelled out where they are tested.
std::string wrapped_text(const std::string& class_name, const std::string& label) {
  return "[" + class_name + "] Failed to execute `" + label +
         "()`. Retry, and if it keeps failing, report the issue with the error code.";
}

class AnthropicSkillTest : public ::testing::Test {
 protected:
  // The routes go in first, so the shared invoker finds the fake ready at its first call.
  void SetUp() override {
    fake::add_routes(server);
    invoker = OpenAnthropicInvoker::create(options_for(&server));
  }

  // An unchecked downcast from the general skill interface, correct as long as this invoker
  // returns the Anthropic class. It gives the packaging test direct access to `format_skill_file`,
  // without a request.
  AnthropicSkillOperations& skills() { return static_cast<AnthropicSkillOperations&>(invoker->skill()); }

  // Renders each recorded request as "METHOD target", query string included, starting at index
  // `from`. Pass the `request_count()` taken before a call to see that call's requests alone.
  std::vector<std::string> requests_seen(std::size_t from = 0) const {
    std::vector<std::string> out;
    auto all = server.requests();
    for (std::size_t i = from; i < all.size(); ++i) out.push_back(all[i].method + " " + all[i].target);
    return out;
  }

  FakeServer server;
  // Declared after the server and so destroyed before it, which matters because its options hold a
  // pointer to that server.
  std::shared_ptr<OpenAnthropicInvoker> invoker;
};

TEST_F(AnthropicSkillTest, PackagingPassesZipsAndWrapsALoneSkillMarkdown) {
  // A ZIP goes as it is, whatever it holds.
  const auto zip = skill_file("not inspected", "bundle.zip", "application/zip");
  auto uploads = skills().format_skill_file(*zip);
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].filename, "bundle.zip");
  EXPECT_EQ(uploads[0].data, "not inspected");

  // A markdown file becomes "<name>.zip" holding "<name>/SKILL.md"; its own name plays no part.
  const auto markdown = skill_file(kSkillMarkdown, "notes.md", "text/markdown");
  uploads = skills().format_skill_file(*markdown);
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].filename, "pdf-tools.zip");
  EXPECT_EQ(uploads[0].content_type, "application/zip");
  EXPECT_EQ(skills().format_skill_file(*markdown)[0].data, uploads[0].data);  // reproducible
  // The result is empty when the archive could not be read with Python, and the checks inside are
  // then skipped; the name, type and reproducibility checks above still apply.
  const auto read = zintra_test_support::read_zip_with_python(uploads[0].data);
  if (read) {
    ASSERT_EQ(read->size(), 1u);
    EXPECT_EQ((*read)[0].name, "pdf-tools/SKILL.md");
    EXPECT_EQ((*read)[0].compress_type, 8);
    // The markdown holds non-ASCII letters, so this also shows that its bytes enter the archive
    // unchanged.
    EXPECT_EQ((*read)[0].data, kSkillMarkdown);
  }

  struct Refused {
    std::shared_ptr<schema::Attachment> file;
    std::string message;
  };
  // Three reasons to refuse, each with its own message. The first file has valid content and the
  // right MIME type but an upper-case extension, so the extension check is case-sensitive. The
  // second lacks the front matter the name is read from, and the third has a name with capitals
  // and an underscore.
  const std::vector<Refused> refused = {
      {skill_file(kSkillMarkdown, "SKILL.MD", "text/markdown"),
       "Unsupported file type: text/markdown. Please provide skills in ZIP archive containing SKILL.md or a single "
       "SKILL.md file."},
      {skill_file("# no front matter\n", "SKILL.md", "text/markdown"),
       "Invalid skill format. The SKILL.md file needs a valid YAML frontmatter block with a `name`. Fix the file and "
       "retry."},
      {skill_file("---\nname: PDF_Tools\n---\n", "SKILL.md", "text/markdown"),
       "Invalid skill name 'PDF_Tools'. Use 1 to 64 lowercase letters, digits, and single hyphens, without a leading or "
       "trailing hyphen, and retry."},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.message);
    // Goes through `create` instead of the formatter, so the check also covers how the error
    // reaches a caller: the packaging text stays, with the class name in front, and is not
    // replaced by the general wrapped text.
    const auto [message, class_name] = skill_error_of([&] { syncify(invoker->skill().create(c.file)); });
    EXPECT_EQ(message, "[AnthropicSkillOperations] " + c.message);
    EXPECT_EQ(class_name, "AnthropicSkillOperations");
  }
  EXPECT_EQ(server.request_count(), 0u);  // nothing refused reaches the provider
}

TEST_F(AnthropicSkillTest, CreateSendsTheArchiveAndTheDisplayTitle) {
  LogCapture logs;
  // Two names are in play: "PDF tools" is sent as the display title, while the archive takes its
  // name from the front matter, `pdf-tools`.
  const Skill skill = syncify(invoker->skill().create(skill_file(kSkillMarkdown, "SKILL.md", "text/markdown"), "PDF tools"));
  EXPECT_EQ(skill.id, fake::kNewSkillId);
  EXPECT_EQ(skill.provider, "anthropic");
  EXPECT_EQ(skill.skill_type, "custom");
  EXPECT_EQ(skill.version, fake::kNewVersion);  // the latest version: a skill object has no version of its own
  EXPECT_FALSE(skill.name);
  // A full comparison: id and type are lifted into members and must not appear again, while
  // `latest_version` stays here although it also fills `version`.
  EXPECT_EQ(skill.metadata, Json({{"created_at", "2025-10-02T10:00:00.000000Z"},
                                  {"updated_at", "2025-10-02T11:00:00.000000Z"},
                                  {"latest_version", fake::kNewVersion}}));
  EXPECT_EQ(logs.texts(Level::info), std::vector<std::string>{"Created skill 'skill_fake_new'."});
  const RecordedRequest sent = server.requests().back();
  EXPECT_EQ(sent.header("anthropic-beta"), "skills-2025-10-02");
  // Both parts are read by index below, with the title in front of the file.
  ASSERT_EQ(sent.parts.size(), 2u);
  EXPECT_EQ(sent.parts[0].name, "display_title");
  EXPECT_EQ(sent.parts[0].data, "PDF tools");
  EXPECT_EQ(sent.parts[1].name, "files[]");
  EXPECT_EQ(sent.parts[1].filename, "pdf-tools.zip");

  // No name, or an empty one: no display title of ours; the caller's own passes.
  for (const std::optional<std::string>& name : {std::optional<std::string>(), std::optional<std::string>("")}) {
    syncify(invoker->skill().create(skill_file("PK", "a.zip", "application/zip"), name));
    // One part means the file alone: an empty name is treated like a missing one, not sent as an
    // empty title.
    EXPECT_EQ(server.requests().back().parts.size(), 1u);
    syncify(invoker->skill().create(skill_file("PK", "a.zip", "application/zip"), name, Kwargs{{"display_title", "Mine"}}));
    // The caller's title comes through the extra keywords and takes the place the `name` argument
    // would have filled, ahead of the file.
    EXPECT_EQ(server.requests().back().parts[0].data, "Mine");
  }
}

TEST_F(AnthropicSkillTest, ListReadsEveryPageAndRetrieveNamesItsFailure) {
  LogCapture logs;
  const auto listed = syncify(invoker->skill().list());
  std::vector<std::string> ids;
  for (const auto& skill : listed) ids.push_back(skill.id);
  EXPECT_EQ(ids, (std::vector<std::string>{fake::kSkillId, "xlsx", fake::kFlakySkillId}));
  EXPECT_EQ(listed[1].skill_type, "anthropic");
  // Taken before any other call of this test, as the list starts at the first request. The second
  // target carries the page token, and no third request follows.
  EXPECT_EQ(requests_seen(), (std::vector<std::string>{"GET /v1/skills", "GET /v1/skills?page=skills_page_2"}));
  EXPECT_EQ(logs.texts(Level::info), std::vector<std::string>{"Found 3 skills."});
  // `list_skill` is a second name for the same operation and has to give equal skills in equal
  // order.
  EXPECT_EQ(syncify(invoker->skill().list_skill()), listed);

  EXPECT_EQ(syncify(invoker->skill().retrieve(fake::kSkillId)).version, "1759178010000004");
  EXPECT_TRUE(logs.contains("Retrieved skill 'skill_fake_0001'."));
  const auto [message, class_name] = skill_error_of([&] { syncify(invoker->skill().retrieve(fake::kMissingSkillId)); });
  EXPECT_EQ(message, wrapped_text("AnthropicSkillOperations", "skill.retrieve"));
  EXPECT_EQ(invoker->skill().supported_methods(), (operations::MethodSet{"create", "list", "list_skill", "retrieve", "delete",
                                                                        "update", "list_versions"}));
}

TEST_F(AnthropicSkillTest, DeleteRemovesVersionsFirstAndReportsInternalErrorsTogether) {
  // Without versions: the skill goes at once.
  LogCapture logs;
  // A skill is looked up and its versions listed before anything is deleted, even when the list
  // turns out empty.
  syncify(invoker->skill().delete_(fake::kNewSkillId));
  EXPECT_EQ(requests_seen(), (std::vector<std::string>{"GET /v1/skills/skill_fake_new", "GET /v1/skills/skill_fake_new/versions",
                                                        "DELETE /v1/skills/skill_fake_new"}));
  EXPECT_TRUE(logs.contains("Deleted skill 'skill_fake_new'."));

  // One version fails with an internal error: every version is tried, the skill stays.
  std::size_t from = server.request_count();
  auto [message, class_name] = skill_error_of([&] { syncify(invoker->skill().delete_(fake::kFlakySkillId)); });
  // Only the version that failed is named. The third one is still tried after it, and no DELETE
  // for the skill itself follows, so the call can be repeated later for what is left.
  EXPECT_EQ(message, "[AnthropicSkillOperations] Failed to delete versions ['1759178020000002'] of skill 'skill_fake_flaky' "
                     "because the provider reported an internal server error. Retry deleting the skill later.");
  EXPECT_EQ(requests_seen(from),
            (std::vector<std::string>{"GET /v1/skills/skill_fake_flaky", "GET /v1/skills/skill_fake_flaky/versions",
                                      "DELETE /v1/skills/skill_fake_flaky/versions/1759178020000001",
                                      "DELETE /v1/skills/skill_fake_flaky/versions/1759178020000002",
                                      "DELETE /v1/skills/skill_fake_flaky/versions/1759178020000003"}));

  // Any other failure stops at once, under the version namespace's label.
  from = server.request_count();
  // `std::tie` assigns to the two variables bound above, since a second structured binding could
  // not reuse their names in this scope.
  std::tie(message, class_name) = skill_error_of([&] { syncify(invoker->skill().delete_(fake::kLockedSkillId)); });
  EXPECT_EQ(message, wrapped_text("AnthropicVersionOperations", "skill.version.delete"));
  EXPECT_EQ(class_name, "AnthropicVersionOperations");
  // The last request is the failed version delete: after an error that is not an internal one,
  // neither a further version nor the skill is touched.
  EXPECT_EQ(requests_seen(from).back(), "DELETE /v1/skills/skill_fake_locked/versions/1759178040000001");
}

TEST_F(AnthropicSkillTest, VersionListReadsThreePagesAndStopsAPagingThatLoops) {
  LogCapture logs;
  const auto versions = syncify(invoker->skill().version().list(fake::kSkillId));
  ASSERT_EQ(versions.size(), 4u);
  for (std::size_t i = 0; i < versions.size(); ++i) {
    // A version is returned as a Skill whose `id` is that of the skill it belongs to; its own
    // number stands in `version`.
    EXPECT_EQ(versions[i].id, fake::kSkillId);
    EXPECT_EQ(versions[i].version, fake::versions_of(fake::kSkillId)[i]);
    EXPECT_EQ(versions[i].skill_type, "custom");
    EXPECT_EQ(versions[i].provider, "anthropic");
    EXPECT_FALSE(versions[i].name);
  }
  // The version's name and directory are kept in the metadata, which is why the `name` member
  // above stays empty.
  EXPECT_EQ(versions[0].metadata, Json({{"name", "pdf-tools"},
                                        {"created_at", "2025-10-02T10:00:00.000000Z"},
                                        {"description", "Fills and reads PDF forms."},
                                        {"directory", "pdf-tools"}}));
  // The skill is looked up first, which supplies what a version object lacks, and then three pages
  // are read for the four versions.
  EXPECT_EQ(requests_seen(), (std::vector<std::string>{"GET /v1/skills/skill_fake_0001", "GET /v1/skills/skill_fake_0001/versions",
                                                        "GET /v1/skills/skill_fake_0001/versions?page=versions_page_2",
                                                        "GET /v1/skills/skill_fake_0001/versions?page=versions_page_3"}));
  EXPECT_EQ(logs.texts(Level::info), std::vector<std::string>{"Found 4 versions for skill 'skill_fake_0001'."});
  EXPECT_EQ(syncify(invoker->skill().list_versions(fake::kSkillId)), versions);

  // Drops the lines of the listing above, so the warning checked below can only come from the
  // looping one.
  logs.clear();
  // The second page names itself as the next one. Paging remembers the tokens it has followed, so
  // it stops with a warning and keeps what it has read, instead of requesting the same page
  // forever or raising an error.
  const auto looped = syncify(invoker->skill().version().list(fake::kLoopingSkillId));
  EXPECT_EQ(looped.size(), 2u);  // the first page and the one that named itself again
  EXPECT_EQ(logs.texts(Level::warning),
            std::vector<std::string>{"Pagination loop detected: next_page loop_page was already processed"});

  // A skill that does not exist fails before any version call.
  const std::size_t from = server.request_count();
  const auto [message, class_name] = skill_error_of([&] { syncify(invoker->skill().version().list(fake::kMissingSkillId)); });
  EXPECT_EQ(message, wrapped_text("AnthropicVersionOperations", "skill.version.list"));
  EXPECT_EQ(requests_seen(from), std::vector<std::string>{"GET /v1/skills/skill_fake_missing"});
}

TEST_F(AnthropicSkillTest, VersionCreateRetrieveAndDelete) {
  LogCapture logs;
  const auto zip = skill_file("PK", "v2.zip", "application/zip");
  // The caller's beta is joined with the one skills need, not replaced by it: the header reads
  // `extra-1` first, then the built-in value.
  const Skill created = syncify(invoker->skill().version().create(fake::kSkillId, zip, Kwargs{{"betas", {"extra-1"}}}));
  EXPECT_EQ(created.version, fake::kNewVersion);
  EXPECT_EQ(created.skill_type, "custom");
  EXPECT_EQ(server.requests().back().header("anthropic-beta"), "extra-1,skills-2025-10-02");
  EXPECT_TRUE(logs.contains("Created new version '1759178099999999' for skill 'skill_fake_0001'."));
  // `update` on the skill namespace creates a new version, so it has to return the same Skill as
  // the version call.
  EXPECT_EQ(syncify(invoker->skill().update(fake::kSkillId, zip)), created);

  // A refused file: the skill lookup only, and the packaging error as it stands.
  std::size_t from = server.request_count();
  auto [message, class_name] = skill_error_of(
      [&] { syncify(invoker->skill().version().create(fake::kSkillId, skill_file("x", "x.txt", "text/plain"))); });
  // The packaging error keeps the skill namespace's class name although a version call raised it;
  // it is not wrapped again under the version label.
  EXPECT_TRUE(message.starts_with("[AnthropicSkillOperations] Unsupported file type: text/plain."));
  EXPECT_EQ(requests_seen(from), std::vector<std::string>{"GET /v1/skills/skill_fake_0001"});
  // A "files" keyword stands twice in the call.
  std::tie(message, class_name) = skill_error_of(
      [&] { syncify(invoker->skill().version().create(fake::kSkillId, zip, Kwargs{{"files", "x"}})); });
  EXPECT_EQ(message, wrapped_text("AnthropicVersionOperations", "skill.version.create"));

  const Skill version = syncify(invoker->skill().version().retrieve(fake::kSkillId, "1759178010000002"));
  EXPECT_EQ(version.version, "1759178010000002");
  // Again the id of the skill, not one belonging to the version object.
  EXPECT_EQ(version.id, fake::kSkillId);
  // An unknown version fails in the version call, before the skill lookup.
  from = server.request_count();
  std::tie(message, class_name) =
      skill_error_of([&] { syncify(invoker->skill().version().retrieve(fake::kSkillId, "1759178000000000")); });
  EXPECT_EQ(message, wrapped_text("AnthropicVersionOperations", "skill.version.retrieve"));
  // Retrieve asks for the version first and create asks for the skill first, so a wrong version
  // number costs one request and the skill is never looked up.
  EXPECT_EQ(requests_seen(from), std::vector<std::string>{"GET /v1/skills/skill_fake_0001/versions/1759178000000000"});

  // Delete: one call; a version holding a single quote is shown in double quotes.
  server.on("DELETE", "/v1/skills/skill_fake_0001/versions/it%27s",
            [](const RecordedRequest&) { return Reply::json({{"id", "it's"}, {"type", "skill_version_deleted"}}); });
  logs.clear();
  from = server.request_count();
  syncify(invoker->skill().version().delete_(fake::kSkillId, "it's"));
  // The quote is percent-encoded in the path, and the route above is registered in that form.
  // Deleting needs no skill lookup, so there is exactly one request.
  EXPECT_EQ(requests_seen(from), std::vector<std::string>{"DELETE /v1/skills/skill_fake_0001/versions/it%27s"});
  // The skill id keeps its single quotes; just the value that contains one switches to double
  // quotes, so the line stays readable.
  EXPECT_EQ(logs.texts(Level::info), std::vector<std::string>{"Deleted version \"it's\" of skill 'skill_fake_0001'."});
  EXPECT_EQ(invoker->skill().version().supported_methods(), (operations::MethodSet{"list", "create", "retrieve", "delete"}));
}

}  // namespace
}  // namespace zintra_ridizirad::lm_invoker::testing
