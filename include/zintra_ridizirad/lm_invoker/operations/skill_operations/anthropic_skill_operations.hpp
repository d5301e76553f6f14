#pragma once
// The skill namespace of AnthropicLMInvoker (`invoker->skill()`): skills stored at Anthropic
// through the Skills API, and their versions through `skill().version()`.
//
//   schema::Skill skill = co_await invoker->skill().create(skill_md);   // a SKILL.md, or a ZIP
//   co_await invoker->skill().delete_(skill.id);                        // versions first
//
// Uploads: a ZIP attachment ("application/zip") goes as it is; a single markdown file (a name
// ending in ".md") goes as a generated archive "<name>.zip" holding "<name>/SKILL.md", the name
// taken from its front matter; anything else is refused. Listings read every page, stopping with
// a warning at a page token that comes back. Deleting a skill deletes its versions one by one
// first; versions the provider fails to delete with an internal server error are reported
// together and leave the skill in place. Every failure reaches the caller as SkillOperationError
// labelled with the operation that failed first ("skill.create", "skill.version.list", ...).
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zintra_core/json.hpp"
#include "zintra_ridizirad/lm_invoker/operations/skill_operations/skill_operations.hpp"

namespace zintra_clients::anthropic {
struct FileUpload;
}

namespace zintra_ridizirad::lm_invoker {
class AnthropicLMInvoker;
}

namespace zintra_ridizirad::lm_invoker::operations::skill_operations {

inline constexpr std::string_view SKILL_ZIP_MIME_TYPE = "application/zip";
inline constexpr std::string_view SKILL_MARKDOWN_EXTENSION = ".md";
inline constexpr std::string_view DEFAULT_SKILL_NAME = "SKILL.md";
// What marks a provider's internal error among the failures of deleting versions.
inline constexpr std::string_view INTERNAL_SERVER_ERROR_MSG = "internal server error";

class AnthropicSkillOperations : public SkillOperations {
 public:
  // One page of a listing from its token.
  using PageFetcher = std::function<zintra_core::Task<zintra_core::Json>(std::string page_token)>;
  using SkillParser = std::function<schema::Skill(const zintra_core::Json&)>;

  explicit AnthropicSkillOperations(AnthropicLMInvoker& invoker);
  ~AnthropicSkillOperations() override;
  std::string class_name() const override { return "AnthropicSkillOperations"; }
  // create, list, list_skill, retrieve, delete, update, list_versions.
  const MethodSet& supported_methods() const override;

  // ---- Shared with the version namespace; failures are not wrapped here ----
  // The skill's record as the provider answers it (one client scope).
  zintra_core::Task<zintra_core::Json> retrieve_raw(std::string skill_id);
  // parse_skill() of retrieve_raw().
  zintra_core::Task<schema::Skill> retrieve_skill_info(std::string skill_id);
  // The upload of a skill's files: one (name, bytes) pair (see the header comment).
  // SkillOperationError for a file that is neither, and the front matter's errors.
  std::vector<zintra_clients::anthropic::FileUpload> format_skill_file(const schema::Attachment& file) const;
  // Every item of `initial_page` and the pages after it, each fetched with the "next_page" of the
  // one before while it says "has_more"; a token that comes back stops the paging with a warning.
  // Logs `log_message` with "{count}" replaced by the number of items.
  zintra_core::Task<std::vector<schema::Skill>> paginate_skills(zintra_core::Json initial_page, SkillParser parser_func,
                                                                PageFetcher next_page_fetcher,
                                                                std::string log_message) const;
  // A skill object as a Skill: id, provider "anthropic", its source as type, its version (else
  // its latest version), metadata created_at, updated_at, latest_version.
  static schema::Skill parse_skill(const zintra_core::Json& data);
  // A version object as a Skill of the parent skill's type (`kwargs["skill_type"]`; KeyError
  // without it): the skill's id, the version, metadata name, created_at, description, directory.
  static schema::Skill parse_skill_version(const zintra_core::Json& data, const zintra_core::Kwargs& kwargs);

 private:
  zintra_core::Task<schema::Skill> do_create(std::shared_ptr<schema::Attachment> file, std::optional<std::string> name,
                                             zintra_core::Kwargs kwargs) override;
  zintra_core::Task<std::vector<schema::Skill>> do_list() override;
  zintra_core::Task<schema::Skill> do_retrieve(std::string skill_id) override;
  zintra_core::Task<void> do_delete(std::string skill_id) override;
  zintra_core::Task<schema::Skill> do_update(std::string skill_id, std::shared_ptr<schema::Attachment> file,
                                             zintra_core::Kwargs kwargs) override;
  zintra_core::Task<std::vector<schema::Skill>> do_list_versions(std::string skill_id) override;
  std::unique_ptr<VersionOperations> make_version_operations() override;

  AnthropicLMInvoker& anthropic_;
};

}  // namespace zintra_ridizirad::lm_invoker::operations::skill_operations
