// The skill and skill-version namespaces: refusals, the version accessor, the deprecated
// operations, wrapping of a provider's failures, and the front-matter chain through the instance.
#include "zintra_ridizirad/lm_invoker/operations/skill_operations/skill_operations.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lm_invoker_test_kit.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/lm_invoker/lm_invoker.hpp"

namespace zintra_ridizirad::lm_invoker {
namespace {

using exceptions::OperationUnsupportedError;
using exceptions::SkillOperationError;
using operations::MethodSet;
using operations::skill_operations::SkillOperations;
using operations::skill_operations::VersionOperations;
using schema::Attachment;
using schema::Skill;
using zintra_core::Json;
using zintra_core::Kwargs;
using zintra_core::Task;
using zintra_core::concurrency::syncify;
using zintra_core::logging::Level;
using zintra_core::logging::LogCapture;

// Begins with the parentheses and the backquote that close the operation's label, so the labels in
// the case table are written bare, as in "skill.list".
const std::string WRAPPED_TAIL = "()`. Retry, and if it keeps failing, report the issue with the error code.";

// The name stays unset because it is create's task to fill it in; the version is set just by the
// version namespace.
Skill skill_record(std::string id, std::optional<std::string> version = std::nullopt) {
  return Skill{.id = std::move(id), .name = std::nullopt, .provider = "acme", .skill_type = "custom",
               .version = std::move(version)};
}

// Builds the attachment in memory, with the given text as the whole file. An empty string makes a
// file without front matter, which serves where the contents are not read.
std::shared_ptr<Attachment> skill_file(std::string data) {
  auto file = std::make_shared<Attachment>();
  file->filename = "SKILL.md";
  file->data = std::move(data);
  return file;
}

// A provider version namespace implementing list and create; create fails when told to.
class AcmeVersionOperations final : public VersionOperations {
 public:
  using VersionOperations::VersionOperations;
  std::string class_name() const override { return "AcmeVersionOperations"; }
  // The set is returned by reference, so it has to outlive the call; a function static does.
  const MethodSet& supported_methods() const override {
    static const MethodSet methods{"list", "create"};
    return methods;
  }
  // Null lets create succeed. A test sets it to choose the exact exception object that create
  // throws.
  std::exception_ptr failure;

 private:
  Task<std::vector<Skill>> do_list(std::string skill_id) override {
    co_return std::vector<Skill>{skill_record(skill_id, "1"), skill_record(skill_id, "2")};
  }
  // The arguments are taken by value so that they live in the coroutine's frame, even if the body
  // runs after the caller's own objects are gone.
  Task<Skill> do_create(std::string skill_id, std::shared_ptr<Attachment>, Kwargs kwargs) override {
    if (failure) std::rethrow_exception(failure);
    // The version comes from the keywords, or is "3" when none is given. This lets a test see that
    // keywords passed to update arrive here.
    co_return skill_record(skill_id, kwargs.values().value("version", "3"));
  }
};

// A provider skill namespace: create names the skill from its SKILL.md, the deprecated update and
// list_versions forward to the version namespace, delete is left to the base.
class AcmeSkillOperations : public SkillOperations {
 public:
  using SkillOperations::SkillOperations;
  std::string class_name() const override { return "AcmeSkillOperations"; }
  const MethodSet& supported_methods() const override {
    // delete is missing on purpose: do_delete has no override here, so the base's refusal answers
    // it.
    static const MethodSet methods{"create", "list", "list_skill", "retrieve", "update", "list_versions"};
    return methods;
  }
  using SkillOperations::extract_skill_name;
  // Read by list and retrieve. create ignores it, and update and list_versions go to the version
  // namespace, which has a failure of its own.
  std::exception_ptr failure;
  // Counts how often the version namespace is built, to show that the accessor keeps the first
  // one.
  int versions_made = 0;

 private:
  Task<Skill> do_create(std::shared_ptr<Attachment> file, std::optional<std::string> name, Kwargs) override {
    Skill skill = skill_record("skill-1");
    // A given name wins and the file is then left unread. Without one the file is dereferenced, so
    // it must not be null.
    skill.name = name ? *name : extract_skill_name(file->data);
    co_return skill;
  }
  Task<std::vector<Skill>> do_list() override {
    if (failure) std::rethrow_exception(failure);
    co_return std::vector<Skill>{skill_record("skill-1")};
  }
  Task<Skill> do_retrieve(std::string skill_id) override {
    if (failure) std::rethrow_exception(failure);
    co_return skill_record(skill_id);
  }
  Task<Skill> do_update(std::string skill_id, std::shared_ptr<Attachment> file, Kwargs kwargs) override {
    // Goes through the public create, not through do_create, so a failure is wrapped there first,
    // under the label skill.version.create.
    auto creating = version().create(std::move(skill_id), std::move(file), std::move(kwargs));
    co_return co_await std::move(creating);
  }
  Task<std::vector<Skill>> do_list_versions(std::string skill_id) override {
    // Forwards to the public list in the same way as do_update.
    auto listing = version().list(std::move(skill_id));
    co_return co_await std::move(listing);
  }
  std::unique_ptr<VersionOperations> make_version_operations() override {
    // Bound to the same invoker as this namespace, so refusals from the version operations name
    // that invoker as well.
    ++versions_made;
    return std::make_unique<AcmeVersionOperations>(invoker());
  }
};

// Reads the front matter between "+++" lines instead.
class PlusSkillOperations final : public AcmeSkillOperations {
 public:
  using AcmeSkillOperations::AcmeSkillOperations;
  std::string class_name() const override { return "PlusSkillOperations"; }

 protected:
  // Replaces one step of the chain; the remaining steps are inherited. The returned view points
  // into text and is valid no longer than text is.
  std::optional<std::string_view> extract_frontmatter(std::string_view text) const override {
    if (!text.starts_with("+++\n")) return std::nullopt;
    // The search starts after the 4 opening bytes. For "+++\nname: plus-skill\n+++\n" it finds the
    // closing line at 20, and substr(4, 16) gives "name: plus-skill".
    const auto end = text.find("\n+++", 4);
    if (end == std::string_view::npos) return std::nullopt;
    return text.substr(4, end - 4);
  }
};

// A minimal invoker around the namespaces: messages format to an empty array and the model call
// returns an empty output. The flag acme picks between the base namespace and the provider's, and
// the name given at creation is the one that refusals quote.
class SkillLMInvoker final : public BaseLMInvoker {
 public:
  static std::shared_ptr<SkillLMInvoker> create(std::string name, bool acme) {
    return make<SkillLMInvoker>(std::move(name), acme);
  }
  SkillLMInvoker(Passkey key, std::string name, bool acme)
      : BaseLMInvoker(key, schema::ModelId{schema::ModelProvider::ANTHROPIC, "claude-test", std::nullopt}, {}),
        acme_(acme) {
    // info_ starts as a copy of the base class's info, and this changes the copy's name alone. Its
    // member initialiser has already run when the body is entered.
    info_.class_name = std::move(name);
  }
  const LMInvokerClassInfo& class_info() const override { return info_; }

  // A cast to a reference throws std::bad_cast on a mismatch, so this accessor is for invokers
  // created with acme set.
  AcmeSkillOperations& acme_skill() { return dynamic_cast<AcmeSkillOperations&>(skill()); }
  AcmeVersionOperations& acme_version() { return dynamic_cast<AcmeVersionOperations&>(skill().version()); }

 protected:
  Json format_messages(const std::vector<schema::Message>&) const override { return Json::array(); }
  Task<schema::LMOutput> do_invoke(Json, const Kwargs&, output_transformer::OutputTransformerChain*, bool) override {
    co_return schema::LMOutput();
  }
  std::unique_ptr<SkillOperations> make_skill_operations() override {
    // Keeps the base's own namespace for a plain invoker, so the tests of the base run the real
    // default and not a stand-alone copy of it.
    if (!acme_) return BaseLMInvoker::make_skill_operations();
    return std::make_unique<AcmeSkillOperations>(*this);
  }

 private:
  LMInvokerClassInfo info_ = base_class_info();
  bool acme_;
};

using testing::as;
using testing::failure_of;

// The invoker's name appears twice, in the bracketed prefix and in the sentence. The operation is
// passed with its parentheses for a method, as in "skill.list()", and without them for the version
// accessor.
std::string refusal(const std::string& invoker, const std::string& operation) {
  return "[" + invoker + "] '" + invoker + "' does not support `" + operation +
         "`. Use a provider that supports it and retry.";
}

// ---- The base namespaces ----------------------------------------------------------------------

TEST(SkillOperationsBase, EveryOperationRefusesWhenAwaitedNamingTheInvoker) {
  auto invoker = SkillLMInvoker::create("PlainLMInvoker", false);
  SkillOperations& skills = invoker->skill();
  // Built directly, because version() on a plain invoker refuses and would never hand one out.
  VersionOperations versions(*invoker);
  struct Case {
    std::string operation;
    // Holds the call back until the loop runs it, so that each call happens under its own trace.
    std::function<std::exception_ptr()> await;
  };
  // The arguments are never looked at; list_skill runs list and refuses as list does.
  const std::vector<Case> cases = {
      {"skill.create()", [&] { return failure_of(skills.create(nullptr, "name", Kwargs{{"x", 1}})); }},
      {"skill.list()", [&] { return failure_of(skills.list()); }},
      {"skill.list()", [&] { return failure_of(skills.list_skill()); }},
      {"skill.retrieve()", [&] { return failure_of(skills.retrieve("s")); }},
      {"skill.delete()", [&] { return failure_of(skills.delete_("s")); }},
      {"skill.update()", [&] { return failure_of(skills.update("s", skill_file(""))); }},
      {"skill.list_versions()", [&] { return failure_of(skills.list_versions("s")); }},
      {"skill.version.list()", [&] { return failure_of(versions.list("s")); }},
      {"skill.version.create()", [&] { return failure_of(versions.create("s", nullptr)); }},
      {"skill.version.retrieve()", [&] { return failure_of(versions.retrieve("s", "1")); }},
      {"skill.version.delete()", [&] { return failure_of(versions.delete_("s", "1")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation);
    const auto error = as<OperationUnsupportedError>(c.await());
    EXPECT_EQ(error.invoker_class_name(), "PlainLMInvoker");
    EXPECT_EQ(error.message(), refusal("PlainLMInvoker", c.operation));
    EXPECT_EQ(error.code(), "ZINTRA-INF-UNSUPPORTED-OPERATION");
  }
  // The refusal belongs to the task's body. These tasks are created and destroyed without being
  // awaited, so nothing may be thrown.
  EXPECT_NO_THROW({
    auto create = skills.create(nullptr);
    auto update = skills.update("s", nullptr);
    auto listing = versions.list("s");
  }) << "calling without awaiting does not refuse";
}

TEST(SkillOperationsBase, TheVersionAccessorRefusesOnEveryUse) {
  auto invoker = SkillLMInvoker::create("PlainLMInvoker", false);
  // The second round shows that the first refusal leaves nothing behind for a later call to
  // return.
  for (int use = 0; use < 2; ++use) {
    try {
      invoker->skill().version();
      ADD_FAILURE() << "version() did not refuse";
    } catch (const OperationUnsupportedError& error) {
      EXPECT_EQ(error.message(), refusal("PlainLMInvoker", "skill.version"));
    }
  }
}

TEST(SkillOperationsBase, DeclarationsAndTheInvokersAccessor) {
  auto plain = SkillLMInvoker::create("PlainLMInvoker", false);
  VersionOperations versions(*plain);
  EXPECT_EQ(plain->skill().supported_methods(), MethodSet{});
  EXPECT_EQ(versions.supported_methods(), MethodSet{});
  EXPECT_EQ(plain->skill().class_name(), "SkillOperations");
  EXPECT_EQ(versions.class_name(), "VersionOperations");
  EXPECT_EQ(&plain->skill(), &plain->skill()) << "made once, then kept";

  auto acme = SkillLMInvoker::create("AcmeLMInvoker", true);
  EXPECT_EQ(acme->skill().class_name(), "AcmeSkillOperations");
  // Two accesses must give one object, and the counter below confirms that it was built once.
  // Keeping it matters because state such as failure is set on the object that later calls use.
  EXPECT_EQ(&acme->skill().version(), &acme->skill().version());
  EXPECT_EQ(acme->acme_skill().versions_made, 1);
  EXPECT_EQ(acme->skill().version().supported_methods(), (MethodSet{"list", "create"}));
  // A copy builds its namespace again through its own factory. Sharing the original's would leave
  // the copy's operations bound to the other invoker.
  auto copied = acme->copy();
  EXPECT_NE(&copied->skill(), &acme->skill()) << "a copy has its own namespace";
  EXPECT_EQ(copied->skill().class_name(), "AcmeSkillOperations");
}

TEST(SkillOperationsBase, DeprecatedOperationsNoteTheirDeprecationWhenCalled) {
  auto invoker = SkillLMInvoker::create("PlainLMInvoker", false);
  SkillOperations& skills = invoker->skill();
  struct Case {
    // The operations return tasks of different types, so each is wrapped in a coroutine lambda to
    // give them one signature. Such a coroutine reads its captures from the lambda object, which
    // cases keeps alive until syncify returns.
    std::function<Task<void>()> call;
    std::string notice;
  };
  const std::vector<Case> cases = {
      {[&]() -> Task<void> {
         auto task = skills.list_skill();
         co_await std::move(task);
       },
       "skill.list_skill is deprecated as of 0.6.0 and will be removed in 0.7.0. Use `skill.list()` instead."},
      {[&]() -> Task<void> {
         auto task = skills.update("s", nullptr);
         co_await std::move(task);
       },
       "skill.update is deprecated as of 0.6.0 and will be removed in 0.7.0. Use `skill.version.create(skill_id, "
       "file, **kwargs)` instead."},
      {[&]() -> Task<void> {
         auto task = skills.list_versions("s");
         co_await std::move(task);
       },
       "skill.list_versions is deprecated as of 0.6.0 and will be removed in 0.7.0. Use `skill.version.list("
       "skill_id)` instead."},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case, so that it holds the notices of this call alone.
    LogCapture capture;
    EXPECT_THROW(syncify(c.call()), OperationUnsupportedError);
    // Comparing the whole list demands exactly one warning: running list beneath list_skill must
    // not add another.
    EXPECT_EQ(capture.texts(Level::warning), std::vector<std::string>{c.notice});
  }
  LogCapture capture;
  auto unawaited = skills.list_skill();
  EXPECT_TRUE(capture.contains("skill.list_skill is deprecated")) << "the notice comes with the call";
  // The operation that list_skill points to must not be reported as deprecated itself. The text
  // searched for is not part of the list_skill notice, so the two checks do not overlap.
  EXPECT_FALSE(capture.contains("skill.list is deprecated"));
}

// ---- A provider's namespaces ------------------------------------------------------------------

TEST(SkillOperationsProvider, OverridesRunAndTheDeprecatedOnesGiveWhatTheyForwardTo) {
  auto invoker = SkillLMInvoker::create("AcmeLMInvoker", true);
  auto& skills = invoker->acme_skill();
  EXPECT_EQ(syncify(skills.create(skill_file("---\nname: pdf-tools\n---\nbody"))).name, "pdf-tools");
  // The file is empty and would fail the front-matter chain, so success shows that the given name
  // made reading it unnecessary.
  EXPECT_EQ(syncify(skills.create(skill_file(""), std::string("given"))).name, "given");
  EXPECT_EQ(syncify(skills.list_skill()), syncify(skills.list()));
  EXPECT_EQ(syncify(skills.retrieve("skill-9")).id, "skill-9");
  // The "7" travels from update's keywords through the version namespace's create into the
  // returned record; without forwarding it would be "3".
  EXPECT_EQ(syncify(skills.update("skill-1", skill_file(""), Kwargs{{"version", "7"}})).version, "7");
  EXPECT_EQ(syncify(skills.list_versions("skill-1")).size(), 2u);

  // What the provider leaves to the base refuses, unwrapped, naming the invoker.
  const auto refused = as<OperationUnsupportedError>(failure_of(skills.delete_("skill-1")));
  EXPECT_EQ(refused.message(), refusal("AcmeLMInvoker", "skill.delete()"));
  const auto version_refused = as<OperationUnsupportedError>(failure_of(invoker->skill().version().delete_("s", "1")));
  EXPECT_EQ(version_refused.message(), refusal("AcmeLMInvoker", "skill.version.delete()"));
}

TEST(SkillOperationsProvider, FailuresBecomeSkillOperationErrorsUnderTheirLabels) {
  auto invoker = SkillLMInvoker::create("AcmeLMInvoker", true);
  auto& skills = invoker->acme_skill();
  auto& versions = invoker->acme_version();
  const auto value_error = std::make_exception_ptr(zintra_core::ValueError("bad"));
  // The same type that the base refuses with, but raised inside an override. It is wrapped like
  // other failures, whereas the base's own refusal comes out as it is.
  const auto unsupported =
      std::make_exception_ptr(OperationUnsupportedError({.message = "no", .class_name = "AcmeLMInvoker"}));
  struct Case {
    std::string what;
    std::exception_ptr raised;
    std::function<std::exception_ptr()> await;
    std::string namespace_class;
    std::string label;
  };
  const std::vector<Case> cases = {
      {"list", value_error, [&] { return failure_of(skills.list()); }, "AcmeSkillOperations", "skill.list"},
      {"library refusal", unsupported, [&] { return failure_of(skills.retrieve("s")); }, "AcmeSkillOperations",
       "skill.retrieve"},
      // The forwarding operations keep the label of the operation that failed first.
      {"list_skill", value_error, [&] { return failure_of(skills.list_skill()); }, "AcmeSkillOperations", "skill.list"},
      {"update", value_error, [&] { return failure_of(skills.update("s", nullptr)); }, "AcmeVersionOperations",
       "skill.version.create"},
      {"version create", value_error, [&] { return failure_of(versions.create("s", nullptr)); },
       "AcmeVersionOperations", "skill.version.create"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both namespaces get the same exception, so the label and the class name in the error show
    // which one failed first. For update that is the version namespace, as do_update does not read
    // its own failure.
    skills.failure = c.raised;
    versions.failure = c.raised;
    const auto error = as<SkillOperationError>(c.await());
    EXPECT_EQ(error.invoker_class_name(), c.namespace_class);
    // The message is made of the namespace's class and the label alone; the original error is
    // reached through the cause.
    EXPECT_EQ(error.message(), "[" + c.namespace_class + "] Failed to execute `" + c.label + WRAPPED_TAIL);
    // Equal exception pointers refer to the same exception object, so this checks identity and not
    // just an equal text.
    EXPECT_EQ(error.cause(), c.raised);
  }

  // A skill error raised inside passes as the same object; a cancellation passes untouched.
  for (const auto& raised : {std::make_exception_ptr(SkillOperationError({.message = "gone", .class_name = "X"})),
                             std::make_exception_ptr(zintra_core::CancelledError())}) {
    // list is used for both because its override throws whatever is stored here.
    skills.failure = raised;
    // Compares the pointers again: wrapping or rebuilding the exception would give another object.
    // A cancellation has to stay recognisable to the code that waits for the task.
    EXPECT_EQ(failure_of(skills.list()), raised);
  }
  // A front-matter error inside create passes unchanged, naming the namespace.
  const auto invalid = as<SkillOperationError>(failure_of(skills.create(skill_file("no front matter"))));
  EXPECT_EQ(invalid.message(),
            "[AcmeSkillOperations] " + std::string(operations::skill_operations::INVALID_SKILL_FORMAT_MSG));
}

TEST(SkillOperationsProvider, TheFrontMatterStepsRunThroughTheInstance) {
  auto invoker = SkillLMInvoker::create("AcmeLMInvoker", true);
  // Constructed directly, since the invoker's factory makes the Acme namespace and not this one.
  PlusSkillOperations plus(*invoker);
  EXPECT_EQ(plus.extract_skill_name("+++\nname: plus-skill\n+++\n"), "plus-skill");
  try {
    // The default step would accept this file and return dash-skill, so a refusal proves that the
    // chain calls the override.
    plus.extract_skill_name("---\nname: dash-skill\n---\n");
    ADD_FAILURE() << "the overridden step did not run";
  } catch (const SkillOperationError& error) {
    EXPECT_EQ(error.invoker_class_name(), "PlusSkillOperations");
  }
  try {
    // The block is found by the overridden step, but the name has capitals and an underscore. Its
    // refusal shows that replacing one step leaves the later ones in force, reporting the derived
    // class's name.
    plus.extract_skill_name("+++\nname: Not_Valid\n+++\n");
    ADD_FAILURE() << "the name rule did not run";
  } catch (const SkillOperationError& error) {
    EXPECT_EQ(error.message(),
              "[PlusSkillOperations] Invalid skill name 'Not_Valid'. Use 1 to 64 lowercase letters, digits, and "
              "single hyphens, without a leading or trailing hyphen, and retry.");
  }
}

}  // namespace
}  // namespace zintra_ridizirad::lm_invoker
