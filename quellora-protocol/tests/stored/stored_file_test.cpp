// The guarantees of every stored file: whole writes with an exact mode through
// an exclusively created temporary file, the target untouched by a failed
// write, and unreadable files moved aside before anything can overwrite them.

#include "quellora_protocol/stored_file.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "stored/sync_log.hpp"

namespace {

namespace fs = std::filesystem;
namespace sf = quellora_protocol::stored_file;

// A file that cannot be opened gives an empty text, the same as an empty file.
std::string content(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream closes at the end of the statement, so the bytes are in the file before the
// caller goes on.
void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// `st` starts zeroed, so a failed `stat` gives mode 0. The mask keeps the set-id and sticky bits,
// which an exact mode must not gain either.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// The entries of a folder by name, sorted.
std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  // A directory iterator promises no order, so the names are sorted to compare with a fixed list.
  std::sort(out.begin(), out.end());
  return out;
}

class StoredFile : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quellora-stored-XXXXXX";
    // The sync log holds paths with symbolic links resolved; without `canonical`, a linked `/tmp`
    // would make the folder comparisons fail.
    dir_ = fs::canonical(::mkdtemp(tmpl));
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(StoredFile, WritesTheWholeFileWithExactlyTheGivenMode) {
  // Umask 0 shows that the mode does not widen, an old target of 0666 that its mode is not
  // inherited, and umask 077 that group and other bits survive a mask that would strip them at
  // creation. The cases share one target and their order matters: the first write makes the
  // folder, which `put` in the second needs.
  struct Case {
    mode_t mode;
    mode_t umask;
    std::optional<mode_t> old;  // an existing target with this mode
  } cases[] = {
      {sf::secret_mode, 0, {}},
      {sf::secret_mode, 022, 0666},
      {sf::plain_mode, 077, {}},
  };
  const fs::path folder = dir_ / "a" / "b";  // made with its parents
  const fs::path target = folder / "x.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::oct << c.mode << " umask " << c.umask);
    if (c.old) {
      put(target, "old");
      ::chmod(target.c_str(), *c.old);
    }
    // Drops what earlier cases synced, so that exactly two entries are expected below.
    stored_test::forget_syncs();
    const mode_t before = ::umask(c.umask);
    // The umask belongs to the whole process. It is put back before the first assertion, because a
    // failed ASSERT returns from the test at once.
    auto written = sf::write(target, "{\n  \"a\": 1\n}", c.mode);
    ::umask(before);
    ASSERT_TRUE(written) << written.error().text();
    EXPECT_EQ(content(target), "{\n  \"a\": 1\n}");
    EXPECT_EQ(mode_of(target), c.mode);
    EXPECT_EQ(names(folder), std::vector<std::string>{"x.json"});  // no temporary file left
    // The temporary file is synced before the rename, the folder after it.
    auto synced = stored_test::syncs();
    ASSERT_EQ(synced.size(), 2u);
    EXPECT_EQ(synced[0].parent_path(), folder);
    EXPECT_TRUE(synced[0].filename().string().starts_with("x.json.tmp-")) << synced[0];
    EXPECT_EQ(synced[1], folder);
  }
}

// Three names are offered in turn: an existing file, a symbolic link and a free one. Opening the
// link without exclusive creation would write through it into `outside`, so both the link and its
// target are checked afterwards.
TEST_F(StoredFile, ATakenTemporaryNameIsNeverReused) {
  const fs::path target = dir_ / "x.json";
  put(dir_ / "taken", "keep");
  put(dir_ / "outside", "outside");
  fs::create_symlink(dir_ / "outside", dir_ / "planted");
  std::vector<fs::path> offered = {dir_ / "taken", dir_ / "planted", dir_ / "free"};
  std::size_t next = 0;
  auto written = sf::detail::write(target, "new", sf::secret_mode,
                                   [&](const fs::path&) { return offered.at(next++); });
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_EQ(next, 3u);
  EXPECT_EQ(content(target), "new");
  EXPECT_EQ(content(dir_ / "taken"), "keep");
  EXPECT_EQ(content(dir_ / "outside"), "outside");
  EXPECT_TRUE(fs::is_symlink(dir_ / "planted"));
  EXPECT_FALSE(fs::exists(dir_ / "free"));  // renamed into place
}

TEST_F(StoredFile, AFailedWriteLeavesTheTargetAsItWas) {
  put(dir_ / "plain", "a file, not a folder");
  put(dir_ / "taken", "keep");
  const fs::path target = dir_ / "x.json";
  struct Case {
    const char* what;
    fs::path path;
    std::function<void()> prepare;
    bool size_limit;    // writes past 4 bytes fail (EFBIG)
    bool names_taken;   // every temporary name offered exists
    std::string error;  // WriteError::text()
    // The stage also shapes the text: a `file` error names the target, while a `folder` error is
    // the system's message alone.
    sf::WriteError::Stage stage;
  } cases[] = {
      {"a folder in the file's place", target, [&] { fs::create_directory(target); }, false, false,
       "simpan " + target.string() + ": Is a directory", sf::WriteError::Stage::file},
      {"a write cut short", target, [&] { put(target, "old"); }, true, false,
       "simpan " + target.string() + ": File too large", sf::WriteError::Stage::file},
      {"every temporary name taken", target, [&] { put(target, "old"); }, false, true,
       "simpan " + target.string() + ": File exists", sf::WriteError::Stage::file},
      {"the folder's path runs through a file", dir_ / "plain" / "sub" / "x.json", [] {}, false,
       false, "Not a directory", sf::WriteError::Stage::folder},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the case before left at the target, be it a file or a folder, so that each
    // `prepare` starts from nothing.
    fs::remove_all(target);
    c.prepare();
    const std::string before = fs::is_regular_file(target) ? content(target) : "";
    rlimit old_limit{};
    ::getrlimit(RLIMIT_FSIZE, &old_limit);
    // Passing the file size limit raises SIGXFSZ, which ends the process by default; ignored, the
    // write fails with EFBIG instead.
    auto old_signal = ::signal(SIGXFSZ, SIG_IGN);
    if (c.size_limit) {
      // Only the soft limit is lowered, so it can be raised again without privileges. Against 4
      // bytes, the 64-byte text cannot be written whole. The limit covers the whole process and is
      // restored before anything is asserted or reported.
      rlimit small = old_limit;
      small.rlim_cur = 4;
      ::setrlimit(RLIMIT_FSIZE, &small);
    }
    // With `names_taken` the same existing name comes back on every try, so the write ends only by
    // giving up. Otherwise the name contains `.tmp-`, which the search for leftovers below relies
    // on.
    auto written = sf::detail::write(c.path, std::string(64, 'n'), sf::plain_mode, [&](auto& p) {
      return c.names_taken ? dir_ / "taken" : fs::path(p.string() + ".tmp-test");
    });
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    ::signal(SIGXFSZ, old_signal);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().text(), c.error);
    EXPECT_EQ(written.error().stage, c.stage);
    if (fs::is_regular_file(target)) {
      EXPECT_EQ(content(target), before);
    }
    EXPECT_EQ(content(dir_ / "taken"), "keep");
    for (const auto& name : names(dir_)) EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
  }
}

// A path that leads nowhere gives no value and no message, even when a parent is a plain file.
// Anything that is there but cannot be used gives one line with the reason and is renamed to
// `x.json.bad`. The link to `/proc/self/mem` opens, but reading at address 0 fails with an I/O
// error.
TEST_F(StoredFile, ReadingMovesAnUnreadableFileAsideAndLeavesAMissingOneSilent) {
  const fs::path p = dir_ / "x.json";
  const fs::path bad = dir_ / "x.json.bad";
  const std::string head = "tag: " + p.string() + " tidak terbaca (";
  struct Case {
    const char* what;
    fs::path path;
    std::function<void()> prepare;
    std::optional<std::string> value;
    std::string line;  // the standard-error line; empty: none
    bool aside;        // the file is now x.json.bad
  } cases[] = {
      {"missing", p, [] {}, {}, "", false},
      {"a folder of its path is a file",
       dir_ / "plain" / "x.json",
       [&] { put(dir_ / "plain", "x"); },
       {},
       "",
       false},
      {"readable and accepted", p, [&] { put(p, "fine"); }, "fine", "", false},
      {"refused by its reader",
       p,
       [&] { put(p, "oops"); },
       {},
       head + "refused: oops); dipindah ke " + bad.string() + "\n",
       true},
      {"a folder in its place",
       p,
       [&] { fs::create_directory(p); },
       {},
       head + "Is a directory); dipindah ke " + bad.string() + "\n",
       true},
      {"an I/O error",
       p,
       [&] { fs::create_symlink("/proc/self/mem", p); },
       {},
       head + "Input/output error); dipindah ke " + bad.string() + "\n",
       true},
  };
  // Accepts only `fine` and repeats other bytes in its error, which shows that the reader's own
  // words reach the message.
  const auto parse = [](std::string_view bytes) -> std::expected<std::string, std::string> {
    if (bytes == "fine") return std::string(bytes);
    return std::unexpected("refused: " + std::string(bytes));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // On a symbolic link this removes the link and not what it points to.
    fs::remove_all(p);
    fs::remove_all(bad);
    fs::remove_all(dir_ / "plain");
    c.prepare();
    const bool was_link = fs::is_symlink(p);
    testing::internal::CaptureStderr();
    auto value = sf::load(c.path, parse, sf::tagged("tag:"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
    EXPECT_EQ(value, c.value);
    // `symlink_status` looks at the entry itself, since a link is moved aside as a link and must
    // not be followed.
    EXPECT_EQ(fs::exists(fs::symlink_status(bad)), c.aside);
    if (c.aside) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(p)));
      EXPECT_EQ(fs::is_symlink(bad), was_link);
      if (fs::is_regular_file(fs::symlink_status(bad))) {
        EXPECT_EQ(content(bad), "oops");
      }
    }
  }
}

TEST_F(StoredFile, AFileThatCannotBeMovedIsNamedAsSuch) {
  const fs::path p = dir_ / "x.json";
  fs::create_directory(p);
  // The inner folder matters: renaming a folder onto an empty one succeeds, onto a filled one it
  // fails.
  fs::create_directories(dir_ / "x.json.bad" / "full");  // a folder cannot replace it
  testing::internal::CaptureStderr();
  EXPECT_FALSE(sf::read(p, sf::tagged("tag:")));
  const std::string err = testing::internal::GetCapturedStderr();
  // Only the start is compared, because the system may report a non-empty target with more than
  // one error code.
  EXPECT_TRUE(err.starts_with("tag: " + p.string() +
                              " tidak terbaca (Is a directory); tidak bisa dipindah: "))
      << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_TRUE(fs::is_directory(p));
}

}  // namespace
