// The CUPS pre-filter run by its own interpreter line, as CUPS runs it (umask 077), against a spool folder of the
// test's own: the script's spool line is pointed at it, nothing else changes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>
#include <vector>

#include "base/process.h"
#include "printers/printers.h"
#include "printers_support.h"

namespace {

using namespace printers_testing;

struct FilterRun {
  bool succeeded = false;
  std::string out;
  std::vector<fs::path> spool_files;
};

class Prefilter : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string script(printers::quorvel_capture_script());
    const std::string spool_line = "SPOOL = \"/var/spool/quorvel-print\"";
    auto at = script.find(spool_line);
    ASSERT_NE(at, std::string::npos);
    script.replace(at, spool_line.size(), "SPOOL = \"" + spool_.string() + "\"");
    write_file(script_, script, fs::perms(0755));
    fs::create_directory(spool_);
    fs::permissions(spool_, fs::perms(0777));
  }

  // `shell_setup` runs before python3 (limits, redirections); `args` are the filter's arguments 1 to 6.
  FilterRun run(const std::vector<std::string>& args, const std::string& input,
                const std::optional<std::string>& content_type = std::nullopt, const std::string& shell_setup = "") {
    base::ProcessRequest request;
    request.argv = {"/bin/sh", "-c", "umask 077; " + shell_setup + " exec \"$@\"", "sh", script_.string()};
    request.argv.insert(request.argv.end(), args.begin(), args.end());
    // The job comes from a file, as CUPS's first filter reads it: a filter that fails early must not leave
    // this process writing into a pipe that nobody reads.
    write_file(input_, input);
    request.stdin_mode = base::Stream::File;
    request.input_file = input_;
    request.stdout_mode = base::Stream::Pipe;
    request.stderr_mode = base::Stream::Pipe;
    std::optional<ScopedEnv> type_env;
    if (content_type) type_env.emplace("CONTENT_TYPE", *content_type);
    auto result = base::run_process(request);
    EXPECT_TRUE(result) << result.error().message;
    FilterRun run;
    if (!result) return run;
    run.succeeded = result->success();
    run.out = result->out;
    if (fs::exists(spool_)) {
      for (const auto& entry : fs::directory_iterator(spool_)) run.spool_files.push_back(entry.path());
    }
    return run;
  }

  TempDir dir_;
  fs::path spool_ = dir_ / "spool";
  fs::path script_ = dir_ / "quorvel-capture";
  fs::path input_ = dir_ / "input";
};

std::string random_bytes(std::size_t size) {
  std::mt19937 generator(7);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(generator());
  return bytes;
}

// The filter only ever receives PDF (the queue's PPD names it for application/pdf), whatever type the job
// had: the copy is named by what it holds.
TEST_F(Prefilter, NamesTheCaptureFromJobAndTitleAsAPdf) {
  ::unsetenv("CONTENT_TYPE");
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> content_type;
    std::string prefix;
    std::string extension;
  };
  const std::string long_title(200, 'a');
  for (const auto& c : std::vector<Case>{
           {{"42", "lp", "Invoice #7/2024.pdf", "1", ""}, std::nullopt, "42-Invoice-7-2024.pdf-", "pdf"},
           {{"7", "lp", "\u00dcberweisung", "1", ""}, "application/pdf", "7-berweisung-", "pdf"},
           {{"7", "lp", "///", "1", ""}, "application/postscript", "7-job-", "pdf"},
           {{"7", "lp", "", "1", ""}, "text/plain", "7-job-", "pdf"},
           {{"7", "lp", long_title, "1", ""}, "image/jpeg", "7-" + long_title.substr(0, 80) + "-", "pdf"},
           {{"--a b--", "lp", "x_y.z", "1", ""}, "application/vnd.cups-raster", "a-b-x_y.z-", "pdf"},
           {{"9"}, "", "9-print-", "pdf"},
           {{}, std::nullopt, "job-print-", "pdf"},
       }) {
    SCOPED_TRACE(c.prefix);
    fs::remove_all(spool_);
    fs::create_directory(spool_);
    const std::string job = "%PDF-1.4 job for " + c.prefix;
    FilterRun result = run(c.args, job, c.content_type);
    EXPECT_TRUE(result.succeeded);
    EXPECT_EQ(result.out, job);
    ASSERT_EQ(result.spool_files.size(), 1U);
    const fs::path& capture = result.spool_files.front();
    std::string name = capture.filename().string();
    EXPECT_TRUE(name.starts_with(c.prefix)) << name;
    EXPECT_TRUE(std::regex_match(name.substr(std::min(name.size(), c.prefix.size())),
                                 std::regex("[0-9a-f]{32}\\." + c.extension)))
        << name;
    EXPECT_EQ(read_file(capture), job);
    EXPECT_EQ(mode_of(capture), 0644U);
  }
}

TEST_F(Prefilter, ReadsArgumentSixOrStandardInput) {
  const std::string from_file = random_bytes(200000);  // several chunks
  write_file(dir_ / "job.pdf", from_file);
  FilterRun with_file = run({"1", "u", "t", "1", "", (dir_ / "job.pdf").string()}, "stdin bytes");
  EXPECT_TRUE(with_file.succeeded);
  EXPECT_EQ(with_file.out, from_file);
  ASSERT_EQ(with_file.spool_files.size(), 1U);
  EXPECT_EQ(read_file(with_file.spool_files.front()), from_file);

  fs::remove(with_file.spool_files.front());
  FilterRun empty_argument = run({"1", "u", "t", "1", "", ""}, "stdin bytes");
  EXPECT_EQ(empty_argument.out, "stdin bytes");
  ASSERT_EQ(empty_argument.spool_files.size(), 1U);
  EXPECT_EQ(read_file(empty_argument.spool_files.front()), "stdin bytes");
}

TEST_F(Prefilter, PrintsWithoutCapturingWhenTheSpoolIsMissing) {
  fs::remove_all(spool_);
  FilterRun result = run({"1", "u", "t"}, "job bytes");
  EXPECT_TRUE(result.succeeded);
  EXPECT_EQ(result.out, "job bytes");
  EXPECT_FALSE(fs::exists(spool_));
}

TEST_F(Prefilter, AbandonsTheCaptureWhenItsWriteFails) {
  // Several chunks; and a job smaller than Python's write buffer, whose failed write shows only when flushed.
  for (std::size_t size : {300000U, 5000U}) {
    SCOPED_TRACE(size);
    const std::string job = random_bytes(size);
    // Files may grow to 2 KiB (4 blocks of 512 bytes) at most; the pipe to the next filter is not limited.
    FilterRun result = run({"1", "u", "t"}, job, std::nullopt, "ulimit -f 4;");
    EXPECT_TRUE(result.succeeded);
    EXPECT_EQ(result.out, job);
    EXPECT_TRUE(result.spool_files.empty());
  }
}

TEST_F(Prefilter, OutputFailureEndsNonZeroAndLeavesNoPartFile) {
  FilterRun result = run({"1", "u", "t"}, random_bytes(100000), std::nullopt, "exec >/dev/full;");
  EXPECT_FALSE(result.succeeded);
  EXPECT_TRUE(result.spool_files.empty());

  FilterRun missing_input = run({"1", "u", "t", "1", "", (dir_ / "missing.pdf").string()}, "");
  EXPECT_FALSE(missing_input.succeeded);
  EXPECT_TRUE(missing_input.spool_files.empty());
}

// CUPS cancels (or holds) a job by SIGTERM to its filters: the partial copy goes, and the filter ends by that
// signal, as a cancelled filter does.
TEST_F(Prefilter, CancelledJobLeavesNoPartialCopy) {
  int input[2];
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(::inotify_add_watch(watch, spool_.c_str(), IN_MODIFY), 0);

  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
  ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args{"/bin/sh", "-c", "umask 077; exec \"$@\"", "sh", script_.string(), "5", "u", "t"};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  ASSERT_EQ(::posix_spawn(&child, "/bin/sh", &actions, nullptr, argv.data(), environ), 0);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(input[0]);

  // The first chunk (the filter reads 64 KiB at a time) reaches the partial copy; then the job stalls.
  const std::string first = "%PDF-1.4\n" + random_bytes(65536 - 9);
  ASSERT_EQ(::write(input[1], first.data(), first.size()), static_cast<ssize_t>(first.size()));
  pollfd ready{.fd = watch, .events = POLLIN, .revents = 0};
  ASSERT_EQ(::poll(&ready, 1, 20000), 1) << "the filter wrote no partial copy";
  std::vector<fs::path> during;
  for (const auto& entry : fs::directory_iterator(spool_)) during.push_back(entry.path());
  ASSERT_EQ(during.size(), 1U);
  EXPECT_TRUE(during.front().string().ends_with(".pdf.part")) << during.front();

  ASSERT_EQ(::kill(child, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(input[1]);
  ::close(watch);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_TRUE(fs::is_empty(spool_));
}

}  // namespace
