// PyYAML's SafeConstructor: the values of a composed document.
//
// PyYAML builds lists, dicts and sets in two steps: the empty container first (so that aliases
// inside it can refer to it), its contents later, in the order the containers were met. The
// queue below keeps that order, so that of two faults in one document the same one is reported,
// and it needs no recursion however deep the document is.
#include <cmath>
#include <cstdio>
#include <deque>
#include <unordered_map>

#include "internal.hpp"
#include "zintra_core/text/base64.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_ridizirad/utils/regex.hpp"

namespace zintra_ridizirad::yaml::detail {

namespace {

using zintra_core::exceptions::AttributeError;
using zintra_core::exceptions::KeyError;
using zintra_core::exceptions::TypeError;
using zintra_core::exceptions::ValueError;

// Checked in decimal() alone, so binary, octal and hexadecimal integers are not held to it.
constexpr std::size_t MAX_STR_DIGITS = 4300;

// Drops underscores wherever they stand: "1_000" becomes "1000", and "_" becomes empty, which is
// why the number constructors test for an empty text afterwards.
std::string without_underscores(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '_') out += c;
  return out;
}

// Works byte by byte on A to Z; the bytes of multi-byte UTF-8 characters stay as they are.
std::string ascii_lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// int(text, 10) of a digit string, with Python's limit on the number of digits.
BigInt decimal(std::string_view digits) {
  // Leading zeros count too, since the length of the text is compared, not the value: 4300 digits
  // pass, 4301 throw.
  if (digits.size() > MAX_STR_DIGITS)
    throw ValueError("Exceeds the limit (4300 digits) for integer string conversion: value has " +
                     std::to_string(digits.size()) + " digits; use sys.set_int_max_str_digits() to increase the limit");
  return BigInt::from_digits(digits, 10);
}

// binascii.a2b_base64 in its default (non-strict) mode: characters outside the alphabet are
// skipped, and decoding stops at the padding that completes a quad.
std::string decode_base64(std::string_view text) {
  auto value = [](unsigned char c) { return zintra_core::text::base64_digit(static_cast<char>(c)); };
  std::string out;
  // Position within the current group of four characters. `left` holds the bits of the last
  // character that have not yet gone into a byte. "TWE=" has the digits 19, 22, 4: 19<<2 | 22>>4
  // gives 77 ('M') and leaves 6, then 6<<4 | 4>>2 gives 97 ('a'), and the `=` at position 3
  // completes the quad.
  int quad_pos = 0;
  int pads = 0;
  unsigned left = 0;
  for (unsigned char c : text) {
    if (c == '=') {
      // `pads` grows only from position 2 on, because the && stops earlier. Position 2 therefore
      // needs two `=` and position 3 needs one; an `=` at position 0 or 1 is skipped like any
      // other foreign character.
      if (quad_pos >= 2 && quad_pos + ++pads >= 4) return out;
      continue;
    }
    const int v = value(c);
    if (v < 0) continue;
    // A data character after an `=` cancels the padding seen so far, so "TQ=" followed by more
    // data goes on decoding.
    pads = 0;
    const auto bits = static_cast<unsigned>(v);
    switch (quad_pos) {
      case 0:
        quad_pos = 1;
        left = bits;
        break;
      case 1:
        quad_pos = 2;
        out += static_cast<char>((left << 2) | (bits >> 4));
        left = bits & 0x0f;
        break;
      case 2:
        quad_pos = 3;
        out += static_cast<char>(((left << 4) | (bits >> 2)) & 0xff);
        left = bits & 0x03;
        break;
      default:
        quad_pos = 0;
        out += static_cast<char>(((left << 6) | bits) & 0xff);
        left = 0;
    }
  }
  // One lone character carries 6 bits, too few for a byte. The count is rebuilt from the output:
  // "TWFuT" has given 3 bytes, so 3 / 3 * 4 + 1 = 5 characters.
  if (quad_pos == 1)
    throw ValueError("Invalid base64-encoded string: number of data characters (" +
                     std::to_string(out.size() / 3 * 4 + 1) + ") cannot be 1 more than a multiple of 4");
  // Position 2 or 3 at the end of the text means that the closing `=` never came, as in "TWE".
  if (quad_pos != 0) throw ValueError("Incorrect padding");
  return out;
}

// UnicodeEncodeError's text for the first run of non-ASCII characters of `text`.
std::optional<std::string> ascii_encode_error(std::string_view text) {
  // `index` counts characters while `pos` counts bytes, because Python reports positions in
  // characters. For "aéb" the message names position 1.
  std::size_t index = 0;
  std::size_t first = 0;
  std::size_t count = 0;
  std::string first_char;
  for (std::size_t pos = 0; pos < text.size(); ++index) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    if (lead >= 0x80) {
      if (count == 0) {
        first = index;
        first_char = std::string(text.substr(pos, length));
        // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for lengths 2, 3
        // and 4. For é (C3 A9) this gives 3, and the next step 3<<6 | 0x29 = 0xE9, printed as
        // '\xe9'. The bound on pos + k guards against a sequence cut off by the end of the text.
        char32_t cp = lead & (0x3F >> (length - 1));
        for (std::size_t k = 1; k < length && pos + k < text.size(); ++k)
          cp = (cp << 6) | (static_cast<unsigned char>(text[pos + k]) & 0x3F);
        char buffer[16];
        std::snprintf(buffer, sizeof buffer, cp < 0x100 ? "'\\x%02x'" : cp < 0x10000 ? "'\\u%04x'" : "'\\U%08x'",
                      static_cast<unsigned>(cp));
        first_char = buffer;
      }
      ++count;
    } else if (count != 0) {
      // The run ends at the first ASCII character after it; later non-ASCII characters are not
      // reported.
      break;
    }
    pos += length;
  }
  if (count == 0) return std::nullopt;
  // Both ends of the range are inclusive, so a run of two characters at the start reads 0-1.
  const std::string where = count == 1 ? "character " + first_char + " in position " + std::to_string(first)
                                       : "characters in position " + std::to_string(first) + "-" +
                                             std::to_string(first + count - 1);
  return "'ascii' codec can't encode " + where + ": ordinal not in range(128)";
}

// Python's datetime constructors' checks, in their order.
void check_date(int year, int month, int day) {
  if (year < 1 || year > 9999) throw ValueError("year " + std::to_string(year) + " is out of range");
  // Has to come before the table lookup below, which uses month - 1 as its index.
  if (month < 1 || month > 12) throw ValueError("month must be in 1..12");
  static constexpr int days_in_month[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // 2000 is a leap year and 1900 is not, so February has 29 days in the first and 28 in the
  // second.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const int last = days_in_month[month - 1] + (month == 2 && leap ? 1 : 0);
  if (day < 1 || day > last) throw ValueError("day is out of range for month");
}

// Turns the node graph into a Document in one pass. construct_object() makes scalars complete but
// containers empty and queues them; run() then lets fill() give each its contents, which may queue
// further containers. Pointers to objects stay valid throughout because Document keeps them in a
// deque that only grows at its end.
class Constructor {
 public:
  // The limits are kept by reference and must outlive the Constructor.
  explicit Constructor(const LoadLimits& limits) : limits_(limits), document_(std::make_shared<Document>()) {}

  // A null root, from an empty stream, gives a Document whose root is null too. Meant for one call
  // per instance, since the maps, the queue and the document are not reset.
  std::shared_ptr<Document> run(Node* root) {
    if (root) {
      document_->root = construct_object(root);
      while (!pending_.empty()) {
        // The pair is copied and removed before fill() runs, because fill() may append to the same
        // queue. In [[1], 2] the outer list gets an empty inner list and the 2 first; the 1 is
        // built afterwards.
        auto [node, object] = pending_.front();
        pending_.pop_front();
        fill(node, *object);
      }
    }
    return document_;
  }

 private:
  const Object* construct_object(Node* node) {
    // Aliases share the anchored node, so they get the same object here. This also ends cycles: a
    // list that contains itself finds its own entry, registered before its contents are filled.
    if (auto found = constructed_.find(node); found != constructed_.end()) return found->second;
    const std::string& tag = node->tag;
    Object* object = nullptr;
    if (tag == NULL_TAG) {
      // Called for its check alone: a sequence tagged as null throws, while the text of a scalar
      // is ignored.
      construct_scalar(node);
      object = &document_->add(Kind::null);
    } else if (tag == BOOL_TAG) {
      object = &construct_bool(node);
    } else if (tag == INT_TAG) {
      object = &construct_int(node);
    } else if (tag == FLOAT_TAG) {
      object = &construct_float(node);
    } else if (tag == BINARY_TAG) {
      object = &construct_binary(node);
    } else if (tag == TIMESTAMP_TAG) {
      object = &construct_timestamp(node);
    } else if (tag == STR_TAG) {
      object = &document_->add(Kind::str);
      object->text = construct_scalar(node);
    } else if (tag == SEQ_TAG || tag == OMAP_TAG || tag == PAIRS_TAG) {
      // Ordered maps and pairs become lists as well; fill() tells them apart by the tag and puts
      // two-element tuples in them.
      object = &document_->add(Kind::list);
      pending_.emplace_back(node, object);
    } else if (tag == MAP_TAG) {
      object = &document_->add(Kind::dict);
      pending_.emplace_back(node, object);
    } else if (tag == SET_TAG) {
      object = &document_->add(Kind::set);
      pending_.emplace_back(node, object);
    } else {
      // Merge and value tags end up here too if such a node is constructed directly;
      // flatten_mapping() removes or retags those keys before a mapping's keys are built.
      throw ConstructorError(std::nullopt, std::nullopt,
                             "could not determine a constructor for the tag " + py_repr(tag), node->start);
    }
    // Reached only when the object exists, so a failed construction leaves no entry behind.
    constructed_.emplace(node, object);
    return object;
  }

  // The second step of a container.
  void fill(Node* node, Object& object) {
    // The tag and the node type are independent, since an explicit tag can put, say, a sequence
    // tag on a mapping. The type is therefore checked here, when the container's turn comes, and
    // not when it is queued.
    const std::string& tag = node->tag;
    if (tag == SEQ_TAG) {
      if (node->type != Node::Type::sequence)
        throw ConstructorError(std::nullopt, std::nullopt,
                               std::string("expected a sequence node, but found ") + node->id(), node->start);
      for (Node* child : node->items) object.items.push_back(construct_object(child));
    } else if (tag == OMAP_TAG || tag == PAIRS_TAG) {
      fill_pairs(node, object, tag == OMAP_TAG ? "while constructing an ordered map" : "while constructing pairs");
    } else {
      construct_mapping(node, object);
      // A set is first built as a dict, which removes duplicate keys. Its values are dropped
      // afterwards, but they have been constructed, so a faulty value still throws.
      if (object.kind == Kind::set) {
        for (const auto& entry : object.entries) object.items.push_back(entry.first);
        object.entries.clear();
      }
    }
  }

  // Keys are neither hashed nor compared, so duplicates and unhashable keys are kept: [{a: 1}, {a:
  // 2}] gives the tuples (a, 1) and (a, 2) in that order.
  void fill_pairs(Node* node, Object& object, const char* context) {
    if (node->type != Node::Type::sequence)
      throw ConstructorError(context, node->start, std::string("expected a sequence, but found ") + node->id(),
                             node->start);
    for (Node* sub : node->items) {
      if (sub->type != Node::Type::mapping)
        throw ConstructorError(context, node->start,
                               std::string("expected a mapping of length 1, but found ") + sub->id(), sub->start);
      if (sub->pairs.size() != 1)
        throw ConstructorError(context, node->start,
                               "expected a single mapping item, but found " + std::to_string(sub->pairs.size()) +
                                   " items",
                               sub->start);
      const Object* key = construct_object(sub->pairs[0].first);
      const Object* value = construct_object(sub->pairs[0].second);
      Object& pair = document_->add(Kind::tuple);
      pair.items = {key, value};
      object.items.push_back(&pair);
    }
  }

  // SafeConstructor.construct_mapping into a dict (or a set's keys).
  void construct_mapping(Node* node, Object& object) {
    // Must run before the loop over the pairs, because it replaces them and changes the tags of
    // some keys. Other node types skip it and meet the error below.
    if (node->type == Node::Type::mapping) flatten_mapping(node, 0);
    if (node->type != Node::Type::mapping)
      throw ConstructorError(std::nullopt, std::nullopt,
                             std::string("expected a mapping node, but found ") + node->id(), node->start);
    // Maps a key's hash to its position in object.entries. A multimap is needed because different
    // keys may share a hash; keys_equal() decides among them. Positions are stored, not pointers,
    // since the vector moves its entries as it grows.
    std::unordered_multimap<std::size_t, std::size_t> index;
    for (auto& [key_node, value_node] : node->pairs) {
      const Object* key = construct_object(key_node);
      // Tested before the value is constructed, so an unhashable key is reported ahead of a fault
      // in its value.
      if (!is_hashable(*key))
        throw ConstructorError("while constructing a mapping", node->start, "found unhashable key", key_node->start);
      const Object* value = construct_object(value_node);
      const std::size_t hash = key_hash(*key);
      bool replaced = false;
      for (auto [it, end] = index.equal_range(hash); it != end; ++it) {
        auto& entry = object.entries[it->second];
        if (keys_equal(*entry.first, *key)) {
          // A repeated key keeps its first key object and its place but takes the last value: {a:
          // 1, b: 2, a: 3} gives a: 3, b: 2. The merge order in flatten_mapping() relies on this.
          entry.second = value;
          replaced = true;
          break;
        }
      }
      if (!replaced) {
        index.emplace(hash, object.entries.size());
        object.entries.emplace_back(key, value);
      }
    }
  }

  // Merge keys: the entries of the merged mappings go in front of the mapping's own, which win.
  // The node is changed in place, as PyYAML does, so a mapping merged twice is flattened once.
  void flatten_mapping(Node* node, std::size_t depth) {
    // Bounds the recursion, which goes one level deeper for each merged mapping that has merge
    // keys of its own or not.
    if (depth >= limits_.max_depth)
      throw LimitError("merge keys nest deeper than " + std::to_string(limits_.max_depth) + " levels");
    std::vector<std::pair<Node*, Node*>> merge;
    std::size_t index = 0;
    while (index < node->pairs.size()) {
      // Copies the two pointers, because the erase below would invalidate references into the
      // vector.
      auto [key_node, value_node] = node->pairs[index];
      if (key_node->tag == MERGE_TAG) {
        // Removed before the recursion, so a mapping that merges itself does not meet the same
        // merge key again. `index` stays put, as the next pair has moved into this place.
        node->pairs.erase(node->pairs.begin() + static_cast<std::ptrdiff_t>(index));
        if (value_node->type == Node::Type::mapping) {
          flatten_mapping(value_node, depth + 1);
          extend(merge, value_node->pairs);
        } else if (value_node->type == Node::Type::sequence) {
          std::vector<Node*> submerge;
          for (Node* sub : value_node->items) {
            if (sub->type != Node::Type::mapping)
              throw ConstructorError("while constructing a mapping", node->start,
                                     std::string("expected a mapping for merging, but found ") + sub->id(),
                                     sub->start);
            flatten_mapping(sub, depth + 1);
            submerge.push_back(sub);
          }
          // Reversed because later entries win in construct_mapping(): for `<<: [*a, *b]` the
          // entries of b go in first and those of a after them, so a wins over b.
          for (auto it = submerge.rbegin(); it != submerge.rend(); ++it) extend(merge, (*it)->pairs);
        } else {
          throw ConstructorError("while constructing a mapping", node->start,
                                 std::string("expected a mapping or list of mappings for merging, but found ") +
                                     value_node->id(),
                                 value_node->start);
        }
      } else {
        // construct_object() has no case for the value tag, so a `=` key becomes an ordinary
        // string key here.
        if (key_node->tag == VALUE_TAG) key_node->tag = std::string(STR_TAG);
        ++index;
      }
    }
    if (!merge.empty()) {
      // The mapping's own entries go last and so override merged ones. They count towards the
      // merge limit as well.
      extend(merge, node->pairs);
      node->pairs = std::move(merge);
    }
  }

  void extend(std::vector<std::pair<Node*, Node*>>& target, const std::vector<std::pair<Node*, Node*>>& source) {
    // The count runs over the whole document and is tested before the copy, so no memory is taken
    // for entries past the limit. It stops growth by doubling: starting from one entry, ten
    // mappings that each merge the one before twice would reach 1024 entries.
    merged_ += source.size();
    if (merged_ > limits_.max_merged_entries)
      throw LimitError("merge keys copy more than " + std::to_string(limits_.max_merged_entries) + " entries");
    target.insert(target.end(), source.begin(), source.end());
  }

  // SafeConstructor.construct_scalar: a mapping stands for its `=` entry's value.
  const std::string& construct_scalar(Node* node) {
    // Follows `=` entries from mapping to mapping, so {=: 5} tagged as an integer yields "5". The
    // hop limit also ends a chain that leads back to itself.
    for (std::size_t hops = 0; node->type == Node::Type::mapping; ++hops) {
      if (hops >= limits_.max_depth)
        throw LimitError("value keys nest deeper than " + std::to_string(limits_.max_depth) + " levels");
      Node* next = nullptr;
      for (auto& [key, value] : node->pairs)
        if (key->tag == VALUE_TAG) {
          next = value;
          break;
        }
      // Without a `=` entry the node is still a mapping, and the check below reports it.
      if (!next) break;
      node = next;
    }
    if (node->type != Node::Type::scalar)
      throw ConstructorError(std::nullopt, std::nullopt,
                             std::string("expected a scalar node, but found ") + node->id(), node->start);
    // A reference into the node, not a copy; callers that change the text copy it first.
    return node->value;
  }

  // Case is ignored, so "YES" is true. A text outside the six words throws with its lower-case
  // form.
  Object& construct_bool(Node* node) {
    const std::string value = ascii_lower(construct_scalar(node));
    Object& object = document_->add(Kind::boolean);
    if (value == "yes" || value == "true" || value == "on")
      object.boolean = true;
    else if (value == "no" || value == "false" || value == "off")
      object.boolean = false;
    else
      throw KeyError(py_repr(value));
    return object;
  }

  // Removes one sign, picks the base from the prefix and puts the sign back at the end: "-0x1F" is
  // read as 1F in base 16 and becomes -31.
  Object& construct_int(Node* node) {
    std::string value = without_underscores(construct_scalar(node));
    // An underscore alone is empty at this point; a sign alone is caught by the second check
    // below.
    if (value.empty()) throw zintra_core::exceptions::IndexError("string index out of range");
    bool negative = value[0] == '-';
    if (value[0] == '-' || value[0] == '+') value.erase(0, 1);
    if (value.empty()) throw zintra_core::exceptions::IndexError("string index out of range");
    Object& object = document_->add(Kind::integer);
    BigInt& result = object.integer;
    // int(text, base): surrounding whitespace is allowed, as Python's int() allows it.
    std::string stripped;
    // Returns a view into `stripped`, which is declared outside the lambda so that it lives until
    // from_digits() has read it. The error quotes the text before stripping, without the base
    // prefix.
    auto digits_in = [&value, &stripped](std::size_t from, std::string_view allowed, unsigned base) {
      stripped = zintra_core::pyfmt::strip(std::string_view(value).substr(from));
      if (stripped.empty() || stripped.find_first_not_of(allowed) != std::string::npos)
        throw ValueError("invalid literal for int() with base " + std::to_string(base) + ": " +
                         py_repr(value.substr(from)));
      return std::string_view(stripped);
    };
    if (value == "0") {
      negative = false;
    } else if (value.starts_with("0b")) {
      result = BigInt::from_digits(digits_in(2, "01", 2), 2);
    } else if (value.starts_with("0x")) {
      result = BigInt::from_digits(digits_in(2, "0123456789abcdefABCDEF", 16), 16);
    } else if (!value.empty() && value[0] == '0') {
      // "010" is 8, and "08" throws because 8 is no octal digit. This test comes before the one
      // for `:`, so a text with a leading zero is read as octal even if it has colons.
      result = BigInt::from_digits(digits_in(0, "01234567", 8), 8);
    } else if (value.find(':') != std::string::npos) {
      result = sexagesimal(value);
    } else {
      result = decimal(digits_in(0, "0123456789", 10));
    }
    // An oversized value is kept as text, so the sign has to become part of that text.
    if (result.oversized) result.source.insert(0, negative ? "-" : "+");
    // Zero never carries a sign: "-0x0" gives plain 0.
    result.negative = negative && !result.is_zero();
    return object;
  }

  // `a:b:c` is ((a*60)+b)*60+c; digits past the integer bound keep only their text.
  BigInt sexagesimal(const std::string& value) {
    BigInt result;
    std::size_t start = 0;
    bool first = true;
    // With <= a trailing colon yields one more, empty part, which then throws: "1:" fails instead
    // of reading as 1.
    while (start <= value.size()) {
      std::size_t end = value.find(':', start);
      if (end == std::string::npos) end = value.size();
      const std::string_view raw = std::string_view(value).substr(start, end - start);
      const std::string part = zintra_core::pyfmt::strip(raw);
      if (part.empty() || part.find_first_not_of("0123456789") != std::string::npos)
        throw ValueError("invalid literal for int() with base 10: " + py_repr(raw));
      // The digit limit applies to each part by itself, not to the whole text.
      BigInt digit = decimal(part);
      // Once the result is oversized the remaining parts are still checked for bad digits but no
      // longer added, as add() must not be given an oversized number.
      if (!result.oversized) {
        if (first) {
          result = std::move(digit);
        } else {
          // "1:30:15" goes from 1 to 1*60+30 = 90 and then to 90*60+15 = 5415. Parts are not held
          // below 60, so "1:90" is 150.
          result.multiply_add(60, 0);
          result.add(digit);
        }
        if (result.bit_length() > BigInt::MAX_BITS) result.mark_oversized("60:" + value);
      }
      first = false;
      start = end + 1;
    }
    return result;
  }

  // Underscores and case are removed before the special names are compared, so ".INF" and "-.Inf"
  // match. The sign is taken off first and multiplied back in, except for NaN.
  Object& construct_float(Node* node) {
    std::string value = ascii_lower(without_underscores(construct_scalar(node)));
    if (value.empty()) throw zintra_core::exceptions::IndexError("string index out of range");
    const double sign = value[0] == '-' ? -1.0 : 1.0;
    if (value[0] == '-' || value[0] == '+') value.erase(0, 1);
    Object& object = document_->add(Kind::floating);
    auto parse = [](std::string_view text) {
      auto parsed = zintra_core::pyfmt::parse_float(text);
      if (!parsed) throw ValueError("could not convert string to float: " + py_repr(text));
      return *parsed;
    };
    if (value == ".inf") {
      object.number = sign * HUGE_VAL;
    } else if (value == ".nan") {
      object.number = std::nan("");
    } else if (value.find(':') != std::string::npos) {
      // The parts are views into `value`, which must stay unchanged until they are parsed.
      std::vector<std::string_view> parts;
      for (std::size_t start = 0;;) {
        const std::size_t end = value.find(':', start);
        parts.push_back(std::string_view(value).substr(start, end == std::string::npos ? end : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
      }
      std::vector<double> digits;
      // All parts are parsed from left to right before any arithmetic, so the leftmost faulty part
      // is the one reported.
      for (auto part : parts) digits.push_back(parse(part));
      double total = 0.0;
      // The power of 60 is kept as an exact integer and converted for each part. From the right,
      // "1:30.5" adds 30.5*1 and 1*60, which makes 90.5.
      BigInt base = BigInt::from_int(1);
      for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
        total += *it * base.to_double();
        base.multiply_add(60, 0);
      }
      object.number = sign * total;
    } else {
      object.number = sign * parse(value);
    }
    return object;
  }

  Object& construct_binary(Node* node) {
    const std::string& value = construct_scalar(node);
    // Has to precede the decoding, which would silently skip these characters.
    if (auto error = ascii_encode_error(value))
      throw ConstructorError(std::nullopt, std::nullopt, "failed to convert base64 data into ascii: " + *error,
                             node->start);
    Object& object = document_->add(Kind::bytes);
    // Turns the decoder's ValueError into a ConstructorError, which adds the position of the node.
    try {
      object.text = decode_base64(value);
    } catch (const ValueError& e) {
      throw ConstructorError(std::nullopt, std::nullopt, std::string("failed to decode base64 data: ") + e.what(),
                             node->start);
    }
    return object;
  }

  Object& construct_timestamp(Node* node) {
    // The result is not used: the call rejects sequences and mappings without a `=` entry. A
    // mapping with a `=` entry passes it and gets the TypeError below, since the pattern reads the
    // node's own value.
    construct_scalar(node);
    if (node->type != Node::Type::scalar)
      throw TypeError("expected string or bytes-like object, got 'list'");
    // Built once, on first use. Hour, minute and second come together or not at all, and a
    // fraction or time zone is accepted only after them.
    static const utils::Regex pattern(
        R"(^(?P<year>[0-9][0-9][0-9][0-9])-(?P<month>[0-9][0-9]?)-(?P<day>[0-9][0-9]?))"
        R"((?:(?:[Tt]|[ \t]+)(?P<hour>[0-9][0-9]?):(?P<minute>[0-9][0-9]):(?P<second>[0-9][0-9]))"
        R"((?:\.(?P<fraction>[0-9]*))?)"
        R"((?:[ \t]*(?P<tz>Z|(?P<tz_sign>[-+])(?P<tz_hour>[0-9][0-9]?)(?::(?P<tz_minute>[0-9][0-9]))?))?)?$)");
    auto match = pattern.match(node->value);
    if (!match) throw AttributeError("'NoneType' object has no attribute 'groupdict'");
    // An absent or empty group counts as 0. The groups passed here have at most four digits, so
    // std::stoi cannot overflow; the fraction has no such bound and is cut first.
    auto number = [&match](std::string_view name) {
      auto group = match->group(name);
      return group && !group->empty() ? std::stoi(std::string(*group)) : 0;
    };
    DateTime when;
    when.year = number("year");
    when.month = number("month");
    when.day = number("day");
    auto hour = match->group("hour");
    if (hour && !hour->empty()) {
      when.has_time = true;
      when.hour = number("hour");
      when.minute = number("minute");
      when.second = number("second");
      if (auto fraction = match->group("fraction"); fraction && !fraction->empty()) {
        // Cut to six digits without rounding, then filled with zeros on the right: "5" is 500000
        // microseconds, and "1234567" is 123456.
        std::string digits(fraction->substr(0, 6));
        digits.resize(6, '0');
        when.microsecond = std::stoi(digits);
      }
      if (auto sign = match->group("tz_sign"); sign && !sign->empty()) {
        // The sign covers hours and minutes together: -3:30 is -210.
        int minutes = number("tz_hour") * 60 + number("tz_minute");
        if (*sign == "-") minutes = -minutes;
        // The offset is checked before the date, so it is reported first when both are wrong.
        // 23:59 is the largest offset in either direction.
        if (minutes <= -24 * 60 || minutes >= 24 * 60)
          throw ValueError(
              "offset must be a timedelta strictly between -timedelta(hours=24) and timedelta(hours=24), not " +
              timedelta_repr(minutes) + ".");
        when.utc_offset_minutes = minutes;
      } else if (auto tz = match->group("tz"); tz && !tz->empty()) {
        when.utc_offset_minutes = 0;
      }
    }
    check_date(when.year, when.month, when.day);
    // The pattern admits two digits up to 99 in each field, so the ranges are tested here, after
    // the date.
    if (when.has_time) {
      if (when.hour > 23) throw ValueError("hour must be in 0..23");
      if (when.minute > 59) throw ValueError("minute must be in 0..59");
      if (when.second > 59) throw ValueError("second must be in 0..59");
    }
    Object& object = document_->add(when.has_time ? Kind::datetime : Kind::date);
    object.when = when;
    return object;
  }

  // No offset gives empty arguments, which are written as 0.
  static std::string timedelta_repr(int minutes) {
    const std::string arguments = timedelta_arguments(minutes);
    return "datetime.timedelta(" + (arguments.empty() ? std::string("0") : arguments) + ")";
  }

  const LoadLimits& limits_;
  std::shared_ptr<Document> document_;
  // Node to finished or still empty object; a node is constructed once, however many aliases or
  // merged entries lead to it.
  std::unordered_map<Node*, const Object*> constructed_;
  // Containers made but not yet filled, oldest first.
  std::deque<std::pair<Node*, Object*>> pending_;
  // Entries copied by extend() so far, summed over all mappings of the document.
  std::size_t merged_ = 0;
};

}  // namespace

// Takes the composed graph as mutable because merge keys rewrite its nodes. The Document holds its
// own copies of the texts and no pointers to nodes, so it can outlive the graph.
std::shared_ptr<Document> construct(Composed& composed, const LoadLimits& limits) {
  return Constructor(limits).run(composed.root);
}

}  // namespace zintra_ridizirad::yaml::detail
