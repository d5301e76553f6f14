// The skill and skill-version namespaces of AnthropicLMInvoker: the Skills API through the
// invoker's client (one client scope per provider call), with the packaging of skill files, the
// paging of listings and the mapping of skill and version objects shared by both.
#include <algorithm>

#include "../json_members.hpp"
#include "zintra_clients/anthropic/client.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/lm_invoker/anthropic_lm_invoker.hpp"
#include "zintra_ridizirad/lm_invoker/operations/skill_operations/anthropic_skill_operations.hpp"
#include "zintra_ridizirad/lm_invoker/operations/skill_operations/version_operations/anthropic_version_operations.hpp"
#include "zintra_ridizirad/lm_invoker/schema/anthropic.hpp"
#include "zintra_ridizirad/utils/zip.hpp"

namespace zintra_ridizirad::lm_invoker {

// The object returned works through this invoker's client scopes and logger, so the invoker has to
// outlive it.
std::unique_ptr<operations::skill_operations::SkillOperations> AnthropicLMInvoker::make_skill_operations() {
  return std::make_unique<operations::skill_operations::AnthropicSkillOperations>(*this);
}

namespace operations::skill_operations {

using exceptions::SkillOperationError;
using schema::Skill;
using version_operations::AnthropicVersionOperations;
using zintra_clients::anthropic::AsyncAnthropic;
using zintra_clients::anthropic::FileUpload;
using zintra_core::Json;
using zintra_core::Kwargs;
using zintra_core::Task;
namespace ant = anthropic_schema;
namespace pyfmt = zintra_core::pyfmt;

namespace {

using lm_invoker::detail::member_or_null;
using lm_invoker::detail::required_member;
using lm_invoker::detail::text_or_str;

// Null alone counts as absent. An empty text is still a value and goes on to text_or_str, so
// callers can tell "" from a member that was not there.
std::optional<std::string> optional_text(const Json& value) {
  if (value.is_null()) return std::nullopt;
  return text_or_str(value);
}

// The content type an upload's name gives it.
std::string upload_type(const std::string& filename) {
  // Only the ending of the name is looked at, and with its case: "a.zip" gets the ZIP type,
  // "a.ZIP" and "a" get the generic one.
  return filename.ends_with(".zip") ? std::string(SKILL_ZIP_MIME_TYPE) : std::string("application/octet-stream");
}

// The text of a failure as its verbose form prints it, causes included.
std::string failure_text(const std::exception_ptr& failure) {
  std::string text;
  std::exception_ptr current = failure;
  // At most eight links of the cause chain are read, so a chain that leads back to itself still
  // ends.
  for (int depth = 0; current && depth < 8; ++depth) {
    try {
      // Rethrowing is how the type behind an exception_ptr is found. The handlers are tried from
      // top to bottom, so the one that can use verbose() must stay ahead of the more general ones.
      std::rethrow_exception(current);
    } catch (const exceptions::BaseInvokerError& e) {
      text += e.verbose() + "\n";
      current = e.cause();
    } catch (const zintra_core::exceptions::BaseError& e) {
      text += std::string(e.what()) + "\n";
      current = e.cause();
    } catch (const std::exception& e) {
      // A plain standard exception offers no cause to follow here, so its message is the last line
      // of the text.
      text += std::string(e.what()) + "\n";
      current = nullptr;
    } catch (...) {
      current = nullptr;
    }
  }
  return text;
}

// Only ASCII letters change, whatever the locale is; the bytes of multi-byte UTF-8 characters pass
// through as they are.
std::string lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

}  // namespace

// =============================================================================================
// Skills

AnthropicSkillOperations::AnthropicSkillOperations(AnthropicLMInvoker& invoker)
    : SkillOperations(invoker), anthropic_(invoker) {}

AnthropicSkillOperations::~AnthropicSkillOperations() = default;

// "update" and "list_versions" belong to this set although the work behind them is done by the
// version operations.
const MethodSet& AnthropicSkillOperations::supported_methods() const {
  static const MethodSet methods = {"create", "list", "list_skill", "retrieve", "delete", "update", "list_versions"};
  return methods;
}

// Passing *this lets the version operations share the skill lookup, the file packaging and the
// paging defined here.
std::unique_ptr<VersionOperations> AnthropicSkillOperations::make_version_operations() {
  return std::make_unique<AnthropicVersionOperations>(anthropic_, *this);
}

std::vector<FileUpload> AnthropicSkillOperations::format_skill_file(const schema::Attachment& file) const {
  // A ZIP is recognised by its mime type and uploaded unchanged; its content is not opened here.
  // This test comes first, so the file name matters only for files of another type.
  if (file.mime_type == SKILL_ZIP_MIME_TYPE) return {FileUpload{file.filename, file.data, upload_type(file.filename)}};
  if (file.filename.ends_with(SKILL_MARKDOWN_EXTENSION)) {
    // The name found in the markdown text serves twice, as the folder inside the archive and as
    // the archive's own name: a skill named "report" becomes report.zip with DEFAULT_SKILL_NAME
    // inside the folder report/.
    const std::string name = extract_skill_name(file.data);
    std::string archive = utils::make_zip_archive({{name + "/" + std::string(DEFAULT_SKILL_NAME), file.data}});
    return {FileUpload{name + ".zip", std::move(archive), std::string(SKILL_ZIP_MIME_TYPE)}};
  }
  throw SkillOperationError(exceptions::InvokerErrorArgs{
      .message = "Unsupported file type: " + file.mime_type +
                 ". Please provide skills in ZIP archive containing SKILL.md or a single SKILL.md file.",
      .class_name = class_name()});
}

// Only the id and the source are required. A missing version or timestamp still gives a Skill,
// with that part empty or null.
Skill AnthropicSkillOperations::parse_skill(const Json& data) {
  Skill skill;
  skill.id = text_or_str(required_member(data, ant::Key::ID));
  skill.provider = std::string(zintra_core::enums::value(schema::ModelProvider::ANTHROPIC));
  const Json& source = required_member(data, ant::Key::SOURCE);
  // The source is a text; a mapping form names it under "type".
  skill.skill_type = source.is_object() && source.contains(ant::Key::TYPE) ? text_or_str(source[ant::Key::TYPE]) : text_or_str(source);
  const Json& version = member_or_null(data, ant::Key::VERSION);
  // A version that is null or empty falls back to latest_version: {"version": "",
  // "latest_version": "7"} gives "7". With neither member present the version stays unset.
  skill.version = pyfmt::truthy(version) ? optional_text(version) : optional_text(member_or_null(data, "latest_version"));
  skill.metadata = Json::object();
  // The three keys are set even when the reply lacks them, with null as the value, so readers of
  // the metadata find the same shape for each skill.
  for (const char* key : {"created_at", "updated_at", "latest_version"}) skill.metadata[key] = member_or_null(data, key);
  return skill;
}

// The skill type does not come from the version object but from kwargs, where the callers put the
// type of the skill they looked up. Without it a KeyError is raised before the data is read.
Skill AnthropicSkillOperations::parse_skill_version(const Json& data, const Kwargs& kwargs) {
  auto skill_type = kwargs.find(ant::Key::SKILL_TYPE);
  if (!skill_type) throw zintra_core::KeyError(pyfmt::repr(ant::Key::SKILL_TYPE));
  Skill skill;
  // The id is that of the skill the version belongs to, taken from the skill id member; the
  // version itself is told apart by the version field, which is required here, unlike in
  // parse_skill.
  skill.id = text_or_str(required_member(data, ant::Key::SKILL_ID));
  skill.provider = std::string(zintra_core::enums::value(schema::ModelProvider::ANTHROPIC));
  skill.skill_type = text_or_str(*skill_type);
  skill.version = text_or_str(required_member(data, ant::Key::VERSION));
  skill.metadata = Json::object();
  for (const char* key : {"name", "created_at", "description", "directory"}) skill.metadata[key] = member_or_null(data, key);
  return skill;
}

// Shared by the skill and the version listings. The caller fetches the first page; this coroutine
// parses it, follows the page tokens through next_page_fetcher and keeps the items in the order
// they arrive. The parser and the fetcher are taken by value, so they live in the coroutine frame
// across its suspensions.
Task<std::vector<Skill>> AnthropicSkillOperations::paginate_skills(Json initial_page, SkillParser parser_func,
                                                                   PageFetcher next_page_fetcher,
                                                                   std::string log_message) const {
  std::vector<Skill> items;
  std::vector<std::string> seen_pages;
  Json page = std::move(initial_page);
  // Loops are caught by the seen tokens; a server that keeps naming new ones, or keeps sending
  // items, ends at the listing limits.
  const zintra_clients::provider::ListingLimits limits;
  auto collect = [&](const Json& current) {
    for (const Json& item : required_member(current, "data")) {
      // Tested before the item is added, so a listing of exactly max_items passes and the next
      // item throws. The items gathered so far are then lost to the caller, not returned as a
      // short list.
      if (items.size() >= limits.max_items) throw zintra_clients::provider::listing_limit_error(limits.max_items, "items");
      items.push_back(parser_func(item));
    }
  };
  collect(page);
  // Both members are needed to go on: has_more without a token leaves nothing to ask for, and a
  // token without has_more is ignored.
  while (pyfmt::truthy(member_or_null(page, "has_more")) && pyfmt::truthy(member_or_null(page, "next_page"))) {
    // A copy, because page is overwritten by the next reply while the token is still in use.
    const std::string token = text_or_str(page["next_page"]);
    // A repeated token ends the listing without an error. If the pages name A, then B, then A
    // again, the pages behind A and B are each fetched once and their items are returned.
    if (std::find(seen_pages.begin(), seen_pages.end(), token) != seen_pages.end()) {
      anthropic_.logger().warning("Pagination loop detected: next_page " + token + " was already processed");
      break;
    }
    // The added one stands for the first page, which has no token. With a limit of 3, two tokens
    // are followed and the third throws before its page is fetched.
    if (seen_pages.size() + 1 >= limits.max_pages)
      throw zintra_clients::provider::listing_limit_error(limits.max_pages, "pages");
    seen_pages.push_back(token);
    auto fetching = next_page_fetcher(token);
    page = co_await std::move(fetching);
    collect(page);
  }
  const std::string count = std::to_string(items.size());
  // The search goes on behind the number just inserted, so it ends after the last placeholder; 7
  // is the length of "{count}".
  for (auto at = log_message.find("{count}"); at != std::string::npos; at = log_message.find("{count}", at + count.size()))
    log_message.replace(at, 7, count);
  anthropic_.logger().info(log_message);
  co_return items;
}

Task<Json> AnthropicSkillOperations::retrieve_raw(std::string skill_id) {
  Json skill;
  // The closure returns nothing and hands the reply out through the captured local. Capturing by
  // reference works because this coroutine's frame, which holds skill and skill_id, stays alive
  // while it waits for the call. The other client scopes below follow the same pattern.
  auto reading = anthropic_.with_client([&](AsyncAnthropic& client) -> Task<void> {
    auto pending = client.beta().skills().retrieve(skill_id);
    skill = co_await std::move(pending);
  });
  co_await std::move(reading);
  co_return skill;
}

// The lookup used by the version operations. It reads the same data as do_retrieve but writes no
// log line, so a version call does not report a skill retrieval of its own.
Task<Skill> AnthropicSkillOperations::retrieve_skill_info(std::string skill_id) {
  auto reading = retrieve_raw(std::move(skill_id));
  Json skill = co_await std::move(reading);
  co_return parse_skill(skill);
}

Task<Skill> AnthropicSkillOperations::do_create(std::shared_ptr<schema::Attachment> file, std::optional<std::string> name,
                                                Kwargs kwargs) {
  // A file that cannot be packaged is refused before any client is opened.
  std::vector<FileUpload> files = format_skill_file(*file);
  // An empty name counts as no name, so a display_title already in kwargs is then left alone.
  if (name && !name->empty()) kwargs.update("display_title", *name);
  Json skill;
  auto creating = anthropic_.with_client([&](AsyncAnthropic& client) -> Task<void> {
    // The files and kwargs are moved into the request, so this closure can make its call only
    // once.
    auto pending = client.beta().skills().create(std::move(files), std::move(kwargs));
    skill = co_await std::move(pending);
  });
  co_await std::move(creating);
  // Logged before parsing, and with a lookup that tolerates a missing id, so the creation is on
  // record even if parse_skill then refuses the reply.
  anthropic_.logger().info("Created skill " + pyfmt::repr(text_or_str(member_or_null(skill, ant::Key::ID))) + ".");
  co_return parse_skill(skill);
}

Task<std::vector<Skill>> AnthropicSkillOperations::do_list() {
  Json first;
  auto reading = anthropic_.with_client([&](AsyncAnthropic& client) -> Task<void> {
    auto pending = client.beta().skills().list();
    first = co_await std::move(pending);
  });
  co_await std::move(reading);
  // Each further page in a client scope of its own.
  PageFetcher fetch_next_page = [this](std::string page_token) -> Task<Json> {
    Json page;
    auto fetching = anthropic_.with_client([&](AsyncAnthropic& client) -> Task<void> {
      auto pending = client.beta().skills().list(Kwargs{{"page", page_token}});
      page = co_await std::move(pending);
    });
    co_await std::move(fetching);
    co_return page;
  };
  // The fetcher moves into the paging coroutine, which keeps its captures alive until the last
  // page has been read.
  auto paging = paginate_skills(std::move(first), &AnthropicSkillOperations::parse_skill, std::move(fetch_next_page),
                                "Found {count} skills.");
  co_return co_await std::move(paging);
}

Task<Skill> AnthropicSkillOperations::do_retrieve(std::string skill_id) {
  // The id is copied, not moved, because the log line below still needs it.
  auto reading = retrieve_raw(skill_id);
  Json skill = co_await std::move(reading);
  anthropic_.logger().info("Retrieved skill " + pyfmt::repr(skill_id) + ".");
  co_return parse_skill(skill);
}

Task<void> AnthropicSkillOperations::do_delete(std::string skill_id) {
  // The provider keeps a skill that still has versions, and may fail deleting one with an
  // internal error: every version is tried, and those are reported together.
  auto listing = version().list(skill_id);
  // The whole list is gathered before the first deletion, so removing versions cannot shift the
  // pages still being read.
  std::vector<Skill> versions = co_await std::move(listing);
  std::vector<std::string> failed_versions;
  for (const Skill& record : versions) {
    const std::string version_id = record.version.value_or("");
    // The handler only stores the failure; it is judged below. With versions 1, 2 and 3, an
    // internal server error on 2 still lets 3 be tried, while another kind of error on 2 is
    // rethrown at once and 3 is left alone.
    std::exception_ptr failure;
    try {
      auto deleting = version().delete_(skill_id, version_id);
      co_await std::move(deleting);
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) continue;
    // Cancellation is checked first, so it leaves at once and is never collected as a failed
    // version, whatever its text says.
    if (zintra_core::exceptions::is_cancellation(failure)) std::rethrow_exception(failure);
    // The text includes the causes, so an internal server error wrapped in another exception
    // counts too. As the text is lowered first, the constant can match only if it is in lower
    // case.
    if (lower(failure_text(failure)).find(INTERNAL_SERVER_ERROR_MSG) == std::string::npos) std::rethrow_exception(failure);
    failed_versions.push_back(version_id);
  }
  // Thrown before the skill's own deletion is requested. Versions deleted up to here stay deleted,
  // so a retry has only the remaining ones to deal with.
  if (!failed_versions.empty())
    throw SkillOperationError(exceptions::InvokerErrorArgs{
        .message = "Failed to delete versions " + pyfmt::repr(Json(failed_versions)) + " of skill " + pyfmt::repr(skill_id) +
                   " because the provider reported an internal server error. Retry deleting the skill later.",
        .class_name = class_name()});
  auto deleting = anthropic_.with_client([&](AsyncAnthropic& client) -> Task<void> {
    auto pending = client.beta().skills().del(skill_id);
    co_await std::move(pending);
  });
  co_await std::move(deleting);
  anthropic_.logger().info("Deleted skill " + pyfmt::repr(skill_id) + ".");
}

Task<Skill> AnthropicSkillOperations::do_update(std::string skill_id, std::shared_ptr<schema::Attachment> file,
                                                Kwargs kwargs) {
  // The skill is not edited in place: the file goes up as a further version of it, and the result
  // describes that version.
  auto creating = version().create(std::move(skill_id), std::move(file), std::move(kwargs));
  co_return co_await std::move(creating);
}

Task<std::vector<Skill>> AnthropicSkillOperations::do_list_versions(std::string skill_id) {
  auto listing = version().list(std::move(skill_id));
  co_return co_await std::move(listing);
}

}  // namespace operations::skill_operations

// =============================================================================================
// Skill versions

namespace operations::skill_operations::version_operations {

using schema::Skill;
using zintra_clients::anthropic::AsyncAnthropic;
using zintra_clients::anthropic::FileUpload;
using zintra_core::Json;
using zintra_core::Kwargs;
using zintra_core::Task;
namespace pyfmt = zintra_core::pyfmt;

// Client scopes and logging go through the invoker; lookup, packaging and paging go through
// skill_ops. Both have to outlive this object.
AnthropicVersionOperations::AnthropicVersionOperations(AnthropicLMInvoker& invoker, AnthropicSkillOperations& skill_ops)
    : VersionOperations(invoker), anthropic_(invoker), skill_ops_(skill_ops) {}

const MethodSet& AnthropicVersionOperations::supported_methods() const {
  static const MethodSet methods = {"list", "create", "retrieve", "delete"};
  return methods;
}

Task<std::vector<Skill>> AnthropicVersionOperations::do_list(std::string skill_id) {
  // A skill that does not exist fails here, before any version call.
  auto looking_up = skill_ops_.retrieve_skill_info(skill_id);
  // The lookup also supplies the skill type, which parse_skill_version needs for each entry.
  const Skill skill_info = co_await std::move(looking_up);
  // skill_id is captured by value, so the fetcher keeps its own copy when it is moved into the
  // paging coroutine.
  AnthropicSkillOperations::PageFetcher fetch_next_page = [this, skill_id](std::string page_token) -> Task<Json> {
    Json page;
    auto fetching = anthropic_.with_client([&](AsyncAnthropic& client) -> Task<void> {
      auto pending = client.beta().skills().versions().list(skill_id, Kwargs{{"page", page_token}});
      page = co_await std::move(pending);
    });
    co_await std::move(fetching);
    co_return page;
  };
  const Kwargs of_type{{"skill_type", skill_info.skill_type}};
  auto parse_version = [of_type](const Json& version_data) {
    return AnthropicSkillOperations::parse_skill_version(version_data, of_type);
  };
  // The first page is requested without a page token. A listing of three pages therefore takes
  // four client scopes: the lookup, this page and two fetched pages.
  Json first;
  auto reading = anthropic_.with_client([&](AsyncAnthropic& client) -> Task<void> {
    auto pending = client.beta().skills().versions().list(skill_id);
    first = co_await std::move(pending);
  });
  co_await std::move(reading);
  auto paging = skill_ops_.paginate_skills(std::move(first), parse_version, std::move(fetch_next_page),
                                           "Found {count} versions for skill " + pyfmt::repr(skill_id) + ".");
  co_return co_await std::move(paging);
}

Task<Skill> AnthropicVersionOperations::do_create(std::string skill_id, std::shared_ptr<schema::Attachment> file,
                                                  Kwargs kwargs) {
  // The skill is looked up first: a skill that does not exist fails before the file is read.
  auto looking_up = skill_ops_.retrieve_skill_info(skill_id);
  const Skill skill_info = co_await std::move(looking_up);
  // Packaged before the upload's client scope is opened, so an unsupported file fails without a
  // create call.
  std::vector<FileUpload> files = skill_ops_.format_skill_file(*file);
  Json response;
  auto creating = anthropic_.with_client([&](AsyncAnthropic& client) -> Task<void> {
    auto pending = client.beta().skills().versions().create(skill_id, std::move(files), std::move(kwargs));
    response = co_await std::move(pending);
  });
  co_await std::move(creating);
  // The conditional yields a temporary copy, and binding it to a const reference keeps it alive to
  // the end of the function. A reply without the member gives null for the log line, and the
  // parser below then refuses it.
  const Json& version = response.is_object() && response.contains("version") ? response["version"] : Json(nullptr);
  anthropic_.logger().info("Created new version " + pyfmt::repr(version.is_string() ? version.get<std::string>() : pyfmt::str(version)) +
                           " for skill " + pyfmt::repr(skill_id) + ".");
  co_return AnthropicSkillOperations::parse_skill_version(response, Kwargs{{"skill_type", skill_info.skill_type}});
}

Task<Skill> AnthropicVersionOperations::do_retrieve(std::string skill_id, std::string version) {
  Json raw;
  auto reading = anthropic_.with_client([&](AsyncAnthropic& client) -> Task<void> {
    // The version comes first and the skill id second, the reverse of this method's own
    // parameters. Both are strings, so swapping them would still compile.
    auto pending = client.beta().skills().versions().retrieve(version, skill_id);
    raw = co_await std::move(pending);
  });
  co_await std::move(reading);
  // Unlike in do_list and do_create, the lookup comes after the version call, so a failed
  // retrieval costs no second request. It is needed only for the skill type.
  auto looking_up = skill_ops_.retrieve_skill_info(skill_id);
  const Skill skill_info = co_await std::move(looking_up);
  co_return AnthropicSkillOperations::parse_skill_version(raw, Kwargs{{"skill_type", skill_info.skill_type}});
}

// No skill lookup is made, as no Skill is built from the reply. That keeps the cost to one request
// per version when do_delete of the skill operations goes through them all.
Task<void> AnthropicVersionOperations::do_delete(std::string skill_id, std::string version) {
  auto deleting = anthropic_.with_client([&](AsyncAnthropic& client) -> Task<void> {
    auto pending = client.beta().skills().versions().del(version, skill_id);
    co_await std::move(pending);
  });
  co_await std::move(deleting);
  anthropic_.logger().info("Deleted version " + pyfmt::repr(version) + " of skill " + pyfmt::repr(skill_id) + ".");
}

}  // namespace operations::skill_operations::version_operations

}  // namespace zintra_ridizirad::lm_invoker
