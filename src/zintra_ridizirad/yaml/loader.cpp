// Reading, parsing (libyaml's event parser), composing and tag resolution of PyYAML's SafeLoader.
#include <yaml.h>

#include <array>
#include <cstdio>
#include <memory>
#include <unordered_map>

#include "internal.hpp"
#include "zintra_ridizirad/utils/regex.hpp"

namespace zintra_ridizirad::yaml {

namespace {

std::string mark_text(const Mark& mark) {
  return "  in \"<unicode string>\", line " + std::to_string(mark.line + 1) + ", column " +
         std::to_string(mark.column + 1);
}

bool same_mark(const Mark& a, const Mark& b) { return a.line == b.line && a.column == b.column; }

}  // namespace

// Builds the whole message up front from whichever parts are present, in the order context,
// context position, problem, problem position, one per line.
MarkedYAMLError::MarkedYAMLError(std::optional<std::string> context, std::optional<Mark> context_mark,
                                 std::optional<std::string> problem, std::optional<Mark> problem_mark)
    : context_(std::move(context)),
      context_mark_(context_mark),
      problem_(std::move(problem)),
      problem_mark_(problem_mark) {
  std::string message;
  auto line = [&message](const std::string& text) {
    if (!message.empty()) message += '\n';
    message += text;
  };
  if (context_) line(*context_);
  // The context position is dropped only when the problem has text and a mark at the same line and
  // column, which would print the same position twice.
  if (context_mark_ && (!problem_ || !problem_mark_ || !same_mark(*context_mark_, *problem_mark_)))
    line(mark_text(*context_mark_));
  if (problem_) line(*problem_);
  if (problem_mark_) line(mark_text(*problem_mark_));
  set_message(std::move(message));
}

namespace detail {

const char* Node::id() const noexcept {
  switch (type) {
    case Type::scalar:
      return "scalar";
    case Type::sequence:
      return "sequence";
    case Type::mapping:
      return "mapping";
  }
  return "node";
}

namespace {

// PyYAML's Reader accepts only these code points (its NON_PRINTABLE pattern inverted). libyaml
// refuses the same set, but PyYAML's message and position (a character index) are what callers
// see, so the text is checked here first.
void check_printable(std::string_view text) {
  // Two counters run side by side: pos is a byte offset, index a count of code points. A decoding
  // error reports pos, an unacceptable character reports index. In "é" followed by byte 0x01, the
  // bad character has pos 2 but index 1.
  std::size_t index = 0;
  for (std::size_t pos = 0; pos < text.size(); ++index) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    // Leads 0xC0 and 0xC1 could only start overlong forms, and those above 0xF4 would exceed
    // U+10FFFF. Stray continuation bytes get length 2 above but fail here too. The size check
    // keeps the loop below from reading past the end.
    bool valid = (lead < 0x80 || (lead >= 0xC2 && lead <= 0xF4)) && pos + length <= text.size();
    // The mask keeps the lead's payload bits: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. E2 82 AC
    // starts as 0x2, becomes 0x82, then 0x20AC.
    char32_t cp = length == 1 ? lead : lead & (0x3F >> (length - 1));
    for (std::size_t k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[pos + k]);
      valid = (next & 0xC0) == 0x80;
      cp = (cp << 6) | (next & 0x3F);
    }
    if (valid) {
      // The smallest code point each length may encode, indexed by length; anything lower is an
      // overlong form. E0 80 80 decodes to 0, below 0x800, and is refused. Length 4 is tested
      // separately because the table ends at index 3.
      static constexpr std::array<char32_t, 4> minimum{0, 0, 0x80, 0x800};
      valid = (length == 4 ? cp >= 0x10000 : cp >= minimum[length]) && cp <= 0x10FFFF &&
              !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (!valid) {
      char buffer[96];
      std::snprintf(buffer, sizeof buffer, "'utf-8' codec can't decode byte #x%02x: invalid utf-8", lead);
      throw ReaderError(std::string(buffer) + "\n  in \"<byte string>\", position " + std::to_string(pos));
    }
    const bool printable = cp == 0x09 || cp == 0x0A || cp == 0x0D || (cp >= 0x20 && cp <= 0x7E) || cp == 0x85 ||
                           (cp >= 0xA0 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
                           (cp >= 0x10000 && cp <= 0x10FFFF);
    if (!printable) {
      char buffer[96];
      std::snprintf(buffer, sizeof buffer, "unacceptable character #x%04x: special characters are not allowed",
                    static_cast<unsigned>(cp));
      throw ReaderError(std::string(buffer) + "\n  in \"<unicode string>\", position " + std::to_string(index));
    }
    pos += length;
  }
}

Mark to_mark(const yaml_mark_t& mark) { return Mark{mark.index, mark.line, mark.column}; }

// Constructing a std::string from a null pointer is undefined, so an absent libyaml message
// becomes nullopt.
std::optional<std::string> text_or_none(const char* text) {
  if (!text) return std::nullopt;
  return std::string(text);
}

// Turns libyaml's error state into an exception that owns its strings, so it outlives the parser,
// which is destroyed while the stack unwinds. The context mark is passed on only together with a
// context text.
[[noreturn]] void raise_parser_error(const yaml_parser_t& parser) {
  const auto context = text_or_none(parser.context);
  const auto problem = text_or_none(parser.problem);
  const std::optional<Mark> context_mark = context ? std::optional<Mark>(to_mark(parser.context_mark)) : std::nullopt;
  const std::optional<Mark> problem_mark = to_mark(parser.problem_mark);
  switch (parser.error) {
    case YAML_MEMORY_ERROR:
      throw std::bad_alloc();
    case YAML_READER_ERROR:
      throw ReaderError(problem.value_or("invalid input") + "\n  in \"<unicode string>\", position " +
                        std::to_string(parser.problem_offset));
    case YAML_SCANNER_ERROR:
      throw ScannerError(context, context_mark, problem, problem_mark);
    default:
      throw ParserError(context, context_mark, problem, problem_mark);
  }
}

// PyYAML's implicit resolvers, in the order PyYAML registers them, keyed by first character.
struct ImplicitResolver {
  std::string_view tag;
  utils::Regex pattern;
  // A cheap filter: the regex runs only if the value's first character is listed here. A pattern
  // that gains a new starting character needs it added here as well, or it will never be tried.
  std::string_view first;  // the characters a matching value may start with ("" for the empty value)
  bool matches_empty = false;
};

// Built once, on the first call, and shared afterwards. resolve_scalar walks the list in order and
// takes the first match.
const std::vector<ImplicitResolver>& implicit_resolvers() {
  static const std::vector<ImplicitResolver> resolvers = [] {
    std::vector<ImplicitResolver> r;
    r.push_back({BOOL_TAG,
                 utils::Regex(R"(^(?:yes|Yes|YES|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF)$)"),
                 "yYnNtTfFoO"});
    // A float needs a dot, and an exponent needs a sign: "1.0e+5" is a float, while "1.0e5" and
    // "1e5" match nothing and stay strings. The third alternative takes base-60 values such as
    // "1:30.5".
    r.push_back({FLOAT_TAG,
                 utils::Regex(R"(^(?:[-+]?(?:[0-9][0-9_]*)\.[0-9_]*(?:[eE][-+][0-9]+)?)"
                              R"(|\.[0-9][0-9_]*(?:[eE][-+][0-9]+)?)"
                              R"(|[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+\.[0-9_]*)"
                              R"(|[-+]?\.(?:inf|Inf|INF))"
                              R"(|\.(?:nan|NaN|NAN))$)"),
                 "-+0123456789."});
    // A leading zero means octal, so "010" matches but "09" matches no alternative and stays a
    // string. Underscores are allowed, as in "1_000", and the last alternative takes base-60
    // values such as "1:30".
    r.push_back({INT_TAG,
                 utils::Regex(R"(^(?:[-+]?0b[0-1_]+)"
                              R"(|[-+]?0[0-7_]+)"
                              R"(|[-+]?(?:0|[1-9][0-9_]*))"
                              R"(|[-+]?0x[0-9a-fA-F_]+)"
                              R"(|[-+]?[1-9][0-9_]*(?::[0-5]?[0-9])+)$)"),
                 "-+0123456789"});
    r.push_back({MERGE_TAG, utils::Regex(R"(^(?:<<)$)"), "<"});
    // The only entry with matches_empty set, so an empty plain scalar, as in "key:", resolves to
    // null.
    r.push_back({NULL_TAG, utils::Regex(R"(^(?:~|null|Null|NULL|)$)"), "~nN", true});
    // A bare date needs two-digit month and day, so "2001-1-1" stays a string, while "2001-1-1
    // 1:02:03" matches through the longer form.
    r.push_back({TIMESTAMP_TAG,
                 utils::Regex(R"(^(?:[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9])"
                              R"(|[0-9][0-9][0-9][0-9]-[0-9][0-9]?-[0-9][0-9]?)"
                              R"((?:[Tt]|[ \t]+)[0-9][0-9]?)"
                              R"(:[0-9][0-9]:[0-9][0-9](?:\.[0-9]*)?)"
                              R"((?:[ \t]*(?:Z|[-+][0-9][0-9]?(?::[0-9][0-9])?))?)$)"),
                 "0123456789"});
    r.push_back({VALUE_TAG, utils::Regex(R"(^(?:=)$)"), "="});
    r.push_back({"tag:yaml.org,2002:yaml", utils::Regex(R"(^(?:!|&|\*)$)"), "!&*"});
    return r;
  }();
  return resolvers;
}

// Resolver.resolve for a scalar.
std::string resolve_scalar(const std::string& value, bool plain_implicit) {
  // Untagged quoted scalars arrive with this flag off, so a plain yes becomes a bool but "yes" in
  // quotes a string.
  if (plain_implicit) {
    for (const auto& resolver : implicit_resolvers()) {
      // The empty value is handled first because front() on an empty string is undefined.
      const bool candidate =
          value.empty() ? resolver.matches_empty : resolver.first.find(value.front()) != std::string_view::npos;
      if (candidate && resolver.pattern.match(value)) return std::string(resolver.tag);
    }
  }
  return std::string(STR_TAG);
}

// Pulls libyaml events one at a time and links nodes with an explicit stack of open collections
// instead of recursion. It keeps a reference to the limits and libyaml keeps a pointer into the
// text, so both must outlive it. run() moves the result out and is meant to be called once.
class Composer {
 public:
  Composer(std::string_view text, const LoadLimits& limits) : limits_(limits) {
    if (!yaml_parser_initialize(&parser_)) throw std::bad_alloc();
    // libyaml insists on a non-null input, which an empty view need not have.
    const char* data = text.empty() ? "" : text.data();
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(data), text.size());
  }
  // Also runs when run() throws; has_event_ tells whether event_ still holds data to free.
  ~Composer() {
    if (has_event_) yaml_event_delete(&event_);
    yaml_parser_delete(&parser_);
  }
  Composer(const Composer&) = delete;
  Composer& operator=(const Composer&) = delete;

  Composed run() {
    next();  // STREAM-START
    next();
    // A stream without documents ends here at once and leaves root null.
    if (event_.type != YAML_STREAM_END_EVENT) {
      compose_document();
      next();
      if (event_.type != YAML_STREAM_END_EVENT)
        throw ComposerError("expected a single document in the stream", result_.root->start,
                            "but found another document", to_mark(event_.start_mark));
    }
    // Moving the deque keeps its elements in place, so the Node pointers inside the graph stay
    // valid.
    return std::move(result_);
  }

 private:
  struct Frame {
    Node* node;
    // A mapping key still waiting for its value; null means the next node attached is a key.
    Node* pending_key = nullptr;
  };

  void next() {
    if (has_event_) yaml_event_delete(&event_);
    // Cleared before parsing, so that if the parser fails and throws, the destructor does not free
    // the old event a second time.
    has_event_ = false;
    if (!yaml_parser_parse(&parser_, &event_)) raise_parser_error(parser_);
    has_event_ = true;
  }

  // The current event is DOCUMENT-START; on return it is DOCUMENT-END.
  void compose_document() {
    anchors_.clear();
    std::vector<Frame> stack;
    for (;;) {
      next();
      switch (event_.type) {
        case YAML_ALIAS_EVENT: {
          const std::string anchor(reinterpret_cast<const char*>(event_.data.alias.anchor));
          auto found = anchors_.find(anchor);
          if (found == anchors_.end())
            throw ComposerError(std::nullopt, std::nullopt, "found undefined alias " + py_repr(anchor),
                                to_mark(event_.start_mark));
          // Attaches the anchored node itself, not a copy. Anchors are registered when a
          // collection opens, so "&a [*a]" gives a sequence whose only item is itself.
          attach(stack, found->second);
          break;
        }
        case YAML_SCALAR_EVENT: {
          const auto& scalar = event_.data.scalar;
          Node& node = new_node(Node::Type::scalar, scalar.anchor);
          // The length is passed explicitly because an escaped "\0" can put a null character
          // inside the value.
          node.value.assign(reinterpret_cast<const char*>(scalar.value), scalar.length);
          const char* tag = reinterpret_cast<const char*>(scalar.tag);
          if (!tag || std::string_view(tag) == "!")
            node.tag = resolve_scalar(node.value, scalar.plain_implicit != 0);
          else
            node.tag = tag;
          attach(stack, &node);
          break;
        }
        case YAML_SEQUENCE_START_EVENT:
        case YAML_MAPPING_START_EVENT: {
          const bool sequence = event_.type == YAML_SEQUENCE_START_EVENT;
          const auto* anchor = sequence ? event_.data.sequence_start.anchor : event_.data.mapping_start.anchor;
          const char* tag = reinterpret_cast<const char*>(sequence ? event_.data.sequence_start.tag
                                                                   : event_.data.mapping_start.tag);
          Node& node = new_node(sequence ? Node::Type::sequence : Node::Type::mapping, anchor);
          node.tag = !tag || std::string_view(tag) == "!" ? std::string(sequence ? SEQ_TAG : MAP_TAG) : tag;
          // Attached before its frame is pushed, so the node lands in its parent and not in
          // itself.
          attach(stack, &node);
          // The stack size is the number of collections already open: with max_depth 2, a third
          // nested collection throws. Scalars do not count.
          if (stack.size() >= limits_.max_depth)
            throw LimitError("the document nests deeper than " + std::to_string(limits_.max_depth) + " levels");
          stack.push_back({&node});
          break;
        }
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT:
          stack.pop_back();
          break;
        case YAML_DOCUMENT_END_EVENT:
          return;
        default:
          break;
      }
    }
  }

  Node& new_node(Node::Type type, const yaml_char_t* anchor) {
    // A deque keeps references to existing elements valid as it grows; the anchors, frames and
    // links rely on that.
    Node& node = result_.nodes.emplace_back();
    node.type = type;
    node.start = to_mark(event_.start_mark);
    if (anchor) {
      std::string name(reinterpret_cast<const char*>(anchor));
      // emplace leaves an existing entry alone, so on a duplicate, it still points to the first
      // node, whose position the error reports.
      auto [it, inserted] = anchors_.emplace(name, &node);
      if (!inserted)
        throw ComposerError("found duplicate anchor " + py_repr(name) + "; first occurrence", it->second->start,
                            "second occurrence", node.start);
    }
    return node;
  }

  // With no open collection the node is the document's root. In a mapping, nodes alternate between
  // key and value: for "{a: 1}", a is parked in pending_key and 1 completes the pair. A collection
  // used as a key is parked the same way while its own frame fills it.
  void attach(std::vector<Frame>& stack, Node* node) {
    if (stack.empty()) {
      result_.root = node;
      return;
    }
    Frame& top = stack.back();
    if (top.node->type == Node::Type::sequence) {
      top.node->items.push_back(node);
    } else if (!top.pending_key) {
      top.pending_key = node;
    } else {
      top.node->pairs.emplace_back(top.pending_key, node);
      top.pending_key = nullptr;
    }
  }

  const LoadLimits& limits_;
  yaml_parser_t parser_{};
  yaml_event_t event_{};
  bool has_event_ = false;
  Composed result_;
  std::unordered_map<std::string, Node*> anchors_;
};

}  // namespace

Composed compose(std::string_view text, const LoadLimits& limits) {
  // Runs over the whole text first, so a bad character near the end is reported ahead of a syntax
  // error near the start.
  check_printable(text);
  Composer composer(text, limits);
  return composer.run();
}

}  // namespace detail

Value safe_load(std::string_view text, const LoadLimits& limits) {
  // Not const, because construct takes the graph by mutable reference.
  detail::Composed composed = detail::compose(text, limits);
  std::shared_ptr<const detail::Document> document = detail::construct(composed, limits);
  // The returned Value is given shared ownership of the document, so the object it points to stays
  // alive after this function returns.
  return detail::Document::make_value(document, document->root);
}

}  // namespace zintra_ridizirad::yaml
