// PerplexityDMInvoker: construction, its executor-free HTTP client, the one Decisions request,
// and the answers and usage of the reply.
#include <boost/asio/this_coro.hpp>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>

#include "zintra_clients/transport/errors.hpp"
#include "zintra_clients/transport/http.hpp"
#include "zintra_clients/transport/kept_clients.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/text/known_secrets.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_ridizirad/client_management/hooked_client.hpp"
#include "zintra_ridizirad/dm_invoker/dm_invoker_registry.hpp"
#include "../http_settings.hpp"
#include "../provider_kit.hpp"
#include "zintra_ridizirad/dm_invoker/perplexity_dm_invoker.hpp"
#include "zintra_ridizirad/dm_invoker/schema/perplexity.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/schema/attachment.hpp"
#include "zintra_ridizirad/testing/perplexity_endpoint_override.hpp"
#include "../provider_names.hpp"

namespace zintra_ridizirad::dm_invoker {

namespace transport = zintra_clients::transport;
using pkey = perplexity_schema::Key;

namespace {

// Process-wide state shared by the test override objects and by requests that look up the
// endpoint. The mutex guards the URL; an empty optional means that the normal endpoint applies.
struct EndpointOverride {
  std::mutex mutex;
  std::optional<std::string> url;
};
EndpointOverride& endpoint_override() {
  // Being a function-local static, it is created on first use, so it does not depend on the
  // initialisation order of other translation units.
  static EndpointOverride state;
  return state;
}

std::string decisions_endpoint() {
  auto& state = endpoint_override();
  std::lock_guard lock(state.mutex);
  // Returns a copy made while the lock is held, so a later override cannot change the string under
  // a request that already has it.
  return state.url.value_or(PERPLEXITY_API_DECISIONS_ENDPOINT);
}

// Turns a JSON timeout in seconds into a transport duration. Null, non-numeric, non-finite and
// huge values become one year, negative ones become zero, and 2.5 stays 2.5 seconds. The 1e9 limit
// keeps the cast in range: 1e9 seconds is 1e18 nanoseconds, which still fits a signed 64-bit
// count.
transport::Duration seconds_to_duration(const Json& seconds) {
  // No timeout: a wait long enough never to end a real call.
  if (seconds.is_null() || !seconds.is_number() || !std::isfinite(seconds.get<double>()) || seconds.get<double>() > 1e9)
    return std::chrono::duration_cast<transport::Duration>(std::chrono::hours(24 * 365));
  return std::chrono::duration_cast<transport::Duration>(std::chrono::duration<double>(std::max(0.0, seconds.get<double>())));
}

// The invoker's HTTP client. An HttpClient is bound to the loop it was made on, so the retained
// client keeps one per loop it is called on (its keep-alive pool, released when it is closed),
// unless the caller injected one (used as it is, never closed here).
class PerplexityHttpClient {
 public:
  // With an injected client the timeouts, headers and redirect settings of this class keep their
  // defaults. post() skips the timeouts and redirects in that case, so the injected client's own
  // settings decide.
  explicit PerplexityHttpClient(std::shared_ptr<transport::HttpClient> injected) : injected_(std::move(injected)) {}

  // httpx.AsyncClient's keywords that the invoker can be given.
  explicit PerplexityHttpClient(const Json& kwargs) {
    for (const auto& [key, value] : kwargs.items()) {
      if (key == pkey::TIMEOUT) {
        const auto d = seconds_to_duration(value);
        // One value bounds the four phases separately, so it is not a limit on the total: with 10
        // seconds, connecting and then waiting for data may together take longer than 10.
        timeouts_ = transport::Timeouts{.connect = d, .read = d, .write = d, .pool = d};
      } else if (key == "headers") {
        if (!value.is_null())
          for (const auto& [name, header] : value.items()) headers_.set(name, header.is_string() ? header.get<std::string>() : header.dump());
      } else if (key == "follow_redirects") {
        follow_redirects_ = pyfmt::truthy(value);
      } else if (key == "max_redirects") {
        if (!value.is_number_integer()) throw zintra_core::TypeError("'max_redirects' must be an integer");
        max_redirects_ = value.get<int>();
      } else {
        // Unknown keys fail when the client is constructed, so a misspelt setting is reported
        // instead of being silently ignored.
        throw zintra_core::TypeError("AsyncClient.__init__() got an unexpected keyword argument " + pyfmt::repr(key));
      }
    }
  }

  // The body is sent as it is, with the JSON content type; `headers` go over the client's.
  Task<transport::Response> post(std::string url, std::string body, transport::Headers headers) {
    // The flag is checked before anything else, so a closed wrapper refuses requests for an
    // injected client too, although that client itself is still open.
    if (closed_) throw zintra_core::RuntimeError("Cannot send a request, as the client has been closed.");
    transport::Request request;
    request.method = "POST";
    request.url = std::move(url);
    // The order sets the precedence: the client's headers are copied first, the JSON content type
    // replaces any they had, and the headers of this call come last. An Authorization header from
    // the client settings therefore gives way to the one do_invoke() passes.
    request.headers = headers_;
    request.headers.set("Content-Type", "application/json");
    for (const auto& [name, value] : headers) request.headers.set(name, value);
    request.body = std::move(body);
    std::shared_ptr<transport::HttpClient> client = injected_;
    if (!client) {
      // Timeouts and redirect rules travel with the request because the kept clients are shared
      // per loop and hold no such settings of their own.
      request.timeouts = timeouts_;
      if (follow_redirects_) request.redirect_policy = transport::follow_all_redirects();
      request.max_redirects = max_redirects_;
      // The executor is read inside the coroutine, so it is that of the loop now running the call;
      // kept_ uses it to pick the client that belongs to this loop.
      auto executor = co_await boost::asio::this_coro::executor;
      client = kept_.on(executor);
    }
    auto sending = client->send(std::move(request));
    co_return co_await std::move(sending);
  }

  // Sets the flag before closing the kept clients, so a post() that starts afterwards is refused
  // and cannot ask kept_ for a client again.
  Task<void> aclose() {
    closed_ = true;
    kept_.close();
    co_return;
  }

 private:
  // Null unless the caller supplied a client; post() uses this to choose between the two paths.
  std::shared_ptr<transport::HttpClient> injected_;
  transport::Headers headers_;
  // The defaults here and below match httpx's: five seconds per phase, no redirects followed, and
  // at most 20 when following is switched on. They apply to the keys that the keyword constructor
  // does not receive.
  transport::Timeouts timeouts_{.connect = std::chrono::seconds(5), .read = std::chrono::seconds(5),
                                .write = std::chrono::seconds(5), .pool = std::chrono::seconds(5)};
  bool follow_redirects_ = false;
  int max_redirects_ = 20;
  bool closed_ = false;
  transport::KeptHttpClients kept_;  // each request carries its own timeouts
};

// A score level's name: decimal digits with surrounding white space and one sign allowed.
std::int64_t parse_level(const std::string& text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  std::size_t digits = begin;
  if (digits < end && (text[digits] == '+' || text[digits] == '-')) ++digits;
  // At least one character must remain after the optional sign, which is what rejects an empty
  // text and a lone "+" or "-".
  bool ok = digits < end;
  for (std::size_t i = digits; i < end && ok; ++i) ok = text[i] >= '0' && text[i] <= '9';
  if (ok) {
    // strtoll reports overflow through errno but does not clear it on success, so it is reset
    // first. A number beyond 64 bits then fails like malformed text instead of being returned as
    // the clamped limit.
    errno = 0;
    char* stop = nullptr;
    const std::string number = text.substr(begin, end - begin);
    const long long value = std::strtoll(number.c_str(), &stop, 10);
    if (errno == 0 && stop == number.c_str() + number.size()) return value;
  }
  throw zintra_core::ValueError("invalid literal for int() with base 10: " + pyfmt::repr(text));
}

}  // namespace

// Saves the URL in force before replacing it, so overrides can nest: with A and then B created,
// destroying B brings A back, and destroying A brings back the state before both. This holds when
// they are destroyed in reverse order of creation. The endpoint is looked up per request, so
// existing invokers are affected as well.
PerplexityEndpointOverrideForTests::PerplexityEndpointOverrideForTests(std::string url) {
  auto& state = endpoint_override();
  std::lock_guard lock(state.mutex);
  previous_ = std::move(state.url);
  state.url = std::move(url);
}

PerplexityEndpointOverrideForTests::~PerplexityEndpointOverrideForTests() {
  auto& state = endpoint_override();
  std::lock_guard lock(state.mutex);
  state.url = std::move(previous_);
}

// ---- Construction -------------------------------------------------------------------------------

const DMInvokerClassInfo& PerplexityDMInvoker::info() {
  static const DMInvokerClassInfo record{
      .class_name = "PerplexityDMInvoker",
      .supported_state_attachments = {schema::AttachmentType::IMAGE}};
  return record;
}

PerplexityDMInvoker::PerplexityDMInvoker(Passkey key, Options options, SecretStr api_key)
    : PersistentClientDMInvoker(key, schema::ModelId{schema::ModelProvider::PERPLEXITY, options.model_name, std::nullopt},
                                std::move(options.common)),
      options_(std::move(options)),
      api_key_(std::move(api_key)) {}

std::shared_ptr<PerplexityDMInvoker> PerplexityDMInvoker::create(Options options) {
  // The key is resolved while the options are still whole, since the next statement moves them.
  SecretStr key = utils::resolve_api_key(options.api_key, PERPLEXITY_API_KEY_ENV_VAR);
  return make<PerplexityDMInvoker>(std::move(options), std::move(key));
}

std::shared_ptr<PerplexityDMInvoker> PerplexityDMInvoker::from_kwargs(const Kwargs& kwargs) {
  const DMInitKeywords read(kwargs, "PerplexityDMInvoker", {"model_name", "api_key", "model_kwargs"});
  Options options;
  provider_kit::read_model_and_key(read, options);
  return create(std::move(options));
}

void PerplexityDMInvoker::initialize_provider() {
  // The client settings combine the timeout from the retry configuration with the caller's
  // model_kwargs. They are stored before the base step runs, because create_client() reads them
  // through client_kwargs().
  set_client_kwargs(http_settings::client_kwargs({{pkey::TIMEOUT, utils::timeout_json(retry_config())}},
                                                 options_.model_kwargs, class_name()));
  PersistentClientDMInvoker::initialize_provider();
}

// An injected HTTP client takes precedence, and the stored client settings are then not used. Both
// branches wrap the result in the same HookedClient type, which do_invoke() depends on when it
// casts the managed client back.
std::shared_ptr<client_management::ManagedClient> PerplexityDMInvoker::create_client() {
  std::shared_ptr<PerplexityHttpClient> client;
  if (const auto& injected = client_config()->http_client()) {
    client = std::make_shared<PerplexityHttpClient>(std::shared_ptr<transport::HttpClient>(injected));
  } else {
    client = std::make_shared<PerplexityHttpClient>(client_kwargs());
  }
  return std::make_shared<client_management::HookedClient<PerplexityHttpClient>>(std::move(client));
}

// ---- The request --------------------------------------------------------------------------------

Task<schema::DMOutput> PerplexityDMInvoker::do_invoke(schema::DMInput dm_input) {
  Json body = Json::object();
  body[pkey::MODEL] = model_name();
  body[pkey::STATE] = format_state(dm_input.state);
  body[pkey::QUESTIONS] = format_questions(dm_input.questions);
  if (dm_input.hyperparameters && dm_input.hyperparameters->is_object())
    for (const auto& [key, value] : dm_input.hyperparameters->items()) body[key] = value;
  // httpx's encoder: compact, non-ASCII as is, NaN and infinities refused before anything is sent.
  std::string encoded = pyfmt::json_dumps(body, {.item_separator = ",", .key_separator = ":", .ensure_ascii = false,
                                                 .allow_nan = false});
  transport::Headers headers;
  headers.set(pkey::AUTHORIZATION, "Bearer " + api_key_.get_secret_value());
  // The lambda refers to the body and headers in this coroutine's frame, which stays alive while
  // the call is awaited below. It moves both into the request, so it can serve a single call: a
  // second one would send an empty body.
  auto call = [&encoded, &headers](std::shared_ptr<client_management::ManagedClient> client) -> Task<transport::Response> {
    auto hooked = std::dynamic_pointer_cast<client_management::HookedClient<PerplexityHttpClient>>(client);
    // The managed client arrives as its base type; the cast confirms that it is the wrapper
    // create_client() builds before its raw client is used.
    if (!hooked) throw zintra_core::TypeError("the Perplexity decision invoker's client is not its HTTP client");
    auto posting = hooked->raw_client()->post(decisions_endpoint(), std::move(encoded), std::move(headers));
    co_return co_await std::move(posting);
  };
  auto pending = get_client(std::move(call));
  transport::Response response = co_await std::move(pending);
  // The client is released; httpx's status rule: anything outside 200-299 is an error.
  if (!response.is_success()) throw transport::HTTPStatusError(response.method, response.url, response.to_error_attribute());
  Json decoded = response.json();
  co_return process_output(decoded);
}

// ---- Formatting ---------------------------------------------------------------------------------

Json PerplexityDMInvoker::format_state(const schema::DMContent& state) const {
  // A lone attachment is wrapped in a one-element array, whereas attachments inside a mapping or
  // sequence remain plain part objects.
  if (const auto* attachment = std::get_if<std::shared_ptr<schema::Attachment>>(&state.value()))
    return Json::array({format_attachment(**attachment)});
  return format_content(state);
}

// The name is not needed here because it is not part of the question's own object. Criteria are
// left out entirely when absent, so the service sees no null for them.
Json PerplexityDMInvoker::format_question(const std::string&, const schema::DMQuestion& question) const {
  Json out = Json::object();
  out[pkey::TYPE] = to_string(question.type);
  out[pkey::INSTRUCTIONS] = format_content(question.instructions);
  if (question.criteria) out[pkey::CRITERIA] = format_content(*question.criteria);
  return out;
}

// Shared by the state, the instructions and the criteria. It descends through mappings and
// sequences so that attachments at any depth become image parts; other values, text included, take
// their plain JSON form.
Json PerplexityDMInvoker::format_content(const schema::DMValue& value) const {
  if (const auto* attachment = std::get_if<std::shared_ptr<schema::Attachment>>(&value.value()))
    return format_attachment(**attachment);
  if (const auto* mapping = std::get_if<schema::DMValue::Mapping>(&value.value())) {
    Json out = Json::object();
    for (const auto& [key, item] : *mapping) out[key] = format_content(item);
    return out;
  }
  if (const auto* sequence = std::get_if<schema::DMValue::Sequence>(&value.value())) {
    Json out = Json::array();
    for (const auto& item : *sequence) out.push_back(format_content(item));
    return out;
  }
  return value.to_json();
}

Json PerplexityDMInvoker::format_attachment(const schema::Attachment& content) const {
  Json part = Json::object();
  part[pkey::TYPE] = pkey::IMAGE_URL;
  part[pkey::IMAGE_URL] = {{pkey::URL, content.to_data_url()}};
  return part;
}

// ---- Answers and usage --------------------------------------------------------------------------

schema::DMAnswers PerplexityDMInvoker::process_answers(const Json& response) const {
  // at() throws when the reply has no answers key, so a reply without answers is not mistaken for
  // an empty set.
  const Json& answers = response.at(pkey::ANSWERS);
  if (!answers.is_object()) throw zintra_core::TypeError("'" + std::string(answers.type_name()) + "' object has no attribute 'items'");
  schema::DMAnswers out;
  // Answers are matched by name and not by position, in the order in which the reply object yields
  // them.
  for (const auto& [name, answer] : answers.items()) out.emplace_back(name, process_answer(answer));
  return out;
}

schema::DMAnswer PerplexityDMInvoker::process_answer(const Json& answer) const {
  const schema::DMQuestionType type = provider_kit::answer_type(answer);
  // The type must appear in the class map before it is validated. With the two other types ruled
  // out, what reaches the last return is a score, whose keys parse_level() turns from text into
  // integers. A type absent from the map falls through to the logic error.
  for (const auto& [listed, record] : ANSWER_CLASS_MAP) {
    if (listed != type) continue;
    if (type == schema::DMQuestionType::NOUL) return schema::NoulAnswer::model_validate(answer);
    if (type == schema::DMQuestionType::CHOICE) return schema::ChoiceAnswer::model_validate(answer);
    return schema::ScoreAnswer::model_validate_keyed(answer, parse_level);
  }
  throw std::logic_error("every decision question type has its answer record");
}

std::optional<schema::TokenUsage> PerplexityDMInvoker::process_usage(const Json& response) const {
  Json usage = Json::object();
  // A missing, null or empty usage leaves the empty object in place, so the reply counts as zero
  // tokens. A non-empty value of another kind, such as a list, is an error.
  if (auto it = response.find(pkey::USAGE); it != response.end() && pyfmt::truthy(*it)) usage = *it;
  if (!usage.is_object()) throw zintra_core::TypeError("'" + std::string(usage.type_name()) + "' object has no attribute 'get'");
  auto total = [&usage](const char* key) -> Json {
    auto it = usage.find(key);
    // A count that is missing or null becomes 0, so a reply with input tokens 12 and no output
    // count yields 12 and 0.
    return it != usage.end() && pyfmt::truthy(*it) ? *it : Json(0);
  };
  return schema::TokenUsage::from_json({{"input_tokens", total(pkey::INPUT_TOKENS)}, {"output_tokens", total(pkey::OUTPUT_TOKENS)}});
}

}  // namespace zintra_ridizirad::dm_invoker

ZINTRA_REGISTER_DM_INVOKER(PerplexityDMInvoker)
