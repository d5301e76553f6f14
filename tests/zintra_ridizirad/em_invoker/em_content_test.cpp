// The content steps of EM invokers: validation against capabilities (messages A to G), the
// content policy, the fusion blueprint and fusion, truncation, and the parse dispatch.
#include <gtest/gtest.h>

#include "em_invoker_test_kit.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_ridizirad/em_invoker/vector_fuser/package.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/schema/content_policy/content_policy.hpp"
#include "zintra_ridizirad/schema/uploaded_attachment.hpp"
#include "zintra_ridizirad/schema/url_attachment.hpp"

namespace zintra_ridizirad::em_invoker::testing {
namespace {

using schema::Attachment;
using schema::AttachmentType;
using zintra_core::Json;
using zintra_core::concurrency::syncify;
using zintra_core::logging::Level;
using zintra_core::logging::LogCapture;

// Only the MIME type and the data vary between files made here. The extension stays "bin" even for
// "application/pdf" or "image/png", so the kind that validation reports in these tests has to come
// from the MIME type and not from the file name.
std::shared_ptr<Attachment> file_of(std::string mime_type, std::string data = "bytes") {
  auto attachment = std::make_shared<Attachment>();
  attachment->data = std::move(data);
  attachment->mime_type = std::move(mime_type);
  attachment->extension = "bin";
  attachment->filename = "file.bin";
  return attachment;
}

// Returned through the base pointer because that is what content items hold. The object behind it
// is still a URLAttachment, and the dispatch test below depends on that runtime type to reach the
// URL hook.
std::shared_ptr<Attachment> url_of(std::string url, std::string mime_type) {
  return std::make_shared<schema::URLAttachment>(schema::URLAttachmentArgs{.url = std::move(url), .mime_type = std::move(mime_type)});
}

// The defaults describe the most restrictive invoker: no attachment kinds, no native tuples and no
// fuser. A table row therefore names only the capability that it grants, and `{}` means that
// nothing but text is accepted.
struct Capabilities {
  std::set<AttachmentType> attachments;
  bool mix = false;
  bool fuser = false;
  std::string class_name = "OpenAIEMInvoker";
};

// Spreads the capabilities over the two places an invoker reads them from: the class information
// carries the name, the supported kinds and the mixing flag, while the fuser is an option of the
// individual invoker.
std::shared_ptr<ScriptedEMInvoker> invoker_with(const Capabilities& capabilities) {
  ScriptedEMInvoker::Options options;
  options.info.class_name = capabilities.class_name;
  options.info.supported_attachments = capabilities.attachments;
  options.info.mix_modalities = capabilities.mix;
  // Summing keeps the expected fusion results checkable by hand. When the flag is unset the option
  // is left alone, which is the state in which tuples are either embedded natively or refused.
  if (capabilities.fuser) options.common.vector_fuser = schema::VectorFuserType::SUM;
  return ScriptedEMInvoker::create(std::move(options));
}

// The message (what()) and class name of the error `run` raises.
std::string error_text(const std::function<void()>& run, std::string* class_name = nullptr) {
  try {
    run();
  } catch (const std::exception& error) {
    // current_exception() refers to the error only while the handler is active, so the name has to
    // be taken here. It is the described name, such as "ValueError", that the tables compare, and
    // not a C++ type name. When `run` succeeds the caller's string is left as it was.
    if (class_name) *class_name = zintra_core::exceptions::describe(std::current_exception()).class_name;
    return error.what();
  }
  // A marker instead of an empty string, so that a call which raised nothing can't be confused
  // with an error whose message is empty.
  return "<no error>";
}

TEST(EMContentValidation, MessagesAndTheirOrder) {
  // The rows below build their own attachments and still expect this text, so the representation
  // has to depend on the fields of a file and not on the identity of the object.
  const std::string png_repr = file_of("image/png")->repr();
  struct Row {
    const char* name;
    Capabilities capabilities;
    std::vector<EMContent> content;
    const char* error_class;  // nullptr: accepted
    std::string message;
  };
  // Spelled out once because several rows expect it word for word. The fixed class name is the
  // default of Capabilities.
  const std::string B = "The 'OpenAIEMInvoker' does not support mixed modalities. Provide a vector fuser to embed "
                        "mixed modality contents and retry.";
  const std::string C =
      "Content must be a string or Attachment. Invalid content: None. Pass a string or an Attachment and retry.";
  // Builds the refusal of a kind. The supported kinds are stored in a std::set, so their order in
  // a row is lost: the row that lists VIDEO before IMAGE still expects "image, video". An invoker
  // without any kinds shows "None".
  const auto D = [](const std::string& kind, const std::string& supported) {
    return "Unsupported attachment type: " + kind + ". Supported types: " + supported +
           ". Use a supported attachment type and retry.";
  };
  // The rows also fix the order of the checks. In "A before B" both a top-level image and a tuple
  // are unacceptable, and the attachment message wins; it lists one representation, as the image
  // inside the tuple isn't counted. A fuser lifts the refusal of tuples but not the check of the
  // kinds inside them. A MIME type must split at '/' into exactly two parts: "image" gives one and
  // "image/png/x" gives three, and both raise a plain ValueError although images are supported by
  // that invoker.
  const std::vector<Row> rows = {
      {"texts and an empty list pass", {}, {"a", "b"}, nullptr, ""},
      {"no content at all", {}, {}, nullptr, ""},
      {"A: a top-level attachment, no supported kinds", {}, {"a", file_of("image/png")}, "RidiziradValueError",
       "The 'OpenAIEMInvoker' does not support attachments: [" + png_repr +
           "]. Remove the attachments or use an invoker that supports them."},
      {"A: a URL attachment shows masked", {}, {url_of("https://cdn.example.com/a.png?sig=secret", "image/png")},
       "RidiziradValueError",
       "The 'OpenAIEMInvoker' does not support attachments: [" +
           url_of("https://cdn.example.com/a.png?sig=secret", "image/png")->repr() +
           "]. Remove the attachments or use an invoker that supports them."},
      {"A before B", {}, {file_of("image/png"), tuple_of({"t", file_of("image/png")})}, "RidiziradValueError",
       "The 'OpenAIEMInvoker' does not support attachments: [" + png_repr +
           "]. Remove the attachments or use an invoker that supports them."},
      {"B: a tuple without mixed modalities or fuser", {}, {tuple_of({"a", "b"})}, "RidiziradValueError", B},
      {"B: an empty tuple counts", {}, {tuple_of({})}, "RidiziradValueError", B},
      {"a tuple with a fuser", {.fuser = true}, {tuple_of({"a", "b"})}, nullptr, ""},
      {"a tuple embedded natively", {.mix = true}, {tuple_of({"a", "b"})}, nullptr, ""},
      {"D with None: an image in a tuple, a fuser, no kinds", {.fuser = true}, {tuple_of({"a", file_of("image/png")})},
       "RidiziradValueError", D("image", "None")},
      {"C: a null attachment", {.attachments = {AttachmentType::IMAGE}}, {std::shared_ptr<Attachment>()},
       "RidiziradValueError", C},
      {"C: a null attachment in a tuple", {.mix = true}, {tuple_of({"a", std::shared_ptr<Attachment>()})},
       "RidiziradValueError", C},
      {"application/pdf is a document", {.attachments = {AttachmentType::IMAGE}}, {file_of("application/pdf")},
       "RidiziradValueError", D("document", "image")},
      {"text/plain is a document", {.attachments = {AttachmentType::VIDEO, AttachmentType::IMAGE}},
       {file_of("text/plain")}, "RidiziradValueError", D("document", "image, video")},
      {"a supported document", {.attachments = {AttachmentType::DOCUMENT}}, {file_of("application/pdf")}, nullptr, ""},
      {"font/ttf is refused by every invoker",
       {.attachments = {AttachmentType::AUDIO, AttachmentType::DOCUMENT, AttachmentType::IMAGE, AttachmentType::VIDEO}},
       {file_of("font/ttf")}, "RidiziradValueError", D("font", "audio, document, image, video")},
      {"a MIME type without '/'", {.attachments = {AttachmentType::IMAGE}}, {file_of("image")}, "ValueError",
       "not enough values to unpack (expected 2, got 1)"},
      {"a MIME type with two '/'", {.attachments = {AttachmentType::IMAGE}}, {file_of("image/png/x")}, "ValueError",
       "too many values to unpack (expected 2, got 3)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto invoker = invoker_with(row.capabilities);
    std::string class_name;
    // validate_content is called by itself, so no scripted answer is needed and an error can't
    // come from a later step such as embedding or fusion.
    const std::string message = error_text([&] { invoker->validate_content(row.content); }, &class_name);
    if (!row.error_class) {
      EXPECT_EQ(message, "<no error>");
      // An accepted row has no class name or message to compare; going on would pass the null
      // error_class to the comparison below.
      continue;
    }
    EXPECT_EQ(class_name, row.error_class);
    EXPECT_EQ(message, row.message);
  }
}

TEST(EMContentValidation, ClassNameComesFromTheConcreteClass) {
  // The object is a ScriptedEMInvoker here as well, so "CohereEMInvoker" can reach the message
  // only through the class information record and not through the C++ type.
  auto invoker = invoker_with({.class_name = "CohereEMInvoker"});
  // A signed URL's query never reaches the refusal.
  EXPECT_EQ(error_text([&] { invoker->validate_content({url_of("https://cdn.example.com/a.png?sig=s3cr3t", "image/png")}); })
                .find("s3cr3t"),
            std::string::npos);
  // A tuple with a single text is refused like a larger one. What counts is that the item is a
  // tuple, not how many members or kinds it mixes.
  EXPECT_EQ(error_text([&] { invoker->validate_content({tuple_of({"a"})}); }),
            "The 'CohereEMInvoker' does not support mixed modalities. Provide a vector fuser to embed mixed modality "
            "contents and retry.");
}

TEST(EMContentPolicy, NewListOfTheSameShapeCallersItemsUntouched) {
  ScriptedEMInvoker::Options options;
  // The policy has a rule for text only. The image holds the five bytes "bytes", which is more
  // than max_size 3, and still has to pass through untouched.
  options.common.content_policy = std::make_shared<schema::content_policy::ContentPolicy>(
      schema::content_policy::ContentPolicy::from_json(
          {{"text", Json::array({{{"max_size", 3}}})}}));
  auto invoker = ScriptedEMInvoker::create(std::move(options));
  const auto image = file_of("image/png");
  const std::vector<EMContent> caller = {"abcdef", image, tuple_of({"ghijkl", image}), "xy"};
  // Copying the list duplicates its texts and tuples, so a text cut in place in `caller` would
  // show up as a difference afterwards.
  const auto before = caller;
  const std::vector<EMContent> enforced = invoker->enforce_content_policy(caller);
  EXPECT_EQ(caller, before);
  ASSERT_EQ(enforced.size(), 4u);
  // With max_size 3, "abcdef" becomes "abc" and "ghijkl" inside the tuple becomes "ghi", while
  // "xy" is already short enough. Texts are therefore cut one by one, and not against a limit
  // shared by the list or by a group.
  EXPECT_EQ(std::get<std::string>(enforced[0]), "abc");
  // Shared pointers compare by address, so this proves that the new list refers to the caller's
  // own attachment and that its data wasn't duplicated.
  EXPECT_EQ(std::get<1>(enforced[1]), image);
  const auto& group = std::get<2>(enforced[2]);
  ASSERT_EQ(group.size(), 2u);
  EXPECT_EQ(std::get<std::string>(group[0]), "ghi");
  EXPECT_EQ(std::get<1>(group[1]), image);
  EXPECT_EQ(std::get<std::string>(enforced[3]), "xy");
  // Without a policy the list comes back as it was.
  EXPECT_EQ(invoker_with({})->enforce_content_policy(caller), caller);
}

// The blueprint as text: "0, 1, (2, 3), 4".
std::string blueprint_text(const FusionBlueprint& blueprint) {
  std::string out;
  for (const auto& entry : blueprint) {
    // Testing for empty text is enough to find the first entry, since an entry adds at least one
    // digit or a pair of parentheses.
    if (!out.empty()) out += ", ";
    if (const auto* position = std::get_if<std::size_t>(&entry)) {
      out += std::to_string(*position);
      continue;
    }
    // The parentheses are written even around an empty group, which keeps "()" apart from an entry
    // that is absent.
    out += "(";
    const auto& group = std::get<std::vector<std::size_t>>(entry);
    for (std::size_t i = 0; i < group.size(); ++i) out += (i ? ", " : "") + std::to_string(group[i]);
    out += ")";
  }
  return out;
}

TEST(EMFusion, BlueprintsAndFusedResults) {
  const auto image0 = file_of("image/png", "0");
  const auto image1 = file_of("image/png", "1");
  struct Row {
    const char* name;
    std::vector<EMContent> content;
    std::string blueprint;
    std::size_t flattened;
    // vectors[i] = {i}; the sum fuser adds a group's.
    std::vector<Vector> fused;
  };
  // In the first row the flattened positions are text0 0, image0 1, text1 2, image1 3 and text2 4.
  // With vectors {0} to {4} the group (2, 3) sums to 5, while text2 keeps its own 4. The result
  // has one vector per original item, in the original order, and no longer one per flattened
  // input.
  const std::vector<Row> rows = {
      {"text0, image0, (text1, image1), text2",
       {"text0", image0, tuple_of({"text1", image1}), "text2"},
       "0, 1, (2, 3), 4",
       5,
       {{0}, {1}, {5}, {4}}},
      {"(a, b), c, (d, e, f)",
       {tuple_of({"a", "b"}), "c", tuple_of({"d", "e", "f"})},
       "(0, 1), 2, (3, 4, 5)",
       6,
       {{1}, {2}, {12}}},
      {"a group of one", {tuple_of({"a"}), "b"}, "(0), 1", 2, {{0}, {1}}},
      {"no group", {"a", "b", "c"}, "0, 1, 2", 3, {{0}, {1}, {2}}},
  };
  // One invoker serves all the rows. The blueprint is handed back to fuse_vectors explicitly, so
  // one row's grouping must not influence the next.
  auto invoker = invoker_with({.fuser = true});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto [flattened, blueprint] = invoker->prepare_vector_fusion(row.content);
    EXPECT_EQ(blueprint_text(blueprint), row.blueprint);
    ASSERT_EQ(flattened.size(), row.flattened);
    // Index 2 is the tuple alternative of the variant. The provider step after flattening must see
    // only texts and attachments.
    for (const auto& item : flattened) EXPECT_NE(item.index(), 2u) << "a tuple was left in the flattened list";
    std::vector<Vector> vectors;
    // A vector that holds its own position makes a mix-up visible: if the group (3, 4, 5) picked a
    // wrong member, its sum would differ from 12.
    for (std::size_t i = 0; i < flattened.size(); ++i) vectors.push_back({static_cast<double>(i)});
    EXPECT_EQ(syncify(invoker->fuse_vectors(vectors, blueprint)), row.fused);
  }
  // The flattened members are the caller's own attachments, not copies.
  auto [flattened, blueprint] = invoker->prepare_vector_fusion({tuple_of({"t", image1})});
  // The pointer comparison rules out a duplicated attachment, so flattening a large file costs no
  // second copy of its data.
  EXPECT_EQ(std::get<1>(flattened[1]), image1);
}

TEST(EMFusion, EdgeCases) {
  // An empty group takes no position; its fusion is refused by the fuser after the provider call.
  auto fused = invoker_with({.fuser = true});
  auto [flattened, blueprint] = fused->prepare_vector_fusion({"a", tuple_of({})});
  EXPECT_EQ(blueprint_text(blueprint), "0, ()");
  EXPECT_EQ(flattened.size(), 1u);
  // One vector for one flattened input satisfies the count check, so the refusal really comes from
  // fusing the empty group. The init-capture gives the lambda an ordinary reference, because not
  // every compiler accepts a structured binding in a default capture.
  EXPECT_EQ(error_text([&, &blueprint = blueprint] { syncify(fused->fuse_vectors({{1.0}}, blueprint)); }),
            "Vectors cannot be empty. Provide at least one vector and retry.");
  // A short or long list is refused, never read past nor cut.
  auto [three, three_blueprint] = fused->prepare_vector_fusion({"a", tuple_of({"b", "c"})});
  std::string class_name;
  // The 3 counts flattened positions, 0 and (1, 2), and not the two items of the content. With
  // only two vectors, position 2 of the group would lie beyond the end of the list.
  EXPECT_EQ(error_text([&, &blueprint = three_blueprint] { syncify(fused->fuse_vectors({{1.0}, {2.0}}, blueprint)); },
                       &class_name),
            "[OpenAIEMInvoker] The provider returned 2 embedding vectors for 3 inputs.");
  EXPECT_EQ(class_name, "InvokerRuntimeError");
  // Here every position could be read and the fourth vector would merely be left over. It is
  // refused all the same, because a surplus means that vectors and inputs can't be matched
  // reliably.
  EXPECT_EQ(error_text([&, &blueprint = three_blueprint] { syncify(fused->fuse_vectors({{1.0}, {2.0}, {3.0}, {4.0}}, blueprint)); }),
            "[OpenAIEMInvoker] The provider returned 4 embedding vectors for 3 inputs.");
  // Without a fuser: the list as given, groups kept, no blueprint.
  auto plain = invoker_with({.mix = true});
  const std::vector<EMContent> content = {"a", tuple_of({"b", "c"})};
  auto [kept, empty_blueprint] = plain->prepare_vector_fusion(content);
  EXPECT_EQ(kept, content);
  EXPECT_TRUE(empty_blueprint.empty());
  // An empty blueprint means that there is nothing to regroup, not that there were zero inputs.
  // The two vectors are therefore returned as they are and not counted against it.
  EXPECT_EQ(syncify(plain->fuse_vectors({{7.0}, {8.0}}, empty_blueprint)), (std::vector<Vector>{{7.0}, {8.0}}));
}

TEST(EMTruncation, CutsByCodePointsOnTheConfiguredSide) {
  struct Row {
    const char* name;
    // Without a side the text is cut as for RIGHT, which the "no side" row shows: its start is
    // kept and its log line is the same.
    std::optional<schema::TruncateSide> side;
    std::int64_t max_length;
    std::string text;
    std::string expected;
    std::string log;  // "" when nothing is logged
  };
  // Each accented letter takes two bytes, so the text of three is six bytes long; a limit of 2
  // keeps the first four bytes on the RIGHT and the last four on the LEFT. The row with four-byte
  // letters has 10 bytes but 4 characters, and keeping the last one keeps four bytes. Lengths in
  // the log are counted the same way. A text of exactly max_length is neither cut nor logged.
  const std::vector<Row> rows = {
      {"RIGHT", schema::TruncateSide::RIGHT, 5, "abcdefgh", "abcde",
       "Truncating 8 characters, keeping the first 5 characters."},
      {"LEFT", schema::TruncateSide::LEFT, 5, "abcdefgh", "defgh",
       "Truncating 8 characters, keeping the last 5 characters."},
      {"no side", std::nullopt, 5, "abcdefgh", "abcde", "Truncating 8 characters, keeping the first 5 characters."},
      {"exactly max_length", schema::TruncateSide::RIGHT, 5, "abcde", "abcde", ""},
      {"accented letters", schema::TruncateSide::RIGHT, 2, "\xC3\xA9\xC3\xA8\xC3\xAA", "\xC3\xA9\xC3\xA8",
       "Truncating 3 characters, keeping the first 2 characters."},
      {"accented letters, LEFT", schema::TruncateSide::LEFT, 2, "\xC3\xA9\xC3\xA8\xC3\xAA", "\xC3\xA8\xC3\xAA",
       "Truncating 3 characters, keeping the last 2 characters."},
      {"four-byte letters", schema::TruncateSide::LEFT, 1, "a\xF0\x9F\x98\x80z\xF0\x9F\x98\x81", "\xF0\x9F\x98\x81",
       "Truncating 4 characters, keeping the last 1 characters."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedEMInvoker::Options options;
    options.common.truncation_config =
        schema::TruncationConfig({.max_length = row.max_length, .truncate_side = row.side});
    auto invoker = ScriptedEMInvoker::create(std::move(options));
    // Created anew for each row and after the invoker, so the lines compared below belong to this
    // one call.
    LogCapture log;
    EXPECT_EQ(invoker->truncate_string(row.text), row.expected);
    // Comparing the whole list also catches a second line, and a line logged for a text that
    // wasn't cut.
    EXPECT_EQ(log.texts(Level::info), row.log.empty() ? std::vector<std::string>{} : std::vector<std::string>{row.log});
  }
}

TEST(EMTruncation, AttachmentsUntouchedGroupsKeepTheirShapeInvalidUtf8Refused) {
  ScriptedEMInvoker::Options options;
  options.common.truncation_config = schema::TruncationConfig({.max_length = 2});
  auto invoker = ScriptedEMInvoker::create(std::move(options));
  // The data is far longer than the limit of 2, so an attachment mistaken for text would be cut
  // visibly.
  const auto image = file_of("image/png", std::string(100, 'x'));
  const std::vector<EMContent> caller = {"abcd", image, tuple_of({image, "efgh", "ij"})};
  const auto before = caller;
  const auto truncated = invoker->truncate_input(caller);
  EXPECT_EQ(caller, before);
  ASSERT_EQ(truncated.size(), 3u);
  EXPECT_EQ(std::get<std::string>(truncated[0]), "ab");
  EXPECT_EQ(std::get<1>(truncated[1]), image);
  // The pointer check above holds even if the shared file was changed in place, so its data is
  // compared separately.
  EXPECT_EQ(image->data, std::string(100, 'x'));
  const auto& group = std::get<2>(truncated[2]);
  ASSERT_EQ(group.size(), 3u);
  EXPECT_EQ(std::get<1>(group[0]), image);
  EXPECT_EQ(std::get<std::string>(group[1]), "ef");
  EXPECT_EQ(std::get<std::string>(group[2]), "ij");
  // Without a configuration nothing changes.
  EXPECT_EQ(invoker_with({})->truncate_input(caller), caller);

  // Invalid UTF-8 in what is decoded is refused; a text no longer than the limit is decoded whole,
  // a longer one only as far as it is kept.
  for (const std::string& bad : {std::string("a\xFF"), std::string("a\xC3"), std::string("\xED\xA0\x80xyz")}) {
    SCOPED_TRACE(bad);
    // The three inputs break UTF-8 in different ways: a byte that never occurs in it, a two-byte
    // sequence that ends early, and an encoded surrogate. With a limit of 2 the first two are
    // decoded whole, and in the third the bad sequence comes first, inside the part that would be
    // kept.
    EXPECT_THROW(invoker->truncate_string(bad), exceptions::RidiziradValueError);
  }
  // The two letters that are kept end before the bad byte, so it is never decoded and raises
  // nothing.
  EXPECT_EQ(invoker->truncate_string("ab\xFF"), "ab");
}

// Parse hooks that name themselves, to see where the dispatch sends each kind.
class ParsingEMInvoker : public ScriptedEMInvoker {
 public:
  using ScriptedEMInvoker::ScriptedEMInvoker;
  static std::shared_ptr<ParsingEMInvoker> create() { return make<ParsingEMInvoker>(Options{}); }

 protected:
  // The URL is dereferenced without a check, so this hook needs content whose URL is set, as
  // url_of makes it.
  Json parse_url_attachment(const schema::URLAttachment& content) const override { return "url:" + *content.url; }
  Json parse_attachment(const Attachment& content) const override { return "attachment:" + content.mime_type; }
  Json parse_text(const std::string& content) const override { return "text:" + content; }
};

TEST(EMParseDispatch, EachKindReachesItsHookAndTheDefaultsRefuse) {
  auto parsing = ParsingEMInvoker::create();
  auto uploaded = std::make_shared<schema::UploadedAttachment>("file-1", "openai");
  // Set by hand because the hook's answer consists of the MIME type, and the two constructor
  // arguments don't supply one.
  uploaded->mime_type = "image/png";
  // An uploaded file and a URL both arrive as pointers to Attachment, so the dispatch has to look
  // at the runtime type. Only the URL attachment gets its own hook; the uploaded file shares the
  // general one with inline data.
  EXPECT_EQ(parsing->parse_content(EMContentItem(std::shared_ptr<Attachment>(uploaded))), Json("attachment:image/png"));
  EXPECT_EQ(parsing->parse_content(EMContentItem(url_of("https://cdn.example.com/a.png", "image/png"))),
            Json("url:https://cdn.example.com/a.png"));
  EXPECT_EQ(parsing->parse_content(EMContentItem(file_of("audio/wav"))), Json("attachment:audio/wav"));
  EXPECT_EQ(parsing->parse_content(EMContentItem("hello")), Json("text:hello"));

  // This invoker doesn't override the parse hooks, so the defaults answer. Each of them refuses
  // with its own wording, which shows that the dispatch had already told the kinds apart.
  auto base = invoker_with({});
  EXPECT_EQ(error_text([&] { base->parse_content(EMContentItem(url_of("https://cdn.example.com/a.png", "image/png"))); }),
            "URL attachments are not supported. Use a supported content type and retry.");
  EXPECT_EQ(error_text([&] { base->parse_content(EMContentItem(file_of("image/png"))); }),
            "Attachments are not supported here. Use a supported content type and retry.");
  EXPECT_EQ(error_text([&] { base->parse_content(EMContentItem("hello")); }),
            "Text is not supported here. Use a supported content type and retry.");
  // The null pointer gets the same message as in validation and not the one for attachments, so it
  // is recognised before a hook is chosen and never dereferenced.
  EXPECT_EQ(error_text([&] { base->parse_content(EMContentItem(std::shared_ptr<Attachment>())); }),
            "Content must be a string or Attachment. Invalid content: None. Pass a string or an Attachment and retry.");
}

TEST(EMFormatting, BaseHooksPassTheirInputThrough) {
  auto invoker = invoker_with({.mix = true});
  zintra_core::Kwargs hyperparameters{{"dimensions", 8}};
  EXPECT_EQ(invoker->format_hyperparameters(hyperparameters, true).values(), hyperparameters.values());
  const auto image = file_of("image/png");
  // The invoker supports no attachment kinds, yet the image passes: formatting doesn't repeat the
  // validation. The base hook makes one batch entry per item, keeps a tuple together and leaves
  // texts as content instead of parsing them to JSON.
  const EMBatch batch = invoker->format_content({"a", image, tuple_of({"b", image})});
  ASSERT_EQ(batch.size(), 3u);
  EXPECT_EQ(std::get<EMContent>(batch[0]), EMContent("a"));
  EXPECT_EQ(std::get<EMContent>(batch[1]), EMContent(image));
  EXPECT_EQ(std::get<EMContent>(batch[2]), tuple_of({"b", image}));
}

}  // namespace
}  // namespace zintra_ridizirad::em_invoker::testing
