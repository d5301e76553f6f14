/*
 * Lists, creates, retrieves and deletes the versions of a skill, following the pattern of
 * SkillOperations. A public coroutine wraps its do_ counterpart in run_wrapped_operation under a
 * "skill.version." label and awaits the result in its own frame. The do_ bodies here throw
 * DefaultOperation, so a provider that supports versions supplies its own.
 */
#include "zintra_ridizirad/lm_invoker/operations/skill_operations/version_operations/version_operations.hpp"

#include "zintra_ridizirad/lm_invoker/lm_invoker.hpp"

namespace zintra_ridizirad::lm_invoker::operations::skill_operations::version_operations {

using exceptions::SkillOperationError;
using schema::Attachment;
using schema::Skill;
using zintra_core::Kwargs;
using zintra_core::Task;

Task<std::vector<Skill>> VersionOperations::list(std::string skill_id) {
  auto run = run_wrapped_operation<SkillOperationError, std::vector<Skill>>(
      invoker_.class_name(), class_name(), "skill.version.list", [&] { return do_list(std::move(skill_id)); });
  co_return co_await std::move(run);
}

Task<Skill> VersionOperations::create(std::string skill_id, std::shared_ptr<Attachment> file, Kwargs kwargs) {
  // The lambda borrows skill_id, file and kwargs from this frame, so the task must be awaited here
  // and not returned to the caller.
  auto run = run_wrapped_operation<SkillOperationError, Skill>(
      invoker_.class_name(), class_name(), "skill.version.create",
      [&] { return do_create(std::move(skill_id), std::move(file), std::move(kwargs)); });
  co_return co_await std::move(run);
}

Task<Skill> VersionOperations::retrieve(std::string skill_id, std::string version) {
  // Both arguments are strings, so the compiler would not notice a swap: the skill's id goes
  // first, the version second, here and in do_delete.
  auto run = run_wrapped_operation<SkillOperationError, Skill>(
      invoker_.class_name(), class_name(), "skill.version.retrieve",
      [&] { return do_retrieve(std::move(skill_id), std::move(version)); });
  co_return co_await std::move(run);
}

Task<void> VersionOperations::delete_(std::string skill_id, std::string version) {
  auto run = run_wrapped_operation<SkillOperationError, void>(
      invoker_.class_name(), class_name(), "skill.version.delete",
      [&] { return do_delete(std::move(skill_id), std::move(version)); });
  co_await std::move(run);
}

// The defaults are coroutines, so they refuse when awaited, not when called.
Task<std::vector<Skill>> VersionOperations::do_list(std::string) {
  throw detail::DefaultOperation{};
  // Never reached; it keeps the function a coroutine, which holds the throw back until the await.
  co_return std::vector<Skill>{};
}

Task<Skill> VersionOperations::do_create(std::string, std::shared_ptr<Attachment>, Kwargs) {
  throw detail::DefaultOperation{};
  co_return Skill{};
}

Task<Skill> VersionOperations::do_retrieve(std::string, std::string) {
  throw detail::DefaultOperation{};
  co_return Skill{};
}

Task<void> VersionOperations::do_delete(std::string, std::string) {
  throw detail::DefaultOperation{};
  co_return;
}

}  // namespace zintra_ridizirad::lm_invoker::operations::skill_operations::version_operations
