#include <glib.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>

#include "shell/call.h"
#include "shell/main_loop.h"

namespace {

using shell::Call;
using shell::read_call;

std::string nested(std::size_t levels, std::string_view inner = "") {
  return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
}

std::string error_of(const std::expected<Call, std::string>& call) { return call ? std::string() : call.error(); }

TEST(CallTest, ReadsTheCommandAndItsArguments) {
  auto call = read_call(R"({"cmd":"save_config","args":{"config":{"a":[1,"]"]}}})");
  ASSERT_TRUE(call) << call.error();
  EXPECT_EQ(call->command, "save_config");
  EXPECT_EQ(call->args, R"({"config":{"a":[1,"]"]}})");
  EXPECT_EQ(read_call(R"({"cmd":"get_status"})").value().args, "{}");
  for (const char* message : {"null", "[]", R"({"args":{}})", R"({"cmd":5})", "{"}) {
    EXPECT_EQ(error_of(read_call(message)), "The call names no command.") << message;
  }
}

// Arguments the command's reader would refuse for their depth are refused here already, before anything that
// recurses reads them: a page's message nested 100,000 deep must not exhaust the window's stack.
TEST(CallTest, DeeplyNestedArgumentsAreRefusedWithoutRecursion) {
  const std::string refused = "The call's arguments nest too deeply.";
  struct Case {
    std::size_t levels;
    bool read;
  };
  // The reader takes 127 levels, so arguments of 127 levels pass; brackets inside strings do not count.
  for (const Case& c : {Case{127, true}, Case{128, false}, Case{100000, false}}) {
    auto call = read_call(R"({"cmd":"save_config","args":)" + nested(c.levels) + "}");
    EXPECT_EQ(call.has_value(), c.read) << c.levels;
    if (!c.read) {
      EXPECT_EQ(error_of(call), refused) << c.levels;
    }
  }
  EXPECT_TRUE(read_call(R"({"cmd":"x","args":[")" + nested(500) + R"(\"["]})"));
  EXPECT_EQ(error_of(read_call(R"({"cmd":"x","args":{"a":)" + nested(200000) + "}}")), refused);
}

// Work handed over from a capture thread runs where the loop runs, never on the capture thread: not even when
// the loop's context is free for any thread to take (before the loop starts, and after it has ended).
TEST(MainLoopTest, WorkRunsOnlyOnTheLoopsThread) {
  std::optional<std::thread::id> ran_on;
  std::thread([&] { shell::run_on_main([&] { ran_on = std::this_thread::get_id(); }); }).join();
  EXPECT_FALSE(ran_on) << "ran on the thread that handed it over";
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

}  // namespace
