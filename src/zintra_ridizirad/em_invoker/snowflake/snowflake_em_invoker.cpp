// SnowflakeEMInvoker: the AI_EMBED statement of a batch, the connection kept from the first
// non-empty batch on, and the reading of the vectors.
#include "zintra_ridizirad/em_invoker/snowflake_em_invoker.hpp"

#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "zintra_clients/snowflake/client.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/text/json_loads.hpp"
#include "zintra_core/utils/imports.hpp"
#include "zintra_ridizirad/em_invoker/em_invoker_registry.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "../provider_names.hpp"

namespace zintra_ridizirad::em_invoker {

using zintra_clients::snowflake::SqlApiClient;

namespace {

constexpr const char* kClassName = "SnowflakeEMInvoker";

// AI_EMBED_ROW around its "{idx}", split once.
struct RowPieces {
  std::string_view head;
  std::string_view tail;
};

// Both pieces are views into AI_EMBED_ROW, so nothing is copied and building a statement allocates
// for its output alone. The template has to contain "{idx}": without it find gives npos, and npos
// + 5 wraps round to 4, which would cut the tail at an arbitrary place instead of failing.
RowPieces row_pieces() {
  constexpr std::string_view row = AI_EMBED_ROW;
  constexpr std::string_view marker = "{idx}";
  const std::size_t at = row.find(marker);
  return {row.substr(0, at), row.substr(at + marker.size())};
}

}  // namespace

// Fills "{unions}" in AI_EMBED_QUERY with one numbered row per text, counted from 0: for count 2
// the filling is head "0" tail, UNION_ALL, head "1" tail. The texts themselves never enter the
// statement; do_invoke passes them as parameters. A count of 0 would leave the filling empty, and
// do_invoke returns before that case arises.
std::string build_ai_embed_statement(std::size_t count) {
  constexpr std::string_view query = AI_EMBED_QUERY;
  constexpr std::string_view marker = "{unions}";
  constexpr std::string_view union_all = UNION_ALL;
  static const RowPieces row = row_pieces();
  const std::size_t at = query.find(marker);
  std::string out;
  // The 6 is room for the row number's digits, enough up to 999999; a longer number costs at most
  // a reallocation.
  out.reserve(query.size() + count * (row.head.size() + row.tail.size() + union_all.size() + 6));
  out.append(query.substr(0, at));
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out.append(union_all);
    out.append(row.head);
    out.append(std::to_string(i));
    out.append(row.tail);
  }
  out.append(query.substr(at + marker.size()));
  return out;
}

// Takes the vector from the second column of each row. A row that is no array or has fewer than
// two cells is handed to to_vector as null together with its index, so bad rows take the same path
// as bad cells.
std::vector<Vector> read_ai_embed_vectors(std::vector<Json> rows) {
  static const Json missing;
  std::vector<Vector> vectors;
  vectors.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Json& cell = rows[i].is_array() && rows[i].size() > 1 ? rows[i][1] : missing;
    // A cell may arrive as JSON text, such as "[0.1, 0.2]", or as a value already parsed; the text
    // form needs one more parse before to_vector can read numbers from it.
    if (cell.is_string()) {
      const Json parsed = zintra_core::text::json_loads(cell.get_ref<const std::string&>());
      vectors.push_back(to_vector(parsed, i));
    } else {
      vectors.push_back(to_vector(cell, i));
    }
    // Has to stay the last step of the iteration, since cell is a reference into this row.
    rows[i] = nullptr;  // each row's text dropped once read
  }
  return vectors;
}

// Held through a shared_ptr so that a coroutine waiting on the mutex can own the slot itself,
// whatever becomes of the invoker meanwhile.
struct SnowflakeEMInvoker::ConnectionSlot {
  zintra_core::concurrency::AsyncMutex mutex;
  std::shared_ptr<SqlApiClient> connection;
};

const EMInvokerClassInfo& SnowflakeEMInvoker::info() {
  static const EMInvokerClassInfo record{.class_name = kClassName};
  return record;
}

SnowflakeEMInvoker::SnowflakeEMInvoker(Passkey key, Options options)
    : BaseEMInvoker(key, schema::ModelId{schema::ModelProvider::SNOWFLAKE, options.model_name, std::nullopt},
                    std::move(options.common)),
      connection_config_(std::move(options.connection_config)),
      slot_(std::make_shared<ConnectionSlot>()) {}

SnowflakeEMInvoker::~SnowflakeEMInvoker() = default;

std::shared_ptr<SnowflakeEMInvoker> SnowflakeEMInvoker::create(Options options) {
  return make<SnowflakeEMInvoker>(std::move(options));
}

std::shared_ptr<SnowflakeEMInvoker> SnowflakeEMInvoker::from_kwargs(const Kwargs& kwargs) {
  const EMInitKeywords read(kwargs, kClassName, {"model_name", "connection_config"});
  Options options;
  options.model_name = read.required_text("model_name");
  // Required, and JSON null is a value of the wrong type rather than an absent mapping.
  auto config = read.value("connection_config");
  // The next line dereferences config, so raise_missing must not return.
  if (!config) read.raise_missing("connection_config");
  if (!config->is_object()) read.raise_wrong_type("connection_config", *config);
  options.connection_config = std::move(*config);
  options.common = read.common();
  return create(std::move(options));
}

// Null until a non-empty batch has opened the connection.
std::shared_ptr<const SqlApiClient> SnowflakeEMInvoker::connection() const { return slot_->connection; }

Task<std::shared_ptr<SqlApiClient>> SnowflakeEMInvoker::open_connection(Json connection_config) {
  zintra_clients::snowflake::ConnectOptions options;
  options.refuse_password = [] { throw exceptions::RidiziradValueError(zintra_clients::snowflake::kPasswordRefusal); };
  co_return SqlApiClient::connect(connection_config, std::move(options));
}

// Opens the connection at most once for concurrent batches: a quick look without the lock, then a
// second look under it. If opening throws, the slot stays empty and the next batch tries again,
// which is why connection_config_ is passed as a copy and kept.
Task<std::shared_ptr<SqlApiClient>> SnowflakeEMInvoker::connection_for_batch() {
  std::shared_ptr<ConnectionSlot> slot = slot_;
  if (slot->connection) co_return slot->connection;
  auto locking = slot->mutex.lock();
  auto guard = co_await std::move(locking);
  // Another caller may have opened it while this one waited.
  if (!slot->connection) {
    auto opening = open_connection(connection_config_);
    std::shared_ptr<SqlApiClient> opened = co_await std::move(opening);
    slot->connection = std::move(opened);
  }
  co_return slot->connection;
}

Task<std::vector<Vector>> SnowflakeEMInvoker::do_invoke(EMBatch batch, Kwargs) {
  // Two parameters per row, model then text, so texts a and b give [model, a, model, b]. This
  // order has to match the placeholders in AI_EMBED_ROW. An entry that isn't text throws here,
  // before a connection is opened.
  std::vector<Json> params;
  params.reserve(batch.size() * 2);
  const Json model = model_name();
  for (const auto& entry : batch) {
    const auto* content = std::get_if<EMContent>(&entry);
    const auto* text = content ? std::get_if<std::string>(content) : nullptr;
    if (!text)
      throw exceptions::RidiziradTypeError("This model only supports text (str) content. Pass text content and retry.");
    params.push_back(model);
    params.emplace_back(*text);
  }
  // An empty batch neither needs the package nor opens a connection.
  if (batch.empty()) co_return std::vector<Vector>{};
  zintra_core::utils::check_optional_packages("snowflake.connector", {"snowflake"});

  auto connecting = connection_for_batch();
  std::shared_ptr<SqlApiClient> connection = co_await std::move(connecting);
  auto executing = connection->execute(build_ai_embed_statement(batch.size()), std::move(params));
  std::vector<Json> rows = co_await std::move(executing);

  // Rows in the order received: the statement orders them by position.
  std::vector<Vector> vectors = read_ai_embed_vectors(std::move(rows));
  co_return vectors;
}

}  // namespace zintra_ridizirad::em_invoker

ZINTRA_REGISTER_EM_INVOKER(SnowflakeEMInvoker)
