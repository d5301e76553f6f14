#include "zintra_core/text/json_dump.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <string_view>

#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/json_depth.hpp"

namespace zintra_core::text {
namespace {

using Serializer = nlohmann::detail::serializer<Json>;

// What a request body's text gets at first.
constexpr std::size_t kFirstRoom = 1024;

// How each ASCII byte is written inside a string, as `dump()` writes it: 0 as itself, a letter for
// its short escape, 'u' for \u00XX.
constexpr std::array<char, 128> kEscapes = [] {
  std::array<char, 128> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = 'u';
  table['\b'] = 'b';
  table['\f'] = 'f';
  table['\n'] = 'n';
  table['\r'] = 'r';
  table['\t'] = 't';
  table['"'] = '"';
  table['\\'] = '\\';
  return table;
}();

// True when one of the eight bytes of `word` is a control byte, '"', '\\' or above 0x7F.
inline bool needs_care(std::uint64_t word) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  const auto has_zero = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
  const std::uint64_t below_space = (word - ones * 0x20) & ~word & highs;
  return ((below_space | has_zero(word ^ (ones * '"')) | has_zero(word ^ (ones * '\\')) | word) & highs) != 0;
}

bool is_ascii(std::string_view s) {
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    if (word & 0x8080808080808080ULL) return false;
  }
  for (; i < s.size(); ++i)
    if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
  return true;
}

// True when no byte of `s` needs an escape (nor is above 0x7F). Sixteen bytes a lane, four lanes a
// turn: as signed bytes, the control bytes and those above 0x7F are the ones below 0x20.
bool plain(std::string_view s) {
  using Lane = signed char __attribute__((vector_size(16)));
  const char* p = s.data();
  const std::size_t n = s.size();
  std::size_t i = 0;
  const auto marks = [](const char* at) {
    Lane v;
    std::memcpy(&v, at, sizeof v);
    return (v < 0x20) | (v == '"') | (v == '\\');
  };
  for (; i + 64 <= n; i += 64) {
    const Lane any = marks(p + i) | marks(p + i + 16) | marks(p + i + 32) | marks(p + i + 48);
    std::uint64_t halves[2];
    std::memcpy(halves, &any, sizeof halves);
    if ((halves[0] | halves[1]) != 0) return false;
  }
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c >= 0x80 || kEscapes[c] != 0) return false;
  }
  return true;
}

// Writes an ASCII string with `dump()`'s escapes.
void write_ascii_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t start = 0;  // first byte not yet written
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    if (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      if (!needs_care(word)) {
        i += 8;
        continue;
      }
    }
    const auto c = static_cast<unsigned char>(s[i]);
    const char escape = kEscapes[c];
    if (escape == 0) {
      ++i;
      continue;
    }
    out.append(s.data() + start, i - start);
    out += '\\';
    if (escape == 'u') {
      out.append("u00", 3);
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += escape;
    }
    start = ++i;
  }
  out.append(s.data() + start, n - start);
  out += '"';
}

class Writer {
  // One level of an array or object being written: past MAX_JSON_WRITE_DEPTH a RecursionError,
  // as the library's other writers raise, instead of a recursion that exhausts the stack (a value
  // built in process, by a caller, can nest any depth).
  struct Nested {
    explicit Nested(std::size_t& depth) : depth_(depth) {
      if (depth_ >= MAX_JSON_WRITE_DEPTH)
        throw RecursionError("maximum recursion depth exceeded while encoding a JSON object");
      ++depth_;
    }
    ~Nested() { --depth_; }
    Nested(const Nested&) = delete;
    Nested& operator=(const Nested&) = delete;
    std::size_t& depth_;
  };

 public:
  explicit Writer(std::string& out) : out_(out) {}
  // Writing in pieces: long plain string values are viewed, not copied.
  Writer(std::string& out, std::vector<TextPiece>& pieces, std::size_t min_view, const DeferredStrings* deferred)
      : out_(out), pieces_(&pieces), min_view_(min_view), deferred_(deferred) {}

  // Hands the text written since the last view over as a piece.
  void flush() {
    spill();
    if (out_.empty()) return;
    pieces_->emplace_back(std::move(out_));
    out_.clear();
  }

  void write(const Json& value) {
    switch (value.type()) {
      case Json::value_t::object: {
        const Nested nested(depth_);
        put('{');
        bool first = true;
        for (auto it = value.begin(); it != value.end() && !refused_; ++it) {
          if (!first) put(',');
          first = false;
          write_string(it.key(), nullptr);
          put(':');
          write(it.value());
        }
        put('}');
        return;
      }
      case Json::value_t::array: {
        const Nested nested(depth_);
        put('[');
        bool first = true;
        for (const auto& item : value) {
          if (refused_) return;
          if (!first) put(',');
          first = false;
          write(item);
        }
        put(']');
        return;
      }
      case Json::value_t::string:
        write_string(value.get_ref<const std::string&>(), &value);
        return;
      // The literals and integers as dump() writes them, without making its serializer (its
      // output adapter and indentation buffer) for a request that holds no other number.
      case Json::value_t::null:
        put("null", 4);
        return;
      case Json::value_t::boolean:
        if (value.get<bool>()) {
          put("true", 4);
        } else {
          put("false", 5);
        }
        return;
      case Json::value_t::number_integer:
        write_integer(value.get<std::int64_t>());
        return;
      case Json::value_t::number_unsigned:
        write_integer(value.get<std::uint64_t>());
        return;
      default:
        serializer().dump(value, false, false, 0);
    }
  }

  // A string written as a value: its bytes above 0x7F validated as dump() validates them.
  void write_text(const std::string& s) { write_string(s, nullptr); }

  // A writer that stops at the first string value of `bytes` or more, for a caller that sends
  // such a value otherwise.
  void refuse_strings_from(std::size_t bytes) { refuse_from_ = bytes; }
  bool refused() const noexcept { return refused_; }

  // The bytes still in the buffer, into the text.
  void spill() {
    out_.append(buffer_, used_);
    used_ = 0;
  }

 private:
  // A request is mostly punctuation and short strings: they go into a buffer on the stack first,
  // the text growing a buffer at a time rather than by a call per byte.
  static constexpr std::size_t kBuffer = 256;
  [[gnu::always_inline]] void put(char c) {
    if (used_ == kBuffer) spill();
    buffer_[used_++] = c;
  }
  [[gnu::always_inline]] void put(const char* bytes, std::size_t size) {
    if (size > kBuffer - used_) {
      spill();
      if (size > kBuffer / 2) {
        out_.append(bytes, size);
        return;
      }
    }
    std::memcpy(buffer_ + used_, bytes, size);
    used_ += size;
  }

  template <class Integer>
  void write_integer(Integer number) {
    char digits[24];
    const auto written = std::to_chars(digits, digits + sizeof digits, number);
    put(digits, static_cast<std::size_t>(written.ptr - digits));
  }

  void write_string(const std::string& s, const Json* value) {
    if (value != nullptr && s.size() >= refuse_from_) {
      refused_ = true;
      return;
    }
    if (deferred_ != nullptr && value != nullptr && !s.empty() && s.front() == '\0') {
      if (const DeferredStrings::Entry* entry = deferred_->find(s)) return write_deferred(*entry);
    }
    if (pieces_ != nullptr && value != nullptr && s.size() >= min_view_ && plain(s)) {
      put('"');
      flush();
      pieces_->emplace_back(std::string_view(s));
      put('"');
      return;
    }
    // Most keys and values of a request need no escape: one scan, one copy.
    if (plain(s)) {
      put('"');
      put(s.data(), s.size());
      put('"');
      return;
    }
    spill();
    if (is_ascii(s)) return write_ascii_string(out_, s);
    // Bytes above 0x7F: nlohmann validates them (and raises its error) as dump() does.
    if (value != nullptr) return serializer().dump(*value, false, false, 0);
    const Json copy(s);
    serializer().dump(copy, false, false, 0);
  }

  // The prefix needs no escape, nor does base64.
  void write_deferred(const DeferredStrings::Entry& entry) {
    spill();
    out_ += '"';
    out_ += entry.prefix;
    if (base64_encoded_size(entry.bytes.size()) >= min_view_) {
      flush();
      pieces_->emplace_back(Base64Of{entry.bytes});
    } else {
      base64_encode_to(out_, entry.bytes);
    }
    out_ += '"';
  }

  Serializer& serializer() {
    spill();
    if (!serializer_) serializer_.emplace(nlohmann::detail::output_adapter<char, std::string>(out_), ' ');
    return *serializer_;
  }

  std::string& out_;
  std::vector<TextPiece>* pieces_ = nullptr;
  std::size_t depth_ = 0;  // arrays and objects open
  std::size_t min_view_ = 0;
  const DeferredStrings* deferred_ = nullptr;
  std::size_t refuse_from_ = static_cast<std::size_t>(-1);
  bool refused_ = false;
  std::optional<Serializer> serializer_;
  char buffer_[kBuffer];
  std::size_t used_ = 0;
};

}  // namespace

std::string DeferredStrings::add(std::string prefix, std::string_view bytes) {
  if (!plain(prefix)) throw ValueError("a deferred string's prefix must be text that needs no escape in JSON");
  if (lead_.empty()) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::random_device random;
    lead_ += '\0';
    for (int word = 0; word < 4; ++word)
      for (std::uint32_t bits = random(), i = 0; i < 8; ++i, bits >>= 4) lead_ += kHex[bits & 0xF];
    lead_ += ':';
  }
  std::string placeholder = lead_ + std::to_string(entries_.size());
  entries_.push_back(Entry{std::move(prefix), bytes});
  return placeholder;
}

const DeferredStrings::Entry* DeferredStrings::find(std::string_view text) const {
  if (entries_.empty() || text.size() <= lead_.size() || !text.starts_with(lead_)) return nullptr;
  const char* first = text.data() + lead_.size();
  const char* last = text.data() + text.size();
  std::size_t index = 0;
  const auto [end, error] = std::from_chars(first, last, index);
  if (error != std::errc() || end != last || index >= entries_.size() || (*first == '0' && last - first > 1))
    return nullptr;
  return &entries_[index];
}

std::vector<TextPiece> dump_json_pieces(const Json& value, std::size_t min_view, const DeferredStrings* deferred) {
  std::vector<TextPiece> pieces;
  std::string text;
  // Room for a small request at once, not grown from nothing a byte at a time.
  text.reserve(kFirstRoom);
  Writer writer(text, pieces, min_view, deferred);
  writer.write(value);
  writer.flush();
  return pieces;
}

void dump_json_to(std::string& out, const Json& value) {
  Writer writer(out);
  writer.write(value);
  writer.spill();
}

void dump_json_string_to(std::string& out, const std::string& text) {
  Writer writer(out);
  writer.write_text(text);
  writer.spill();
}

bool dump_short_json_to(std::string& out, const Json& value, std::size_t min_view) {
  const std::size_t start = out.size();
  Writer writer(out);
  writer.refuse_strings_from(min_view);
  writer.write(value);
  writer.spill();
  if (!writer.refused()) return true;
  out.resize(start);
  return false;
}

std::string dump_json(const Json& value) {
  std::string out;
  dump_json_to(out, value);
  return out;
}

}  // namespace zintra_core::text
