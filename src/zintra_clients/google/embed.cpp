// client.aio.models.embed_content: the three embedding routes of the Gemini API and Vertex AI, and
// one answer shape for all of them.
#include <string_view>
#include <utility>
#include <vector>

#include "zintra_clients/google/client.hpp"
#include "zintra_clients/google/config.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/text/json_dump.hpp"
#include "zintra_core/text/json_loads.hpp"
#include "zintra_core/text/pyfmt.hpp"

namespace zintra_clients::google {

namespace {

// Being [[noreturn]], this lets check_element call it in place of a return; the message names the
// JSON type found, not the value.
[[noreturn]] void unsupported(const char* what, const Json& value) {
  throw zintra_core::ValueError(std::string("Unsupported ") + what + " type: " + std::string(value.type_name()));
}

// Checks one element of the caller's list: a text, a part (an object), a list of texts and parts,
// or a Content (an object with "parts").
void check_element(const Json& element) {
  // Text and objects pass without a look inside, so an object's keys and its "parts" are not
  // checked here.
  if (element.is_string() || element.is_object()) return;
  if (!element.is_array()) unsupported("content", element);
  // Lists nest one level only: a list inside this list is rejected. An empty inner list passes.
  for (const Json& item : element)
    if (!item.is_string() && !item.is_object()) unsupported("part", item);
}

// The request body as text, written in one pass into a string reserved to its size: bytes (an
// inline part's data given as Json::binary) are base64-encoded straight into the body, so a large
// attachment is held once as bytes and once as the body's text, never as a third copy.
class BodyWriter {
 public:
  // Pass 1 counts, pass 2 writes.
  explicit BodyWriter(bool counting) : counting_(counting) {}

  // Body text reaches the output through here or base64(), and both branch on counting_. Anything
  // appended to out_ by another way would be missing from the reserved size.
  void raw(std::string_view text) {
    if (counting_) {
      size_ += text.size();
    } else {
      out_ += text;
    }
  }

  // Walks objects and arrays by hand instead of dumping the whole tree, so that a binary value at
  // any depth reaches base64().
  void value(const Json& v) {
    switch (v.type()) {
      case Json::value_t::object: {
        raw("{");
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
          if (!first) raw(",");
          first = false;
          key(it.key());
          value(it.value());
        }
        raw("}");
        return;
      }
      case Json::value_t::array: {
        raw("[");
        for (std::size_t i = 0; i < v.size(); ++i) {
          if (i > 0) raw(",");
          value(v[i]);
        }
        raw("]");
        return;
      }
      case Json::value_t::binary: {
        const auto& bytes = v.get_binary();
        raw("\"");
        // The base64 alphabet holds no character that JSON must escape, so plain quotes around it
        // are enough.
        base64(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
        raw("\"");
        return;
      }
      default:
        // Scalars are dumped in both passes, so the count includes quotes and escapes: a text
        // holding one newline counts as four characters.
        raw(v.dump());
    }
  }

  void key(std::string_view name) {
    // Goes through Json so that quotes and control characters in a key are escaped.
    raw(Json(std::string(name)).dump());
    raw(":");
  }

  // One element of the caller's list as one Content.
  void content(const Json& element) {
    // An object with "parts" is already a Content and goes out as it is, its own role included;
    // everything else is wrapped below as a user turn.
    if (element.is_object() && element.contains("parts")) {
      value(element);
      return;
    }
    raw(R"({"role":"user","parts":[)");
    auto part = [&](const Json& item) {
      if (item.is_string()) {
        raw(R"({"text":)");
        value(item);
        raw("}");
      } else {
        value(item);
      }
    };
    // An inner list becomes several parts of one Content: ["a", "b"] gives parts
    // [{"text":"a"},{"text":"b"}] and asks for one embedding, while "a" and "b" as separate
    // elements ask for two.
    if (element.is_array()) {
      for (std::size_t i = 0; i < element.size(); ++i) {
        if (i > 0) raw(",");
        part(element[i]);
      }
    } else {
      part(element);
    }
    raw("]}");
  }

  // Only the counting pass adds to this; on a writing instance it stays 0.
  std::size_t size() const noexcept { return size_; }
  void reserve(std::size_t n) { out_.reserve(n); }
  // Moves the text out, so call it once, after the last write.
  std::string take() { return std::move(out_); }

 private:
  void base64(const unsigned char* data, std::size_t n) {
    if (counting_) {
      // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8,
      // and 0 bytes give 0.
      size_ += (n + 2) / 3 * 4;
      return;
    }
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::size_t i = 0;
    // Whole groups only; zero, one or two bytes are left for the padded tail.
    for (; i + 3 <= n; i += 3) {
      const unsigned v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
      const char quad[4] = {alphabet[(v >> 18) & 63], alphabet[(v >> 12) & 63], alphabet[(v >> 6) & 63], alphabet[v & 63]};
      out_.append(quad, 4);
    }
    // One leftover byte fills two characters and two "=", two bytes fill three and one "=". The
    // single byte 0x4D gives v = 0x4D0000, indices 19 and 16, so "TQ==".
    if (const std::size_t rest = n - i) {
      unsigned v = data[i] << 16;
      if (rest == 2) v |= data[i + 1] << 8;
      const char quad[4] = {alphabet[(v >> 18) & 63], alphabet[(v >> 12) & 63], rest == 2 ? alphabet[(v >> 6) & 63] : '=',
                            '='};
      out_.append(quad, 4);
    }
  }

  bool counting_;
  std::size_t size_ = 0;
  std::string out_;
};

// Writes the body with `write(writer)` twice: once to size it, once into the reserved text.
template <class Write>
std::string write_body(Write&& write) {
  // The callback runs twice and must emit the same text both times: it may not move from or change
  // what it captures.
  BodyWriter counter(true);
  write(counter);
  BodyWriter writer(false);
  writer.reserve(counter.size());
  write(writer);
  return writer.take();
}

// The model id without its path ("publishers/google/models/x" → "x"), as the SDK tests it.
std::string_view model_id_of(std::string_view model) {
  const std::size_t slash = model.rfind('/');
  return slash == std::string_view::npos ? model : model.substr(slash + 1);
}

// `config`'s fields that `names` lists, in the config's order.
Json pick(const Json& config, std::initializer_list<std::string_view> names) {
  // Fields not listed are dropped without an error, and listed names the config lacks are simply
  // absent, so the result can be empty.
  Json out = Json::object();
  for (auto it = config.begin(); it != config.end(); ++it)
    for (std::string_view name : names)
      if (it.key() == name) out[it.key()] = it.value();
  return out;
}

// The one text of an element for the predict route, or nullptr when it holds anything else.
const Json* only_text(const Json& element) {
  // The result points into `element` and is valid only as long as that is.
  const Json* part = &element;
  if (element.is_array()) {
    if (element.size() != 1) return nullptr;
    part = &element.front();
  } else if (element.is_object() && element.contains("parts")) {
    const Json& parts = element["parts"];
    // Several parts are refused, not joined: {"parts":["a","b"]} gives nullptr.
    if (!parts.is_array() || parts.size() != 1) return nullptr;
    part = &parts.front();
  }
  if (part->is_string()) return part;
  // A text part with a second key is refused too, since returning the text alone would lose that
  // key.
  if (part->is_object() && part->size() == 1 && part->contains("text") && (*part)["text"].is_string())
    return &(*part)["text"];
  return nullptr;
}

// A reply of embeddings as {"embeddings": [...]}, the values moved, never copied.
Json embeddings_of(Json reply) {
  // When the reply has no "embeddings", the answer is an empty object, not an object with an empty
  // list.
  Json out = Json::object();
  if (reply.is_object())
    if (auto it = reply.find("embeddings"); it != reply.end()) out["embeddings"] = std::move(*it);
  return out;
}

}  // namespace

Task<Json> AsyncModels::embed_content(std::string model, Json contents, Kwargs config) {
  // These point into `contents`, which lives in this coroutine's frame until the inner call has
  // finished. A `contents` that is no array leaves the list empty, which the other overload
  // rejects.
  std::vector<const Json*> elements;
  if (contents.is_array())
    for (const Json& element : contents) elements.push_back(&element);
  auto pending = embed_content(std::move(model), std::move(elements), std::move(config));
  co_return co_await std::move(pending);
}

// The pointers must not be null and are read only while the body is built, before the request is
// awaited.
Task<Json> AsyncModels::embed_content(std::string model, std::vector<const Json*> contents, Kwargs config) {
  if (contents.empty()) throw zintra_core::ValueError("contents are required");
  for (const Json* element : contents) check_element(*element);
  const Json encoded = encode_embed_content_config(config);
  const std::string path = client_.model_path(model);
  Client::ApiRequest api{.method = "POST"};
  // Chosen together with the body and path, and read again after the reply to pick its decoding.
  // Both batch endpoints share the default.
  enum class Route { batch, single, predict } route = Route::batch;
  std::string body;

  if (!client_.vertexai()) {
    // Pairs of the encoded key, which is looked up, and the snake_case name, which the error
    // shows.
    static constexpr std::pair<std::string_view, std::string_view> kVertexOnly[] = {
        {"mimeType", "mime_type"},
        {"autoTruncate", "auto_truncate"},
        {"documentOcr", "document_ocr"},
        {"audioTrackExtraction", "audio_track_extraction"}};
    for (const auto& [wire, name] : kVertexOnly)
      if (encoded.contains(wire)) throw zintra_core::ValueError(std::string(name) + " parameter is not supported in Gemini API.");
    const Json settings = pick(encoded, {"taskType", "title", "outputDimensionality"});
    // Held as Json so that value() quotes and escapes it; each request in the batch repeats it.
    const Json model_field = path;
    body = write_body([&](BodyWriter& w) {
      w.raw(R"({"requests":[)");
      for (std::size_t i = 0; i < contents.size(); ++i) {
        if (i > 0) w.raw(",");
        w.raw(R"({"content":)");
        w.content(*contents[i]);
        for (auto it = settings.begin(); it != settings.end(); ++it) {
          w.raw(",");
          w.key(it.key());
          w.value(it.value());
        }
        w.raw(R"(,"model":)");
        w.value(model_field);
        w.raw("}");
      }
      w.raw("]}");
    });
    api.path = path + ":batchEmbedContents";
  } else if (const std::string_view id = model_id_of(model);
             id.find("gemini") != std::string_view::npos || id.find("maas") != std::string_view::npos) {
    // The id is the last path segment, so "gemini" or "maas" elsewhere in the path does not select
    // this branch. Here the settings sit in a nested object, not beside the content.
    const Json settings =
        pick(encoded, {"taskType", "title", "outputDimensionality", "autoTruncate", "documentOcr", "audioTrackExtraction"});
    // Shared by the single and batch bodies, so one element looks the same in both.
    auto request = [&](BodyWriter& w, const Json& element) {
      w.raw(R"({"content":)");
      w.content(element);
      if (!settings.empty()) {
        w.raw(R"(,"embedContentConfig":)");
        w.value(settings);
      }
      w.raw("}");
    };
    // One element goes out as a bare request without the "requests" list, and its reply carries a
    // singular "embedding".
    if (contents.size() == 1) {
      route = Route::single;
      body = write_body([&](BodyWriter& w) { request(w, *contents.front()); });
      api.path = path + ":embedContent";
    } else {
      if (id.find("maas") != std::string_view::npos)
        throw zintra_core::ValueError("The embedContent API for this model only supports one content at a time.");
      body = write_body([&](BodyWriter& w) {
        w.raw(R"({"requests":[)");
        for (std::size_t i = 0; i < contents.size(); ++i) {
          if (i > 0) w.raw(",");
          request(w, *contents[i]);
        }
        w.raw("]}");
      });
      api.path = path + ":batchEmbedContents";
    }
  } else {
    route = Route::predict;
    // These are repeated on each instance, while the dimension and truncation settings apply to
    // the whole call and go into "parameters" below.
    const Json settings = pick(encoded, {"taskType", "title", "mimeType"});
    Json instances = Json::array();
    for (const Json* element : contents) {
      // One element that is not a single text fails the whole call before anything is sent.
      const Json* text = only_text(*element);
      if (!text)
        throw zintra_core::ValueError("Only text contents can be embedded with model " + zintra_core::pyfmt::repr(model) +
                                      " on Vertex AI. Use a Gemini embedding model for other contents and retry.");
      Json instance = Json::object();
      instance["content"] = *text;
      // The predict API's own names.
      for (auto it = settings.begin(); it != settings.end(); ++it)
        instance[it.key() == "taskType" ? std::string("task_type") : it.key()] = it.value();
      instances.push_back(std::move(instance));
    }
    Json predict = Json::object();
    predict["instances"] = std::move(instances);
    if (Json parameters = pick(encoded, {"outputDimensionality", "autoTruncate"}); !parameters.empty())
      predict["parameters"] = std::move(parameters);
    // Only texts get this far, so there are no bytes to encode and an ordinary dump will do.
    body = zintra_core::text::dump_json(predict);
    api.path = path + ":predict";
  }
  api.raw_body = std::make_pair(std::string("application/json"), std::move(body));

  auto sending = client_.send(std::move(api));
  transport::Response response = co_await std::move(sending);
  Json reply = zintra_core::text::json_loads_bytes(response.body);
  response.body.clear();
  switch (route) {
    case Route::batch: co_return embeddings_of(std::move(reply));
    case Route::single: {
      Json out = Json::object();
      // Set before the lookup, so a reply without "embedding" still answers with an empty list.
      out["embeddings"] = Json::array();
      if (reply.is_object())
        if (auto it = reply.find("embedding"); it != reply.end()) out["embeddings"].push_back(std::move(*it));
      co_return out;
    }
    case Route::predict: {
      Json out = Json::object();
      out["embeddings"] = Json::array();
      if (reply.is_object())
        if (auto predictions = reply.find("predictions"); predictions != reply.end() && predictions->is_array())
          for (Json& prediction : *predictions) {
            // A prediction without "embeddings" becomes an empty object instead of being skipped,
            // so entry i still belongs to prediction i.
            Json entry = prediction.is_object() && prediction.contains("embeddings") ? std::move(prediction["embeddings"])
                                                                                      : Json::object();
            out["embeddings"].push_back(std::move(entry));
          }
      co_return out;
    }
  }
  // Each Route value returns inside the switch; this only gives the coroutine a result on the path
  // after it.
  co_return Json::object();
}

}  // namespace zintra_clients::google
