// The package header brings every public schema name into zintra_ridizirad::schema.
#include "zintra_ridizirad/schema/schema.hpp"

#include <gtest/gtest.h>

#include <type_traits>

namespace {

namespace s = zintra_ridizirad::schema;

TEST(SchemaPackageTest, NamesAreTheModulesOwn) {
  static_assert(std::is_same_v<s::ContextConfig, zintra_core::schema::ContextConfig>);
  static_assert(std::is_same_v<s::MessageRole, s::enums::MessageRole>);
  static_assert(std::is_same_v<s::LMOutputData, zintra_ridizirad::schema::LMOutputData>);
  static_assert(std::is_base_of_v<zintra_core::schema::Event, s::ResponseEvent>);
  static_assert(std::is_base_of_v<s::Attachment, s::URLAttachment>);
  // Module-internal names stay in their modules' namespaces.
  static_assert(std::is_enum_v<s::enums::WebSearchKey>);
  static_assert(std::is_class_v<s::events::BlockBasedEvent>);
  static_assert(std::is_class_v<s::native_tool::Key>);
  EXPECT_EQ(s::credentials::EXPIRES_IN_BUFFER, 300);
}

}  // namespace
