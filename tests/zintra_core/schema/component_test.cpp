/*
 * Runs small components through the public entry points and checks that the named options reach
 * main and that its std::any result is unpacked to the requested type. The class name also serves
 * as the logger name.
 */
#include <gtest/gtest.h>

#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_core/schema/component.hpp"

namespace {

using zintra_core::Json;
using zintra_core::Kwargs;
using zintra_core::Task;
using zintra_core::concurrency::syncify;
using zintra_core::schema::Component;

class Greeter : public Component {
 public:
  bool has_main() const override { return true; }

 protected:
  // A missing name option falls back to "nobody", so an empty Kwargs is valid input.
  Task<std::any> main(Kwargs kwargs) override {
    logger().warning("greeting");
    co_return "hello " + kwargs.get<std::string>("name", "nobody");
  }
};

class NoEntry : public Component {};

TEST(Component, RunReachesTheMainEntryWithTheNamedOptions) {
  zintra_core::logging::LogCapture capture;
  Greeter greeter;
  EXPECT_EQ(syncify(greeter.run_as<std::string>(Kwargs{{"name", "Ada"}})), "hello Ada");
  EXPECT_EQ(greeter.component_name(), "Greeter");
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].logger, "Greeter");
  EXPECT_EQ(capture.records()[0].text, "greeting");
  // main succeeds here; the error arises because its result holds a string, not an int.
  EXPECT_THROW(syncify(greeter.run_as<int>(Kwargs{})), zintra_core::TypeError);
}

TEST(Component, ComponentWithoutMainEntryIsValidUntilRun) {
  NoEntry component;
  EXPECT_FALSE(component.has_main());
  EXPECT_THROW(syncify(component.run(Kwargs{})), zintra_core::NotImplementedError);
}

}  // namespace
