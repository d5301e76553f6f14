#pragma once
// SnowflakeEMInvoker: text embeddings with the Snowflake Cortex SQL function AI_EMBED, one SQL
// statement per batch (one AI_EMBED row per text, the model name and the texts bound as
// parameters), over our Snowflake layer (Snowflake's SQL API). The supported models include
// "e5-base-v2", "snowflake-arctic-embed-m-v1.5" and "snowflake-arctic-embed-l-v2.0"; the name is
// not checked here.
//
//   auto invoker = SnowflakeEMInvoker::create({.model_name = "snowflake-arctic-embed-m-v1.5",
//       .connection_config = {{"account", "myorg-myaccount"}, {"authenticator", "programmatic_access_token"},
//                             {"token", "..."}, {"warehouse", "WH"}}});
//   Vector v = co_await invoker->invoke("hello");
//
// `connection_config` holds the connector's settings (zintra_clients/snowflake/client.hpp lists
// them): a programmatic access token, a key pair (SNOWFLAKE_JWT) or OAuth; a password is refused.
// The connection is opened on the first non-empty batch and kept for the invoker's life; a failed
// opening leaves none, so the next batch tries again. Hyperparameters are accepted and ignored:
// AI_EMBED takes no run-time options.
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "zintra_core/json.hpp"
#include "zintra_core/types/kwargs.hpp"
#include "zintra_ridizirad/em_invoker/em_invoker.hpp"

namespace zintra_clients::snowflake {
class SqlApiClient;
}

namespace zintra_ridizirad::em_invoker {

// The SQL of a batch: AI_EMBED_ROW per text, `{idx}` its position, joined with UNION_ALL and put
// in place of `{unions}`. The two "%s" of a row are bound: the model name, then the text.
inline constexpr const char* UNION_ALL = " UNION ALL ";
inline constexpr const char* AI_EMBED_ROW = "SELECT {idx} AS idx, AI_EMBED(%s, %s)::ARRAY AS vector";
inline constexpr const char* AI_EMBED_QUERY = "SELECT idx, vector FROM ({unions}) ORDER BY idx";

// The statement for `count` texts (count ≥ 1); only the positions are written into it.
std::string build_ai_embed_statement(std::size_t count);

// The vectors of a result's rows, in the order received: each row's second column, parsed with
// json_loads when it is JSON text, read through to_vector() (its shape error names the row).
// The rows are consumed.
std::vector<Vector> read_ai_embed_vectors(std::vector<zintra_core::Json> rows);

class SnowflakeEMInvoker : public BaseEMInvoker {
 public:
  struct Options {
    // The Cortex embedding model, bound as AI_EMBED's first argument.
    std::string model_name;
    // The connection settings; copied, so later changes of the caller's mapping reach no
    // connection.
    zintra_core::Json connection_config = zintra_core::json_object();
    EMInvokerOptions common;
  };

  static const EMInvokerClassInfo& info();
  const EMInvokerClassInfo& class_info() const override { return info(); }

  SnowflakeEMInvoker(Passkey key, Options options);
  ~SnowflakeEMInvoker() override;
  static std::shared_ptr<SnowflakeEMInvoker> create(Options options);
  // model_name and connection_config (both required) and the common keywords; any other raises
  // TypeError "SnowflakeEMInvoker.__init__() got an unexpected keyword argument 'x'".
  static std::shared_ptr<SnowflakeEMInvoker> from_kwargs(const zintra_core::Kwargs& kwargs);

  // The open connection, or null before the first non-empty batch.
  std::shared_ptr<const zintra_clients::snowflake::SqlApiClient> connection() const;

 protected:
  // A non-text entry: RidiziradTypeError "This model only supports text (str) content. Pass text
  // content and retry.", before anything is sent. Then one statement for the batch; each row's
  // vector (JSON text or a list) read through to_vector().
  zintra_core::Task<std::vector<Vector>> do_invoke(EMBatch batch,
                                                   zintra_core::Kwargs hyperparameters) override;
  // Opens a connection from the settings (the connector's connect). Called at most once at a time,
  // and only while no connection is open.
  virtual zintra_core::Task<std::shared_ptr<zintra_clients::snowflake::SqlApiClient>> open_connection(
      zintra_core::Json connection_config);

 private:
  struct ConnectionSlot;
  // The invoker's connection, opened by the first caller that finds none; concurrent first
  // callers wait for that one.
  zintra_core::Task<std::shared_ptr<zintra_clients::snowflake::SqlApiClient>> connection_for_batch();

  zintra_core::Json connection_config_;
  std::shared_ptr<ConnectionSlot> slot_;
};

}  // namespace zintra_ridizirad::em_invoker
