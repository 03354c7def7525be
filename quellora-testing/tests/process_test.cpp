// The careful parts of the shared fixture: output read while the child runs, deadlines,
// the whole process group stopped, folders and variables put back.
#include "quellora_test/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "quellora_test/env.hpp"
#include "quellora_test/temp_dir.hpp"
#include "quellora_test/wait.hpp"

namespace {

using namespace std::chrono_literals;
using quellora_test::Child;

TEST(Child, RunsWithItsEnvironmentAndFolderAndKeepsBothStreams) {
  quellora_test::TempDir dir;
  ::setenv("QUELLORA_TEST_GONE", "here", 1);
  auto r = quellora_test::run(
      {"/bin/sh", "-c",
       "echo \"$QUELLORA_TEST_SET${QUELLORA_TEST_GONE:-unset}\"; pwd; echo e >&2; exit 3"},
      {{"QUELLORA_TEST_SET", "set-"}, {"QUELLORA_TEST_GONE", std::nullopt}});
  ::unsetenv("QUELLORA_TEST_GONE");
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "set-unset");
  EXPECT_EQ(r.err, "e\n");

  Child in_dir({"/bin/pwd"}, {.cwd = dir.path()});
  EXPECT_EQ(in_dir.line(), std::filesystem::canonical(dir.path()).string());
  EXPECT_EQ(quellora_test::run({"no-such-program-anywhere"}).code, -1);
}

TEST(Child, AChattyChildNeverBlocksOnAFullPipe) {
  // A megabyte on standard error while nobody asks for it, then a line on standard output.
  Child c({"/bin/sh", "-c", "head -c 1000000 /dev/zero >&2; echo done; sleep 30"});
  EXPECT_EQ(c.line(10s), "done");
  // Standard error has its own reader: what came before "done" arrives there in its time.
  EXPECT_TRUE(
      quellora_test::eventually([&] { return c.err_so_far().size() == 1000000u; }, 10s, 10ms))
      << c.err_so_far().size();
}

TEST(Child, LinesAndWaitsKeepTheirDeadlines) {
  Child c({"/bin/sh", "-c", "printf 'one\\ntw'; sleep 0.2; printf 'o\\n'; sleep 30"});
  EXPECT_EQ(c.line(), "one");
  EXPECT_EQ(c.line(), "two");  // put together from two writes
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(c.line(200ms), std::nullopt);
  EXPECT_FALSE(c.wait_for("never", 200ms));
  EXPECT_TRUE(c.wait_for("one\ntwo", 0ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  auto r = c.finish(300ms);  // still sleeping: killed
  EXPECT_EQ(r.code, -1);
  EXPECT_FALSE(c.running());
}

TEST(Child, StoppingReachesWhatTheChildStartedInTurn) {
  pid_t grandchild = 0;
  {
    Child c({"/bin/sh", "-c", "sleep 60 & echo $!; wait"});
    const auto line = c.line();
    ASSERT_TRUE(line);
    grandchild = std::stoi(*line);
    ASSERT_EQ(::kill(grandchild, 0), 0);
  }
  // Gone, or a zombie that its new parent has yet to reap.
  auto gone = [&] {
    std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
    std::string pid, name, state;
    return !(stat >> pid >> name >> state) || state == "Z";
  };
  EXPECT_TRUE(quellora_test::eventually(gone, 5s));
}

TEST(Child, AForkedBodyReportsThroughItsExitCodeAndOutput) {
  Child c = Child::fork([] {
    std::printf("from the copy\n");
    std::fflush(stdout);
    return 7;
  });
  EXPECT_EQ(c.line(), "from the copy");
  EXPECT_EQ(c.finish().code, 7);
}

TEST(Fixture, FoldersAndVariablesArePutBack) {
  std::string path;
  {
    quellora_test::TempDir dir("quellora-fixture");
    path = dir.path();
    ASSERT_FALSE(path.empty());
    std::ofstream(dir / "file") << "x";
    std::filesystem::create_directory(dir / "sub");
  }
  EXPECT_FALSE(std::filesystem::exists(path));

  ::setenv("QUELLORA_TEST_VAR", "before", 1);
  ::unsetenv("QUELLORA_TEST_NEW");
  {
    quellora_test::ScopedEnv a("QUELLORA_TEST_VAR", "during");
    quellora_test::ScopedEnv b("QUELLORA_TEST_NEW", "during");
    EXPECT_STREQ(::getenv("QUELLORA_TEST_VAR"), "during");
  }
  EXPECT_STREQ(::getenv("QUELLORA_TEST_VAR"), "before");
  EXPECT_EQ(::getenv("QUELLORA_TEST_NEW"), nullptr);
  ::unsetenv("QUELLORA_TEST_VAR");
}

}  // namespace
