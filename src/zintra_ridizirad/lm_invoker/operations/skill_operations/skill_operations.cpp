/*
 * Puts an invoker's skill operations behind one pattern: a public call passes a lambda over its
 * do_ counterpart to run_wrapped_operation, with the invoker's class name, this class's name and a
 * label such as "skill.create". The do_ bodies defined here throw DefaultOperation, so a provider
 * has to bring its own. Three older calls report a deprecation first and then go the same way,
 * list_skill by way of list(). Work on versions is reached through version(), whose object comes
 * from make_version_operations. Apart from these, a chain of helpers turns the bytes of a skill
 * file into its front matter and then its name.
 */
#include "zintra_ridizirad/lm_invoker/operations/skill_operations/skill_operations.hpp"

#include "zintra_core/utils/imports.hpp"
#include "zintra_ridizirad/lm_invoker/lm_invoker.hpp"

namespace zintra_ridizirad::lm_invoker::operations::skill_operations {

using exceptions::SkillOperationError;
using schema::Attachment;
using schema::Skill;
using zintra_core::Kwargs;
using zintra_core::Task;

namespace {

// Logs the deprecation of one use of `name`.
void report_deprecated(std::string_view name, std::string details) {
  // Shared by list_skill, update and list_versions, so the two version strings of their notices
  // are changed here, in one place.
  zintra_core::utils::deprecated("0.6.0", "0.7.0", std::move(details)).report(name);
}

}  // namespace

SkillOperations::SkillOperations(BaseLMInvoker& invoker) : invoker_(invoker) {}
SkillOperations::~SkillOperations() = default;

Task<Skill> SkillOperations::create(std::shared_ptr<Attachment> file, std::optional<std::string> name, Kwargs kwargs) {
  // The lambda refers to the parameters in this coroutine's frame. Awaiting the task here, rather
  // than returning it, keeps that frame alive until the work is done. The arguments are moved out,
  // so a second run of the lambda would find them emptied.
  auto run = run_wrapped_operation<SkillOperationError, Skill>(
      invoker_.class_name(), class_name(), "skill.create",
      [&] { return do_create(std::move(file), std::move(name), std::move(kwargs)); });
  co_return co_await std::move(run);
}

Task<std::vector<Skill>> SkillOperations::list() {
  auto run = run_wrapped_operation<SkillOperationError, std::vector<Skill>>(invoker_.class_name(), class_name(),
                                                                            "skill.list", [&] { return do_list(); });
  co_return co_await std::move(run);
}

// Not a coroutine: the notice comes with the call, and the result is list()'s own.
Task<std::vector<Skill>> SkillOperations::list_skill() {
  report_deprecated("skill.list_skill", "Use `skill.list()` instead.");
  // The wrapped call is therefore labelled "skill.list"; "skill.list_skill" appears in the notice
  // alone.
  return list();
}

Task<Skill> SkillOperations::retrieve(std::string skill_id) {
  auto run = run_wrapped_operation<SkillOperationError, Skill>(
      invoker_.class_name(), class_name(), "skill.retrieve", [&] { return do_retrieve(std::move(skill_id)); });
  co_return co_await std::move(run);
}

Task<void> SkillOperations::delete_(std::string skill_id) {
  // `delete` is a C++ keyword, hence the underscore in the method's name; the label keeps the
  // plain "skill.delete".
  auto run = run_wrapped_operation<SkillOperationError, void>(invoker_.class_name(), class_name(), "skill.delete",
                                                              [&] { return do_delete(std::move(skill_id)); });
  co_await std::move(run);
}

// The deprecated operations are not coroutines, so that the notice comes with the call; their
// arguments travel in the wrapped call.
Task<Skill> SkillOperations::update(std::string skill_id, std::shared_ptr<Attachment> file, Kwargs kwargs) {
  report_deprecated("skill.update", "Use `skill.version.create(skill_id, file, **kwargs)` instead.");
  // The task outlives this plain function, so the lambda owns the arguments: references to the
  // parameters would dangle once update returns. It is `mutable` because it moves its captures on
  // into do_update.
  return run_wrapped_operation<SkillOperationError, Skill>(
      invoker_.class_name(), class_name(), "skill.update",
      [this, skill_id = std::move(skill_id), file = std::move(file), kwargs = std::move(kwargs)]() mutable {
        return do_update(std::move(skill_id), std::move(file), std::move(kwargs));
      });
}

Task<std::vector<Skill>> SkillOperations::list_versions(std::string skill_id) {
  report_deprecated("skill.list_versions", "Use `skill.version.list(skill_id)` instead.");
  return run_wrapped_operation<SkillOperationError, std::vector<Skill>>(
      invoker_.class_name(), class_name(), "skill.list_versions",
      [this, skill_id = std::move(skill_id)]() mutable { return do_list_versions(std::move(skill_id)); });
}

VersionOperations& SkillOperations::version() {
  // The factory is handed over as a callable, so make_version_operations runs from inside get()
  // and not as an argument evaluated beforehand.
  return version_.get([this] { return make_version_operations(); });
}

std::unique_ptr<VersionOperations> SkillOperations::make_version_operations() {
  // For an invoker whose class name is Foo the message starts "'Foo' does not support
  // `skill.version`". It is thrown by a plain function, so version() fails at the call, unlike the
  // do_ defaults below, which fail when awaited.
  throw operation_unsupported_error(invoker_.class_name(), "skill.version");
}

// ---- SKILL.md front matter -------------------------------------------------------------------

std::string SkillOperations::extract_skill_name(std::string_view data) const {
  return skill_name_from_frontmatter(parse_frontmatter(data), class_name());
}

yaml::Value SkillOperations::parse_frontmatter(std::string_view data) const {
  const std::string name = class_name();
  // Keep this as one expression. extract_frontmatter yields a view that owns no text, and a
  // temporary returned by decode_skill_file lives only until the whole statement ends, after
  // load_frontmatter has used it.
  return load_frontmatter(extract_frontmatter(decode_skill_file(data, name)), name);
}

std::optional<std::string_view> SkillOperations::extract_frontmatter(std::string_view text) const {
  // The namespace qualifier is needed: the bare name would find this member function and recurse
  // without end.
  return skill_operations::extract_frontmatter(text);
}

// ---- Default operations ------------------------------------------------------------------------
// Coroutines, so they refuse when awaited, not when called.

Task<Skill> SkillOperations::do_create(std::shared_ptr<Attachment>, std::optional<std::string>, Kwargs) {
  throw detail::DefaultOperation{};
  // Not reached, but the `co_return` is what makes the function a coroutine. Without it the throw
  // would leave at the call, before a task existed to await. The other defaults end in one for the
  // same reason.
  co_return Skill{};
}

Task<std::vector<Skill>> SkillOperations::do_list() {
  throw detail::DefaultOperation{};
  co_return std::vector<Skill>{};
}

Task<Skill> SkillOperations::do_retrieve(std::string) {
  throw detail::DefaultOperation{};
  co_return Skill{};
}

Task<void> SkillOperations::do_delete(std::string) {
  throw detail::DefaultOperation{};
  co_return;
}

Task<Skill> SkillOperations::do_update(std::string, std::shared_ptr<Attachment>, Kwargs) {
  throw detail::DefaultOperation{};
  co_return Skill{};
}

Task<std::vector<Skill>> SkillOperations::do_list_versions(std::string) {
  throw detail::DefaultOperation{};
  co_return std::vector<Skill>{};
}

}  // namespace zintra_ridizirad::lm_invoker::operations::skill_operations
