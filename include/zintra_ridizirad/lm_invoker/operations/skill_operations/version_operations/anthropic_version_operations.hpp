#pragma once
// The skill-version namespace of AnthropicLMInvoker (`invoker->skill().version()`): the versions
// of one Anthropic skill, each a Skill of the parent skill's id and type with its own version.
// Packaging, paging and mapping are the skill namespace's (anthropic_skill_operations.hpp).
// Every failure reaches the caller as SkillOperationError labelled "skill.version.<operation>".
#include <string>

#include "zintra_ridizirad/lm_invoker/operations/skill_operations/version_operations/version_operations.hpp"

namespace zintra_ridizirad::lm_invoker {
class AnthropicLMInvoker;
}

namespace zintra_ridizirad::lm_invoker::operations::skill_operations {
class AnthropicSkillOperations;
}

namespace zintra_ridizirad::lm_invoker::operations::skill_operations::version_operations {

class AnthropicVersionOperations : public VersionOperations {
 public:
  // Keeps both; the skill namespace owns this one.
  AnthropicVersionOperations(AnthropicLMInvoker& invoker, AnthropicSkillOperations& skill_ops);
  std::string class_name() const override { return "AnthropicVersionOperations"; }
  // list, create, retrieve, delete.
  const MethodSet& supported_methods() const override;

 private:
  zintra_core::Task<std::vector<schema::Skill>> do_list(std::string skill_id) override;
  zintra_core::Task<schema::Skill> do_create(std::string skill_id, std::shared_ptr<schema::Attachment> file,
                                             zintra_core::Kwargs kwargs) override;
  zintra_core::Task<schema::Skill> do_retrieve(std::string skill_id, std::string version) override;
  zintra_core::Task<void> do_delete(std::string skill_id, std::string version) override;

  AnthropicLMInvoker& anthropic_;
  AnthropicSkillOperations& skill_ops_;
};

}  // namespace zintra_ridizirad::lm_invoker::operations::skill_operations::version_operations
