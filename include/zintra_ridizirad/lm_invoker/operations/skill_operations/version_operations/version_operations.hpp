#pragma once
// The skill-version namespace of an LM invoker (`invoker.skill().version()`): the stored versions
// of a provider's skills, each returned as a schema::Skill.
//
//   schema::Skill v2 = co_await invoker->skill().version().create(skill_id, archive);
//
// Only a provider's skill namespace makes one (the base skill namespace refuses `version`). The
// base refuses every operation with OperationUnsupportedError naming the invoker's class. A
// provider subclass overrides the private `do_<operation>` hooks it implements and declares them
// in supported_methods() and its own class_name(). Every override runs wrapped: an unexpected
// failure reaches the caller as SkillOperationError naming the provider namespace class, under the
// label "skill.version.<operation>" (a SkillOperationError passes unchanged; a cancellation passes
// untouched). A further public operation of a subclass wraps itself the same way, through
// run_wrapped_operation.
#include <memory>
#include <string>
#include <vector>

#include "zintra_core/concurrency/async.hpp"
#include "zintra_core/types/kwargs.hpp"
#include "zintra_ridizirad/lm_invoker/operations/utils.hpp"
#include "zintra_ridizirad/schema/attachment.hpp"
#include "zintra_ridizirad/schema/skill.hpp"

namespace zintra_ridizirad::lm_invoker {
class BaseLMInvoker;
}

namespace zintra_ridizirad::lm_invoker::operations::skill_operations::version_operations {

class VersionOperations : public SupportedMethodsMixin {
 public:
  // Keeps `invoker` (whose skills it serves), which outlives the namespace.
  explicit VersionOperations(BaseLMInvoker& invoker) : invoker_(invoker) {}

  std::string class_name() const override { return "VersionOperations"; }

  // The versions of a skill, one record per version.
  zintra_core::Task<std::vector<schema::Skill>> list(std::string skill_id);
  // A new version of a skill from `file` (the version's files); `kwargs` are the provider's
  // options for it.
  zintra_core::Task<schema::Skill> create(std::string skill_id, std::shared_ptr<schema::Attachment> file,
                                          zintra_core::Kwargs kwargs = {});
  // One version of a skill.
  zintra_core::Task<schema::Skill> retrieve(std::string skill_id, std::string version);
  // Deletes one version of a skill (`delete` in the labels).
  zintra_core::Task<void> delete_(std::string skill_id, std::string version);

 protected:
  BaseLMInvoker& invoker() const noexcept { return invoker_; }

 private:
  // The provider's operations; each base form refuses, whatever it is given.
  virtual zintra_core::Task<std::vector<schema::Skill>> do_list(std::string skill_id);
  virtual zintra_core::Task<schema::Skill> do_create(std::string skill_id, std::shared_ptr<schema::Attachment> file,
                                                     zintra_core::Kwargs kwargs);
  virtual zintra_core::Task<schema::Skill> do_retrieve(std::string skill_id, std::string version);
  virtual zintra_core::Task<void> do_delete(std::string skill_id, std::string version);

  BaseLMInvoker& invoker_;
};

}  // namespace zintra_ridizirad::lm_invoker::operations::skill_operations::version_operations
