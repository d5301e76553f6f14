// The Files, Batches and Vector Stores calls and cursor paging, over `AsyncOpenAI::send`.
#include <bit>
#include <cstdint>

#include <boost/asio/this_coro.hpp>

#include "zintra_clients/openai/client.hpp"
#include "zintra_clients/transport/multipart.hpp"
#include "zintra_clients/transport/url.hpp"
#include "zintra_core/text/base64.hpp"
#include "zintra_core/text/json_loads.hpp"
#include "zintra_core/text/json_loads_taking.hpp"
#include "zintra_core/text/json_scan.hpp"
#include "zintra_core/text/pyfmt.hpp"

namespace zintra_clients::openai {

namespace pyfmt = zintra_core::pyfmt;

namespace {

// Vector stores still belong to the Assistants API family: the service asks for this header.
const transport::Headers& assistants_beta() {
  static const transport::Headers headers{{"OpenAI-Beta", "assistants=v2"}};
  return headers;
}

using provider::path_segment;

Task<Json> call_json(AsyncOpenAI& client, ApiRequest api) { return client.core().send_json(std::move(api)); }

Task<Page> call_page(AsyncOpenAI& client, ApiRequest api) {
  auto pending = call_json(client, std::move(api));
  Json body = co_await std::move(pending);
  co_return Page{std::move(body)};
}

}  // namespace

const Json& Page::data() const {
  static const Json empty = Json::array();
  auto it = body.find("data");
  return it != body.end() && it->is_array() ? *it : empty;
}

bool Page::has_more() const {
  auto it = body.find("has_more");
  return it != body.end() && it->is_boolean() && it->get<bool>();
}

// ---------------------------------------------------------------------------------------------
// Cursor paging

// The cursor is the last item's id: a server that repeats a page repeats its cursor, and the
// repeated page is not read again.
CursorPager::CursorPager(AsyncOpenAI& client, std::string path, Kwargs params, transport::Headers fixed_headers)
    : provider::Pager(
          [&client, path = std::move(path), params = std::move(params),
           headers = std::move(fixed_headers)](const std::optional<std::string>& cursor) -> Task<Json> {
            Kwargs page_params = params;
            if (cursor) page_params.update("after", *cursor);
            return call_json(client, ApiRequest{.method = "GET", .path = path, .headers = headers,
                                                .params = std::move(page_params)});
          },
          [](Json& body) {
            PageItems page;
            if (body.is_object() && body.contains("data") && body["data"].is_array()) page.items = std::move(body["data"]);
            // An empty page ends the listing, as does a page that says there is no more.
            if (page.items.empty()) return page;
            const Json& last = page.items.back();
            if (last.is_object() && last.contains("id") && last["id"].is_string()) page.next = last["id"].get<std::string>();
            auto has_more = body.find("has_more");
            page.has_more = !(has_more != body.end() && has_more->is_boolean() && !has_more->get<bool>());
            return page;
          },
          OnRepeat::DropPage) {}

// ---------------------------------------------------------------------------------------------
// Embeddings

namespace {

// The request of an embeddings call, and whether its base64 vectors are to be decoded: without
// an "encoding_format" the call asks for base64 (a quarter of the text of the numbers).
struct EmbeddingsCall {
  ApiRequest api;
  bool decode = false;
};

EmbeddingsCall embeddings_call(Json input, Json model, Kwargs params) {
  provider::refuse_collisions(params, "AsyncEmbeddings.create", {"input", "model"});
  const std::optional<Json> asked = params.find("encoding_format");
  const bool decode = !asked || (asked->is_string() && asked->get_ref<const std::string&>() == "base64");
  if (!asked) params.update("encoding_format", "base64");
  // Room for the parameters merged into it too: a growing ordered object copies its members.
  Json body = Json::object();
  body.get_ref<Json::object_t&>().reserve(2 + params.size());
  body["input"] = std::move(input);
  body["model"] = std::move(model);
  return {ApiRequest{.method = "POST", .path = "embeddings", .body = std::move(body), .params = std::move(params)},
          decode};
}

// A base64 embedding's text as its bytes, or as text where it does not decode.
Json packed_bytes(std::string_view text) {
  std::string bytes;
  try {
    bytes = zintra_core::text::base64_decode(text);
  } catch (const zintra_core::ValueError&) {
    return Json(std::string(text));
  }
  // From the bytes as bytes: a copy of char iterators into unsigned chars goes a byte at a time.
  const auto* first = reinterpret_cast<const std::uint8_t*>(bytes.data());
  return Json::binary(Json::binary_t::container_type(first, first + bytes.size()));
}

const std::vector<zintra_core::text::JsonPathStep>& embedding_path() {
  static const std::vector<zintra_core::text::JsonPathStep> path{{"data"}, zintra_core::text::kAnyItem, {"embedding"}};
  return path;
}

// The reply's JSON, each base64 embedding of "data" decoded to its bytes as the reply is read.
// A text that does not decode stays text: its error is raised in list order once the whole reply
// has been read, as when the items are decoded after reading (a malformed reply fails first).
Json read_packed(const std::string& body) {
  static const zintra_core::text::TakenValues embeddings{.path = embedding_path(), .take = packed_bytes};
  return zintra_core::text::json_loads_bytes(body, embeddings);
}

// read_packed(), with each embedding that decodes to whole float32 values widened into `vectors`
// instead, an empty binary value of subtype its position there standing in its place.
Json read_widened(const std::string& body, std::vector<Embeddings::WidenedVector>& vectors) {
  const zintra_core::text::TakenValues embeddings{
      .path = embedding_path(), .take = [&vectors](std::string_view text) -> Json {
        Embeddings::WidenedVector vector;
        if (!zintra_core::text::append_float32_base64(text, vector.values, &vector.finite)) return packed_bytes(text);
        vectors.push_back(std::move(vector));
        return Json::binary({}, vectors.size() - 1);
      }};
  return zintra_core::text::json_loads_bytes(body, embeddings);
}

// Replies up to this size are widened as they are read: their text and their numbers are then
// held together (two and a half times the bytes). A larger reply keeps the bytes while its text
// is alive, and the text goes before the numbers are made. The bound stays small: with text and
// numbers of a reply of a few hundred kilobytes alive at once, freeing them left a top of the heap
// above glibc's trim threshold, which gave the pages back after every call and faulted them in
// again on the next (100 texts: a millisecond of system time a call, twice the whole raw read).
constexpr std::size_t kWidenedReply = std::size_t(32) << 10;

// Raises the error of the first base64 embedding of "data" that is not a whole number of float32
// values, in list order; every other one is then packed.
void check_packed(Json& reply) {
  if (!reply.is_object()) return;
  auto data = reply.find("data");
  if (data == reply.end() || !data->is_array()) return;
  for (Json& item : *data) {
    if (!item.is_object()) continue;
    auto embedding = item.find("embedding");
    if (embedding == item.end()) continue;
    if (embedding->is_binary()) {
      if (embedding->get_binary().size() % 4 != 0)
        throw zintra_core::ValueError("buffer size must be a multiple of element size");
    } else if (embedding->is_string()) {
      // Raises the decoding error the text gave while the reply was read.
      const std::vector<double> values = zintra_core::text::decode_float32_base64(embedding->get_ref<const std::string&>());
      Json::binary_t::container_type bytes(values.size() * sizeof(float));
      for (std::size_t i = 0; i < values.size(); ++i) {
        const auto raw = std::bit_cast<std::uint32_t>(static_cast<float>(values[i]));
        for (std::size_t b = 0; b < sizeof(float); ++b) bytes[i * sizeof(float) + b] = static_cast<std::uint8_t>(raw >> (8 * b));
      }
      *embedding = Json::binary(std::move(bytes));
    }
  }
}

}  // namespace

std::vector<double> Embeddings::float32_values(const Json::binary_t& bytes) {
  std::vector<double> out(bytes.size() / sizeof(float));
  const unsigned char* in = bytes.data();
  // Assembled byte by byte (one load where the machine is little-endian), so that the loop vectorises.
  for (std::size_t i = 0; i < out.size(); ++i) {
    const unsigned char* at = in + i * sizeof(float);
    const std::uint32_t raw = std::uint32_t{at[0]} | std::uint32_t{at[1]} << 8 | std::uint32_t{at[2]} << 16 |
                              std::uint32_t{at[3]} << 24;
    out[i] = std::bit_cast<float>(raw);
  }
  return out;
}

Task<Json> Embeddings::create_packed(Json input, Json model, Kwargs params) {
  EmbeddingsCall call = embeddings_call(std::move(input), std::move(model), std::move(params));
  if (!call.decode) {
    auto pending = call_json(client_, std::move(call.api));
    co_return co_await std::move(pending);
  }
  auto pending = client_.core().send(std::move(call.api));
  transport::Response response = co_await std::move(pending);
  Json reply = provider::guard_memory("reading a reply as JSON", [&] { return read_packed(response.body); });
  std::string().swap(response.body);  // the text goes before the vectors are made of its bytes
  check_packed(reply);
  co_return reply;
}

namespace {

// create_widened()'s reading of a base64 reply's text, which goes before the bytes are checked.
Embeddings::Widened widened_of(std::string& body) {
  Embeddings::Widened out;
  out.reply = provider::guard_memory("reading a reply as JSON", [&] {
    return body.size() <= kWidenedReply ? read_widened(body, out.vectors) : read_packed(body);
  });
  std::string().swap(body);
  check_packed(out.reply);
  return out;
}

// Replies up to this size are tried as the plain shape. A larger one (thousands of vectors) is
// read as create_widened() reads it: its freed memory then stays in the heap for the next call
// (the 10,000-text call's resident peak was 1.09 times its vectors that way, 1.36 with its
// vectors widened from float32 values freed one by one, whose heap glibc gave back after each call).
constexpr std::size_t kPlainReply = std::size_t(4) << 20;

// A base64 embedding of a plain reply, decoded to its float32 values while the reply is read, to be
// widened once the reply's text is gone (see read_plain).
struct PackedVector {
  std::unique_ptr<float[]> values;
  std::size_t count = 0;
};

// The vectors of a reply in the plain shape (see Embeddings::create_vectors); false for any other
// text, whatever `vectors` and `packed` then hold. Each member and item is read once as it comes:
// anything the scanner does not take as json_loads would (malformed text, an escape it leaves
// alone), a member json_loads would keep the last of (a repeated "data", "embedding" or "index"),
// a vector that would fail its checks or a position out of place ends the reading, and json_loads
// reads the whole text afresh, with its errors. A reply up to kWidenedReply is widened straight
// into `vectors` as it is read; a larger one comes as its float32 values into `packed` (its text
// and its numbers held together would be two and a half times the text: with the heap's
// bookkeeping of freed memory, glibc gave the pages back after every call, see kWidenedReply).
bool read_plain(std::string_view body, std::vector<std::vector<double>>& vectors, std::vector<PackedVector>& packed) {
  const bool widen = body.size() <= kWidenedReply;
  zintra_core::text::JsonScanner scan(body);
  std::string buffer;  // an embedding's text with escapes, decoded
  bool data_seen = false;
  bool indexed = false;  // the first item had an index: every one must
  std::size_t position = 0;
  const auto embedding = [&]() {
    std::string_view text;
    if (!scan.string(text, buffer)) return false;
    bool finite = false;
    if (widen) {
      std::vector<double> values;
      if (!zintra_core::text::append_float32_base64(text, values, &finite) || !finite || values.empty()) return false;
      vectors.push_back(std::move(values));
      return true;
    }
    const std::size_t count = zintra_core::text::float32_base64_count(text);
    if (count == 0 || count == std::string_view::npos) return false;
    PackedVector vector{std::make_unique_for_overwrite<float[]>(count + 1), count};
    if (!zintra_core::text::decode_float32_base64_into(text, vector.values.get(), finite) || !finite) return false;
    packed.push_back(std::move(vector));
    return true;
  };
  const auto item = [&]() {
    bool embedding_seen = false, index_seen = false;
    const bool read = scan.object(
        [&](std::string_view key) {
          if (key == "embedding") {
            if (embedding_seen) return false;
            embedding_seen = true;
            return embedding();
          }
          if (key == "index") {
            if (index_seen) return false;
            index_seen = true;
            std::int64_t index = 0;
            return scan.integer(index) && index == static_cast<std::int64_t>(position);
          }
          return scan.skip_value(3);
        },
        2);
    if (!read || !embedding_seen) return false;
    if (position == 0) indexed = index_seen;
    ++position;
    return index_seen == indexed;
  };
  const bool read = scan.object([&](std::string_view key) {
    if (key != "data") return scan.skip_value(1);
    if (data_seen) return false;
    data_seen = true;
    return scan.array(item, 1);
  });
  return read && data_seen && scan.at_end();
}

}  // namespace

Task<Embeddings::Widened> Embeddings::create_widened(Json input, Json model, Kwargs params) {
  EmbeddingsCall call = embeddings_call(std::move(input), std::move(model), std::move(params));
  if (!call.decode) {
    Widened out;
    auto pending = call_json(client_, std::move(call.api));
    out.reply = co_await std::move(pending);
    co_return out;
  }
  auto pending = client_.core().send(std::move(call.api));
  transport::Response response = co_await std::move(pending);
  co_return widened_of(response.body);
}

Task<Embeddings::Vectors> Embeddings::create_vectors(Json input, Json model, Kwargs params) {
  EmbeddingsCall call = embeddings_call(std::move(input), std::move(model), std::move(params));
  Vectors out;
  if (!call.decode) {
    auto pending = call_json(client_, std::move(call.api));
    out.widened.reply = co_await std::move(pending);
    co_return out;
  }
  auto pending = client_.core().send(std::move(call.api));
  transport::Response response = co_await std::move(pending);
  std::vector<PackedVector> packed;
  out.plain = response.body.size() <= kPlainReply && provider::guard_memory("reading a reply as JSON", [&] {
    return read_plain(response.body, out.values, packed);
  });
  if (!out.plain) {
    std::vector<std::vector<double>>().swap(out.values);
    std::vector<PackedVector>().swap(packed);
    out.widened = widened_of(response.body);
    co_return out;
  }
  if (packed.empty()) co_return out;
  std::string().swap(response.body);  // the text goes before the vectors are made of its values
  // Each item's values go once widened: the values and the vectors are not both held whole. (As
  // the invoker's widening of a reply's bytes, outside the reading's memory guard.)
  out.values.reserve(packed.size());
  for (PackedVector& vector : packed) {
    std::vector<double>& values = out.values.emplace_back(vector.count);
    zintra_core::text::widen_float32(reinterpret_cast<const unsigned char*>(vector.values.get()), vector.count,
                                     values.data());
    vector.values.reset();
  }
  co_return out;
}

Task<Json> Embeddings::create(Json input, Json model, Kwargs params) {
  auto pending = create_packed(std::move(input), std::move(model), std::move(params));
  Json reply = co_await std::move(pending);
  if (!reply.is_object()) co_return reply;
  auto data = reply.find("data");
  if (data == reply.end() || !data->is_array()) co_return reply;
  // Each item is replaced where it stands, so the bytes and their numbers never both exist whole
  // for more than one item.
  for (Json& item : *data) {
    if (!item.is_object()) continue;
    auto embedding = item.find("embedding");
    if (embedding == item.end() || !embedding->is_binary()) continue;
    Json numbers = Json::array();
    auto& array = numbers.get_ref<Json::array_t&>();
    const std::vector<double> values = float32_values(embedding->get_binary());
    array.reserve(values.size());
    for (double value : values) array.emplace_back(value);
    *embedding = std::move(numbers);
  }
  co_return reply;
}

// ---------------------------------------------------------------------------------------------
// Files

Task<Json> Files::create(FileUpload file, std::string purpose, Kwargs params) {
  // A form carries only its two fields here: a further keyword would otherwise be dropped unsent.
  params.expect_only("AsyncFiles.create", {"extra_headers", "extra_query", "timeout"});
  transport::MultipartEncoder form;
  form.add_file("file", file.filename, file.content_type, file.data);
  form.add_field("purpose", purpose);
  ApiRequest api{.method = "POST", .path = "files", .raw_body = std::pair{form.content_type(), std::move(form).body()},
                 .params = std::move(params)};
  return call_json(client_, std::move(api));
}

std::unique_ptr<CursorPager> Files::list(Kwargs params) {
  return std::make_unique<CursorPager>(client_, "files", std::move(params), transport::Headers{});
}

Task<Json> Files::retrieve(std::string file_id, Kwargs params) {
  ApiRequest api{.method = "GET", .path = "files/" + path_segment("file_id", file_id), .params = std::move(params)};
  return call_json(client_, std::move(api));
}

Task<std::string> Files::content(std::string file_id, Kwargs params) {
  ApiRequest api{.method = "GET", .path = "files/" + path_segment("file_id", file_id) + "/content",
                 .params = std::move(params)};
  auto pending = client_.core().download(std::move(api));
  co_return co_await std::move(pending);
}

Task<std::unique_ptr<provider::JsonLinesReader>> Files::content_lines(std::string file_id, Kwargs params) {
  ApiRequest api = client_.core().as_download(
      {.method = "GET", .path = "files/" + path_segment("file_id", file_id) + "/content", .params = std::move(params)});
  auto opening = client_.core().open(std::move(api));
  provider::OpenedBody opened = co_await std::move(opening);
  co_return std::make_unique<provider::JsonLinesReader>(std::move(opened.client), std::move(opened.body));
}

Task<Json> Files::del(std::string file_id, Kwargs params) {
  ApiRequest api{.method = "DELETE", .path = "files/" + path_segment("file_id", file_id), .params = std::move(params)};
  return call_json(client_, std::move(api));
}

// ---------------------------------------------------------------------------------------------
// Batches

Task<Json> Batches::create(std::string input_file_id, std::string endpoint, std::string completion_window,
                           Kwargs params) {
  Json body = Json::object();
  body["completion_window"] = std::move(completion_window);
  body["endpoint"] = std::move(endpoint);
  body["input_file_id"] = std::move(input_file_id);
  ApiRequest api{.method = "POST", .path = "batches", .body = std::move(body), .params = std::move(params)};
  return call_json(client_, std::move(api));
}

Task<Json> Batches::retrieve(std::string batch_id, Kwargs params) {
  ApiRequest api{.method = "GET", .path = "batches/" + path_segment("batch_id", batch_id), .params = std::move(params)};
  return call_json(client_, std::move(api));
}

Task<Page> Batches::list(Kwargs params) {
  ApiRequest api{.method = "GET", .path = "batches", .params = std::move(params)};
  return call_page(client_, std::move(api));
}

Task<Json> Batches::cancel(std::string batch_id, Kwargs params) {
  // A POST without a body, as the SDKs send it.
  ApiRequest api{.method = "POST", .path = "batches/" + path_segment("batch_id", batch_id) + "/cancel",
                 .params = std::move(params)};
  return call_json(client_, std::move(api));
}

// ---------------------------------------------------------------------------------------------
// Vector stores

Task<Json> VectorStores::create(Kwargs params) {
  ApiRequest api{.method = "POST", .path = "vector_stores", .body = Json::object(), .headers = assistants_beta(),
                 .params = std::move(params)};
  return call_json(client_, std::move(api));
}

Task<Page> VectorStores::list(Kwargs params) {
  ApiRequest api{.method = "GET", .path = "vector_stores", .headers = assistants_beta(), .params = std::move(params)};
  return call_page(client_, std::move(api));
}

Task<Json> VectorStores::del(std::string vector_store_id, Kwargs params) {
  ApiRequest api{.method = "DELETE", .path = "vector_stores/" + path_segment("vector_store_id", vector_store_id),
                 .headers = assistants_beta(), .params = std::move(params)};
  return call_json(client_, std::move(api));
}

Task<Json> VectorStoreFiles::create(std::string vector_store_id, std::string file_id, Kwargs params) {
  // The SDK's method (openai.resources.vector_stores.files.AsyncFiles) takes file_id itself.
  if (params.contains("file_id"))
    throw zintra_core::TypeError("AsyncFiles.create() got multiple values for keyword argument 'file_id'");
  Json body = Json::object();
  body["file_id"] = std::move(file_id);
  ApiRequest api{.method = "POST", .path = "vector_stores/" + path_segment("vector_store_id", vector_store_id) + "/files",
                 .body = std::move(body), .headers = assistants_beta(), .params = std::move(params)};
  return call_json(client_, std::move(api));
}

Task<Json> VectorStoreFiles::retrieve(std::string vector_store_id, std::string file_id, Kwargs params) {
  ApiRequest api{.method = "GET",
                 .path = "vector_stores/" + path_segment("vector_store_id", vector_store_id) + "/files/" + path_segment("file_id", file_id),
                 .headers = assistants_beta(), .params = std::move(params)};
  return call_json(client_, std::move(api));
}

}  // namespace zintra_clients::openai
