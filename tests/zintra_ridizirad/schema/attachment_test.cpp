/*
 * Checks how attachments are built from bytes, base64, data URLs and paths, and how they are then
 * rendered, written to disk, configured and turned into JSON and back. The content decides the
 * MIME type, while a given filename decides the extension where it has a dot. Tests that touch the
 * file system run in a fixture that swaps the process-wide working directory, so relative paths in
 * them resolve inside a temporary directory. The later tests cover the forms with an id and a
 * provider, and the validation of provider options that the attachment kinds share.
 */
#include "zintra_ridizirad/schema/attachment.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_core/types/record.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/schema/uploaded_attachment.hpp"
#include "zintra_ridizirad/schema/url_attachment.hpp"

namespace zintra_ridizirad::schema {
namespace {

using exceptions::RidiziradOSError;
using exceptions::RidiziradValueError;
using zintra_core::Json;
using zintra_core::logging::Level;
using zintra_core::logging::LogCapture;

// The length has to be explicit, since a plain literal would stop at the first NUL: 8 signature
// bytes, 4 bytes of chunk length (\0\0\0\r) and 4 bytes of IHDR make 16.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
const std::string kPdf = "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n";

// A fresh directory as the working directory for the life of the fixture.
class InTempDir : public ::testing::Test {
 protected:
  // The process id keeps test processes that run at the same time in separate directories. The old
  // working directory is saved before the switch, because TearDown needs it to get back.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("attachment-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
  }
  // Leaves the directory before deleting it, so the process is not left with a working directory
  // that no longer exists. This also works when a test has moved into a subdirectory.
  void TearDown() override {
    std::filesystem::current_path(previous_);
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_, previous_;
};

TEST(Attachment, DetectsTypeAndNamesTheFile) {
  struct Case {
    std::string bytes;
    std::optional<std::string> filename;
    const char* mime;
    const char* extension;
    const char* name;  // nullptr: a UUID name with the extension
  };
  // The filename rows show where the extension comes from. It is the text after the last dot with
  // its case kept, so "archive.tar.gz" gives "gz" and "report.PDF" gives "PDF". "trailing." gives
  // an empty extension, while "noext" has no dot and takes "pdf" from the content. An empty
  // filename counts as none. Rows with embedded NULs pass an explicit length so that the whole
  // header reaches the detection.
  const std::vector<Case> cases = {
      {kPng, std::nullopt, "image/png", "png", nullptr},
      {kPng, "", "image/png", "png", nullptr},
      {kPdf, "report.PDF", "application/pdf", "PDF", "report.PDF"},
      {kPdf, "archive.tar.gz", "application/pdf", "gz", "archive.tar.gz"},
      {kPdf, "noext", "application/pdf", "pdf", "noext"},
      {kPdf, "trailing.", "application/pdf", "", "trailing."},
      {"hello world, plain text here\n", std::nullopt, "text/plain", "txt", nullptr},
      {"", std::nullopt, "application/x-empty", "x-empty", nullptr},
      {std::string("\xff\xd8\xff\xe0\0\x10JFIF\0", 11), std::nullopt, "image/jpeg", "jpg", nullptr},
      {std::string("RIFF\0\0\0\0WAVEfmt ", 16), std::nullopt, "audio/x-wav", "wav", nullptr},
      {std::string("\0\0\0\x18" "ftypmp42\0\0\0\0", 16), std::nullopt, "video/mp4", "mp4", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mime + std::string(" ") + c.filename.value_or("<none>"));
    Attachment a = Attachment::from_bytes(c.bytes, c.filename);
    EXPECT_EQ(a.mime_type, c.mime);
    EXPECT_EQ(a.extension, c.extension);
    if (c.name) {
      EXPECT_EQ(a.filename, c.name);
    } else {
      // A UUID in text form has 36 characters, then come the dot and the extension: 36 + 1 + 3 =
      // 40 for "png".
      EXPECT_EQ(a.filename.size(), 36 + 1 + std::string(c.extension).size());
      // The groups of a UUID are 8-4-4-4-12 characters, so the version digit that opens the third
      // group sits at index 8 + 1 + 4 + 1 = 14.
      EXPECT_EQ(a.filename[14], '4');  // UUID version 4
      EXPECT_TRUE(a.filename.ends_with("." + std::string(c.extension)));
    }
    EXPECT_EQ(a.metadata, Json::object());
    EXPECT_FALSE(a.url);
  }
  EXPECT_EQ(Attachment::from_bytes(kPng, "a.png", {{"k", 1}}).metadata, (Json{{"k", 1}}));
}

TEST(Attachment, Base64AndDataUrls) {
  Attachment a = Attachment::from_bytes(kPng, "x.png");
  // 16 bytes are five groups of three and one byte over, hence 24 characters that end in "==".
  EXPECT_EQ(a.to_base64(), "iVBORw0KGgoAAAANSUhEUg==");
  EXPECT_EQ(a.to_data_url(), "data:image/png;base64,iVBORw0KGgoAAAANSUhEUg==");
  // A line break inside the base64 text is skipped, so wrapped input decodes to the same bytes.
  EXPECT_EQ(Attachment::from_base64("iVBORw0K\nGgoAAAANSUhEUg==").data, kPng);
  // Without its last character and padding the text has 21 characters. That leaves one over after
  // five groups of four, and 6 bits cannot make a byte, so decoding must raise.
  EXPECT_THROW(Attachment::from_base64("iVBORw0KGgoAAAANSUhEU"), zintra_core::ValueError);
  // The declared type is ignored; the content decides. "data:" is not required.
  Attachment from_url = Attachment::from_data_url("data:text/plain;base64,iVBORw0KGgoAAAANSUhEUg==");
  EXPECT_EQ(from_url.mime_type, "image/png");
  EXPECT_EQ(Attachment::from_data_url(";base64,JVBERi0xLjQK").mime_type, "application/pdf");
  // Without the ";base64," marker the URL is refused; the plain text form is not read as data.
  EXPECT_THROW(Attachment::from_data_url("data:text/plain,hello"), zintra_core::ValueError);

  Attachment empty = Attachment::from_bytes("");
  try {
    empty.to_base64();
    FAIL();
  } catch (const RidiziradValueError& e) {
    EXPECT_EQ(e.message(), "Attachment data is empty. Provide non-empty attachment data and retry.");
  }
  // The data is still empty at this point, yet the error names the MIME type: to_data_url reports
  // a missing type ahead of missing data.
  empty.mime_type = "";
  try {
    empty.to_data_url();
    FAIL();
  } catch (const RidiziradValueError& e) {
    EXPECT_EQ(e.message(), "Attachment mime type is empty. Provide a MIME type and retry.");
  }
}

// A UTF-32 byte-order mark ahead of bytes that are no UTF-32: libmagic (5.44) gives up on them
// without recording a reason. Every builder types them as libmagic types any bytes it cannot.
TEST_F(InTempDir, BytesLibmagicGivesUpOnAreGeneric) {
  // The bytes begin with NUL, so the length must be given. The base64 text in the builders below,
  // "AAD+//+jwwI=", decodes to these same 8 bytes.
  const std::string bytes("\x00\x00\xFE\xFF\xFF\xA3\xC3\x02", 8);
  { std::ofstream("untyped", std::ios::binary) << bytes; }
  LogCapture capture;
  // The four ways in must agree on the result. The data URL declares image/png, which must not
  // show through when detection finds nothing.
  const std::vector<std::pair<const char*, std::function<Attachment()>>> builders = {
      {"from_bytes", [&] { return Attachment::from_bytes(bytes); }},
      {"from_base64", [] { return Attachment::from_base64("AAD+//+jwwI="); }},
      {"from_data_url", [] { return Attachment::from_data_url("data:image/png;base64,AAD+//+jwwI="); }},
      {"from_path", [] { return Attachment::from_path("untyped"); }},
  };
  for (const auto& [name, build] : builders) {
    SCOPED_TRACE(name);
    Attachment a = build();
    EXPECT_EQ(a.data, bytes);
    EXPECT_EQ(a.mime_type, "application/octet-stream");
    EXPECT_EQ(a.extension, "bin");
  }
  // A given filename still supplies the extension, even though the content has no recognised type.
  EXPECT_EQ(Attachment::from_bytes(bytes, "given.dat").extension, "dat");
  // The capture was opened before the builders ran, so an empty list means the fallback type was
  // chosen without logging.
  EXPECT_TRUE(capture.texts().empty());
}

TEST(Attachment, ReprShowsTheStartOfTheData) {
  Attachment a = Attachment::from_bytes(kPng, "a.png");
  // The data is shown as the hex of its first five bytes: 89 50 4e 47 0d. The dots are appended
  // whatever the length, as the three-byte and empty cases below show.
  EXPECT_EQ(a.repr(),
            "Attachment(data='89504e470d...', filename='a.png', mime_type='image/png', extension='png', url=None, "
            "metadata={})");
  EXPECT_EQ(a.str(), a.repr());
  a.data = "abc";
  EXPECT_TRUE(a.repr().starts_with("Attachment(data='616263...'"));
  a.data = "";
  EXPECT_TRUE(a.repr().starts_with("Attachment(data='...'"));
}

TEST(Attachment, ParseFilename) {
  // The result is what follows the last slash. A path that ends in a slash therefore gives an
  // empty name, and the query of a URL stays part of the name.
  EXPECT_EQ(Attachment::parse_filename("a/b/c.txt"), "c.txt");
  EXPECT_EQ(Attachment::parse_filename("plain"), "plain");
  EXPECT_EQ(Attachment::parse_filename("dir/"), "");
  EXPECT_EQ(Attachment::parse_filename("https://h/x.png?s=1"), "x.png?s=1");
}

TEST_F(InTempDir, FromPathAndWriteToFile) {
  { std::ofstream("in.pdf", std::ios::binary) << kPdf; }
  Attachment a = Attachment::from_path((dir_ / "in.pdf").string());
  EXPECT_EQ(a.filename, "in.pdf");
  EXPECT_EQ(a.mime_type, "application/pdf");
  EXPECT_FALSE(a.url);
  EXPECT_EQ(Attachment::from_path("in.pdf", "given.bin").filename, "given.bin");
  EXPECT_THROW(Attachment::from_path("missing.pdf"), zintra_core::FileNotFoundError);
  { std::ofstream("a\\b.pdf", std::ios::binary) << kPdf; }
  // On POSIX a backslash is an ordinary filename character, so it must not be treated as a
  // separator.
  EXPECT_EQ(Attachment::from_path("a\\b.pdf").filename, "a\\b.pdf");

  LogCapture capture;
  a.write_to_file();
  EXPECT_TRUE(std::filesystem::exists("in.pdf"));
  a.write_to_file("out.pdf");
  std::ifstream out("out.pdf", std::ios::binary);
  // The file is read back in binary mode and compared whole, because kPdf holds bytes outside
  // ASCII.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(out), {}), kPdf);
  EXPECT_EQ(capture.texts(Level::info).back(), "Attachment written to file: 'out.pdf'");

  // A failed write is raised, not swallowed.
  try {
    // Missing parent directories are not created, so opening the file fails with errno 2. The same
    // text must appear in the raised error and in the error log, and the error keeps its cause.
    a.write_to_file("missing-dir/out.pdf");
    FAIL();
  } catch (const RidiziradOSError& e) {
    EXPECT_EQ(e.message(), "Failed to write attachment to file: [Errno 2] No such file or directory: 'missing-dir/out.pdf'");
    EXPECT_TRUE(e.cause());
  }
  EXPECT_EQ(capture.texts(Level::error).back(),
            "Failed to write attachment to file: [Errno 2] No such file or directory: 'missing-dir/out.pdf'");
  EXPECT_THROW(a.write_to_file("."), zintra_core::OSError);

  // Without a path only the base name of the filename is used.
  std::filesystem::create_directories("sub");
  // From here on the test works in "sub", so that a name with parent steps would land outside it.
  // previous_ holds an absolute path, so TearDown can still return from here.
  std::filesystem::current_path("sub");
  a.filename = "../../escape.pdf";
  a.write_to_file();
  EXPECT_TRUE(std::filesystem::exists("escape.pdf"));
  EXPECT_FALSE(std::filesystem::exists("../escape.pdf"));
  // The first four names leave no usable base name: it is empty or stands for a directory.
  // "/etc/passwd" does have one, "passwd", but an absolute filename is refused outright instead of
  // being shortened.
  for (const char* bad : {"", ".", "..", "dir/..", "/etc/passwd"}) {
    SCOPED_TRACE(bad);
    a.filename = bad;
    EXPECT_THROW(a.write_to_file(), RidiziradValueError);
  }
}

TEST(Attachment, ProviderOptions) {
  Attachment a = Attachment::from_bytes(kPng, "a.png");
  // Options merge per provider, and the string and the enum reach the same entry. "a" goes from 1
  // to 3, while "b" from the other call stays.
  a.with_kwargs("openai", {{"a", 1}}).with_kwargs(ModelProvider::OPENAI, {{"b", 2}});
  a.with_kwargs("openai", {{"a", 3}});
  EXPECT_EQ(a.provider_config, (Json{{"openai", {{"a", 3}, {"b", 2}}}}));
  // An unknown provider raises before anything is stored, so the entry count is still 1
  // afterwards.
  EXPECT_THROW(a.with_kwargs("nope", {{"a", 1}}), zintra_core::ValueError);
  EXPECT_EQ(a.provider_config.size(), 1u);
  // A call without options still creates the provider's entry, as an empty object.
  a.with_kwargs("google");
  EXPECT_EQ(a.provider_config["google"], Json::object());
}

TEST(Attachment, ContextText) {
  auto a = std::make_shared<Attachment>(Attachment::from_bytes(kPng, "a.png"));
  EXPECT_FALSE(a->format_context());
  ASSERT_EQ(a->to_context_contents().size(), 1u);
  EXPECT_EQ(std::get<std::shared_ptr<Attachment>>(a->to_context_contents()[0]), a);  // the very object

  // Unset fields and an empty field list differ only in the template: the first leaves it empty,
  // the second fills in the default. Neither adds text, so the attachment remains the sole
  // content.
  a->configure_context();
  EXPECT_EQ(a->context_config->template_, "");
  EXPECT_EQ(a->to_context_contents().size(), 1u);
  a->configure_context({.fields = std::vector<std::string>{}});
  EXPECT_EQ(a->context_config->template_, DEFAULT_CONTEXT_TEMPLATE);
  EXPECT_EQ(a->to_context_contents().size(), 1u);

  // Naming at least one field adds a text item. It follows the attachment unless placement says
  // "before", which is why the text is read from index 1 here and from index 0 further down.
  a->configure_context({.fields = std::vector<std::string>{"filename", "mime_type"}});
  auto after = a->to_context_contents();
  ASSERT_EQ(after.size(), 2u);
  std::string text = std::get<std::string>(after[1]);
  EXPECT_TRUE(text.starts_with("Attachment context:\n")) << text;
  EXPECT_NE(text.find("a.png"), std::string::npos);

  a->configure_context({.placement = "before", .fields = std::vector<std::string>{"filename"}});
  auto before = a->to_context_contents();
  ASSERT_EQ(before.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<std::string>(before[0]));

  // A template set to "" on purpose is not replaced by the default: the text item is still added,
  // but it is empty.
  a->configure_context({.fields = std::vector<std::string>{"url"}, .template_ = ""});
  auto empty_text = a->to_context_contents();
  ASSERT_EQ(empty_text.size(), 2u);
  EXPECT_EQ(std::get<std::string>(empty_text[1]), "");

  // A rejected call must leave the earlier configuration in force. A forbidden field raises
  // ValidationError, a bad placement ValueError, and the fields are compared after both.
  auto previous = a->context_config;
  EXPECT_THROW(a->configure_context({.fields = std::vector<std::string>{"data"}}), zintra_core::ValidationError);
  EXPECT_THROW(a->configure_context({.placement = "middle"}), zintra_core::ValueError);
  EXPECT_EQ(a->context_config->fields, previous->fields);
}

TEST(UploadedAttachment, IdentityOnly) {
  UploadedAttachment u("file-1", "any-provider");
  EXPECT_TRUE(u.data.empty());
  EXPECT_EQ(u.repr(), "UploadedAttachment(id='file-1', provider='any-provider', url=None, metadata={})");
  EXPECT_EQ(u.str(), u.repr());
  // Content fields can be set on the object, but its JSON form leaves them out, since the id and
  // provider identify the upload.
  u.data = "x";
  u.filename = "f";
  Json form = u.to_json();
  EXPECT_FALSE(form.contains("data"));
  EXPECT_FALSE(form.contains("filename"));
  EXPECT_FALSE(form.contains("mime_type"));
  EXPECT_FALSE(form.contains("extension"));

  Json input = {{"id", "f"}, {"provider", "openai"}};
  // Validation writes the default into the caller's own JSON, so the argument must be a modifiable
  // object. Only an absent key gets the default; an explicit null is an error.
  UploadedAttachment::model_validate(input);
  EXPECT_EQ(input["metadata"], Json::object());
  Json null_metadata = {{"id", "f"}, {"provider", "openai"}, {"metadata", nullptr}};
  EXPECT_THROW(UploadedAttachment::model_validate(null_metadata), zintra_core::ValidationError);
  Json missing = {{"provider", "openai"}};
  EXPECT_THROW(UploadedAttachment::model_validate(missing), zintra_core::ValidationError);
}

TEST(AttachmentStore, OwnMetadataAndForms) {
  AttachmentStore first{"vs_1", "openai"}, second{"vs_2", "openai"};
  // Metadata added to one store must not show up in another that was built with the default.
  first.metadata["k"] = 1;
  EXPECT_TRUE(second.metadata.empty());
  EXPECT_EQ(second.repr(), "AttachmentStore(id='vs_2', provider='openai', metadata={})");
  EXPECT_EQ(second.str(), second.repr());
  EXPECT_EQ(AttachmentStore::from_json(first.to_json()), first);
  EXPECT_THROW(AttachmentStore::from_json({{"id", "x"}}), zintra_core::ValidationError);
}

TEST(Attachment, MappingFormRoundTrips) {
  Attachment a = Attachment::from_bytes(kPng, "a.png", {{"k", "v"}});
  a.with_kwargs("openai", {{"detail", "high"}});
  a.configure_context({.fields = std::vector<std::string>{"filename"}});
  Attachment back = Attachment::from_json(a.to_json());
  EXPECT_EQ(back.data, a.data);
  // Comparing the JSON forms covers metadata, provider options and context settings in one step,
  // along with the basic fields.
  EXPECT_EQ(back.to_json(), a.to_json());
  EXPECT_THROW(Attachment::from_json({{"data", ""}}), zintra_core::ValidationError);
}

// The subclasses inherit the field: its keys must name a provider and its values be mappings.
TEST(Attachment, EveryKindReadsProviderConfigAlike) {
  const std::vector<std::pair<std::string, std::function<void(const Json&)>>> kinds = {
      {"Attachment", [](const Json& d) { Attachment::from_json(d); }},
      {"URLAttachment", [](const Json& d) { URLAttachment::from_json(d); }},
      {"UploadedAttachment", [](const Json& d) { UploadedAttachment::from_json(d); }},
  };
  // One document carries the keys of several kinds, so the same base can be read by all three. The
  // valid case must pass first; otherwise the error counts below would prove nothing about
  // provider_config.
  const Json base = {{"id", "f"},          {"provider", "openai"}, {"data", ""},
                     {"filename", "a.png"}, {"mime_type", "image/png"}, {"extension", "png"}};
  for (const auto& [name, read] : kinds) {
    SCOPED_TRACE(name);
    Json valid = base;
    valid["provider_config"] = {{"openai", {{"detail", "high"}}}};
    EXPECT_NO_THROW(read(valid));
    // An unknown provider name fails as a key ("enum"), and a value of 1 fails because it is not a
    // mapping ("dict_type"). Exactly one error is expected for each, so the rest of the base must
    // stay valid.
    for (const auto& [config, type] : std::vector<std::pair<Json, std::string>>{
             {{{"bogus", Json::object()}}, "enum"}, {{{"openai", 1}}, "dict_type"}}) {
      Json input = base;
      input["provider_config"] = config;
      try {
        read(input);
        ADD_FAILURE() << "accepted " << config.dump();
      } catch (const zintra_core::ValidationError& e) {
        ASSERT_EQ(e.error_count(), 1u);
        EXPECT_EQ(e.errors()[0].type, type);
      }
    }
  }
}

}  // namespace
}  // namespace zintra_ridizirad::schema
