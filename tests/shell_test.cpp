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

// A page's message nested 100,000 deep must not exhaust the window's stack: the call is read without recursion
// and its arguments go on as text, for the command's own reader to refuse with its usual words.
TEST(CallTest, DeeplyNestedArgumentsPassUnreadWithoutRecursion) {
  for (std::size_t levels : {127U, 128U, 100000U}) {
    const std::string args = nested(levels);
    auto call = read_call(R"({"cmd":"save_config","args":)" + args + "}");
    ASSERT_TRUE(call) << levels;
    EXPECT_EQ(call->args, args) << levels;
  }
  const std::string in_object = R"({"a":)" + nested(200000) + "}";
  EXPECT_EQ(read_call(R"({ "args" : )" + in_object + R"( , "cmd" : "x" })").value().args, in_object);
  // Brackets, commas and colons inside strings are text.
  const std::string quoted = R"([")" + nested(500) + R"(\",:{"])";
  EXPECT_EQ(read_call(R"({"cmd":"x","args":)" + quoted + "}").value().args, quoted);
  for (std::string message : {R"({"cmd":"x"}})", R"({"cmd":"x"} [])", R"({"cmd":"x",[]})", R"({"cmd":"x")",
                              R"({"cmd":"x","args":")", R"({"cmd":"x",5:1})"}) {
    EXPECT_EQ(error_of(read_call(message)), "The call names no command.") << message;
  }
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
