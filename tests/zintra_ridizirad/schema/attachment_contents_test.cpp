// Attachments inside the data model's unions: held as the very instance, read back by rule.
#include <gtest/gtest.h>

#include "zintra_core/types/record.hpp"
#include "zintra_ridizirad/schema/attachment.hpp"
#include "zintra_ridizirad/schema/code_exec_result.hpp"
#include "zintra_ridizirad/schema/lm_output.hpp"
#include "zintra_ridizirad/schema/message.hpp"

namespace zintra_ridizirad::schema {
namespace {

using zintra_core::Json;

// Each call builds a new object, so a test that compares identity must keep one result and pass it
// on. The bytes are the 8-byte PNG signature, with the length given explicitly.
std::shared_ptr<Attachment> image() {
  return std::make_shared<Attachment>(Attachment::from_bytes(std::string("\x89PNG\r\n\x1a\n", 8), "a.png"));
}

// Comparing two shared_ptr values compares addresses, so a container that stored a copy with equal
// bytes would fail here.
TEST(AttachmentContentsTest, MessagesAndOutputsHoldTheSameInstance) {
  auto attachment = image();
  auto message = Message::user(attachment);
  ASSERT_EQ(message.contents.size(), 1u);
  EXPECT_EQ(std::get<std::shared_ptr<Attachment>>(message.contents[0]), attachment);

  LMOutput out;
  out.add_attachment(attachment);
  ASSERT_EQ(out.attachments().size(), 1u);
  EXPECT_EQ(out.attachments()[0], attachment);
}

// Reading back builds a new object, so the check compares filename and data instead of pointers,
// and expects the attachment still at index 1 behind the string.
TEST(AttachmentContentsTest, JsonRuleReadsObjectsWithoutRecordKeysAsAttachments) {
  auto message = Message::user({"see", image()});
  auto back = Message::from_json(message.to_json());
  ASSERT_EQ(back.contents.size(), 2u);
  auto read = std::get<std::shared_ptr<Attachment>>(back.contents[1]);
  EXPECT_EQ(read->filename, "a.png");
  EXPECT_EQ(read->data, std::get<std::shared_ptr<Attachment>>(message.contents[1])->data);

  LMOutput out;
  out.add_attachment(image());
  EXPECT_EQ(LMOutput::from_json(out.to_json()).attachments().size(), 1u);
}

TEST(AttachmentContentsTest, CodeExecResultKeepsKindsAndOrder) {
  auto attachment = image();
  // Filling one result must leave the other empty: the default output list belongs to each object.
  CodeExecResult a, b;
  a.output.push_back(std::string("x"));
  EXPECT_TRUE(b.output.empty());

  CodeExecResult result{.id = "r", .code = "plot()", .output = {std::string("printed"), attachment}};
  EXPECT_EQ(std::get<std::shared_ptr<Attachment>>(result.output[1]), attachment);
  auto back = CodeExecResult::from_json(result.to_json());
  ASSERT_EQ(back.output.size(), 2u);
  EXPECT_EQ(std::get<std::string>(back.output[0]), "printed");
  EXPECT_TRUE(std::holds_alternative<std::shared_ptr<Attachment>>(back.output[1]));
  // The number 5 is neither a string nor an object, so no kind of output fits it, and reading
  // raises instead of dropping the entry.
  EXPECT_THROW(CodeExecResult::from_json(Json{{"output", Json::array({5})}}), zintra_core::ValidationError);
  EXPECT_EQ(CodeExecResult().repr(), "CodeExecResult(id='', code='', output=[])");
}

}  // namespace
}  // namespace zintra_ridizirad::schema
