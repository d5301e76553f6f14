#pragma once
// The skill namespace of an LM invoker (`invoker.skill()`): skills stored at the provider, each a
// bundle of files (typically a ZIP archive) whose SKILL.md opens with a YAML front matter naming
// the skill.
//
//   schema::Skill skill = co_await invoker->skill().create(archive);
//   std::vector<schema::Skill> versions = co_await invoker->skill().version().list(skill.id);
//
// The base refuses every operation with OperationUnsupportedError naming the invoker's class, and
// refuses `version()` on every use. A provider subclass overrides the private `do_<operation>`
// hooks it implements (and make_version_operations() when it has a version namespace), declares
// them in supported_methods() and its own class_name(), and is made by its invoker's
// make_skill_operations(). Every override runs wrapped: an unexpected failure reaches the caller
// as SkillOperationError naming the provider namespace class, under the label "skill.<operation>"
// (a SkillOperationError passes unchanged; a cancellation passes untouched). `version()` is an
// accessor and never wrapped.
//
// The deprecated list_skill(), update() and list_versions() log their deprecation when called.
// list_skill() runs list(); update() and list_versions() refuse on their own labels unless a
// provider overrides them (typically to forward to the version namespace).
//
// A subclass that takes a skill's name from the raw bytes of a SKILL.md uses
// extract_skill_name(), which runs parse_frontmatter() and that extract_frontmatter(), each
// through the instance, so an override changes only its step (frontmatter.hpp has the rules).
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zintra_core/concurrency/async.hpp"
#include "zintra_core/types/kwargs.hpp"
#include "zintra_ridizirad/lm_invoker/operations/skill_operations/frontmatter.hpp"
#include "zintra_ridizirad/lm_invoker/operations/skill_operations/version_operations/version_operations.hpp"
#include "zintra_ridizirad/lm_invoker/operations/utils.hpp"
#include "zintra_ridizirad/lm_invoker/owned_once.hpp"
#include "zintra_ridizirad/schema/attachment.hpp"
#include "zintra_ridizirad/schema/skill.hpp"

namespace zintra_ridizirad::lm_invoker {
class BaseLMInvoker;
}

namespace zintra_ridizirad::lm_invoker::operations::skill_operations {

using version_operations::VersionOperations;

class SkillOperations : public SupportedMethodsMixin {
 public:
  // Keeps `invoker`, which owns the namespace and outlives it.
  explicit SkillOperations(BaseLMInvoker& invoker);
  ~SkillOperations() override;

  std::string class_name() const override { return "SkillOperations"; }

  // A new skill from `file` (the skill's files), under the display name `name` when given;
  // `kwargs` are the provider's options for it.
  zintra_core::Task<schema::Skill> create(std::shared_ptr<schema::Attachment> file,
                                          std::optional<std::string> name = std::nullopt,
                                          zintra_core::Kwargs kwargs = {});
  // The provider's skills.
  zintra_core::Task<std::vector<schema::Skill>> list();
  // Deprecated: list().
  zintra_core::Task<std::vector<schema::Skill>> list_skill();
  // One skill.
  zintra_core::Task<schema::Skill> retrieve(std::string skill_id);
  // Deletes a skill (`delete` in the labels).
  zintra_core::Task<void> delete_(std::string skill_id);
  // Deprecated: version().create(skill_id, file, kwargs).
  zintra_core::Task<schema::Skill> update(std::string skill_id, std::shared_ptr<schema::Attachment> file,
                                          zintra_core::Kwargs kwargs = {});
  // Deprecated: version().list(skill_id).
  zintra_core::Task<std::vector<schema::Skill>> list_versions(std::string skill_id);

  // The version namespace, made by make_version_operations() on first use and kept; on the base
  // every use refuses (OperationUnsupportedError for `skill.version`), and a failed make keeps
  // nothing.
  VersionOperations& version();

 protected:
  BaseLMInvoker& invoker() const noexcept { return invoker_; }

  // ---- SKILL.md front matter (errors name this namespace's class) ----
  // The validated skill name of a SKILL.md's raw bytes: NAME_FIELD of parse_frontmatter(data).
  virtual std::string extract_skill_name(std::string_view data) const;
  // The front matter of a SKILL.md's raw bytes loaded into a mapping; the block is found by
  // extract_frontmatter() on the decoded text.
  virtual yaml::Value parse_frontmatter(std::string_view data) const;
  // The front-matter content of a decoded SKILL.md, or nullopt; the result refers into `text`.
  virtual std::optional<std::string_view> extract_frontmatter(std::string_view text) const;

 private:
  // The provider's operations; each base form refuses, whatever it is given.
  virtual zintra_core::Task<schema::Skill> do_create(std::shared_ptr<schema::Attachment> file,
                                                     std::optional<std::string> name, zintra_core::Kwargs kwargs);
  virtual zintra_core::Task<std::vector<schema::Skill>> do_list();
  virtual zintra_core::Task<schema::Skill> do_retrieve(std::string skill_id);
  virtual zintra_core::Task<void> do_delete(std::string skill_id);
  virtual zintra_core::Task<schema::Skill> do_update(std::string skill_id, std::shared_ptr<schema::Attachment> file,
                                                     zintra_core::Kwargs kwargs);
  virtual zintra_core::Task<std::vector<schema::Skill>> do_list_versions(std::string skill_id);
  // The provider's version namespace; the base refuses.
  virtual std::unique_ptr<VersionOperations> make_version_operations();

  BaseLMInvoker& invoker_;
  lm_invoker::detail::OwnedOnce<VersionOperations> version_;
};

}  // namespace zintra_ridizirad::lm_invoker::operations::skill_operations
