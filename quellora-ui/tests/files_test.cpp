// The settings file on disk: capped reading of regular files only, and whole
// replacement.
#include "quellora_ui/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
namespace files = quellora_ui::files;

namespace {

// Each test runs on a new fixture object, so it starts with an empty directory of its own and
// entries() counts just what that test left there.
class SettingsFile : public ::testing::Test {
 protected:
  SettingsFile() {
    // mkdtemp overwrites the six X's in place, so it needs a writable, named string; dir copies
    // the finished path before tmpl goes out of scope.
    std::string tmpl = (fs::temp_directory_path() / "quellora-ui-files-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
  }
  ~SettingsFile() override { fs::remove_all(dir); }

  fs::path make(const std::string& name, const std::string& contents) {
    // The temporary stream closes at the end of this statement, so the bytes are written out
    // before a caller resizes or reads the file.
    std::ofstream(dir / name, std::ios::binary) << contents;
    return dir / name;
  }
  static std::string contents_of(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    // Drops the file type bits: a regular file's 0100644 becomes 0644 and compares directly with a
    // permission literal.
    return st.st_mode & 07777;
  }
  std::size_t entries() const {
    // Counts direct children only; "." and ".." are skipped, and a symlink is one entry.
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), {}));
  }

  fs::path dir;
};

}  // namespace

TEST_F(SettingsFile, ReadsUpToTheLimitAndRefusesOneByteMore) {
  const fs::path exact = dir / "exact.json";
  const fs::path over = dir / "over.json";
  // The zero bytes are valid UTF-8, so size alone decides between the two files.
  fs::resize_file(make("exact.json", ""), files::import_limit);  // sparse: zero bytes
  fs::resize_file(make("over.json", ""), files::import_limit + 1);
  const auto text = files::read_text(exact);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(text->size(), files::import_limit);
  EXPECT_EQ(files::read_text(over).error(), "berkas terlalu besar untuk ekspor Quellora");
  EXPECT_EQ(*files::read_text(make("small.json", "{\"a\": \"é\"}")), "{\"a\": \"é\"}");
}

TEST_F(SettingsFile, RefusesWhatIsNotARegularTextFileWithoutBlocking) {
  const fs::path fifo = dir / "pipe.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);  // no writer: a plain read would wait for ever
  const fs::path missing = dir / "missing.json";
  // C3 opens a two-byte UTF-8 sequence, but 28 is "(" and not a continuation byte.
  const fs::path bad = make("bad.json", "{\"a\": \"\xC3\x28\"}");
  const std::pair<fs::path, std::string> cases[] = {
      {fifo, "baca " + fifo.string() + ": bukan berkas biasa"},
      {"/dev/zero", "baca /dev/zero: bukan berkas biasa"},
      {dir, "baca " + dir.string() + ": bukan berkas biasa"},
      {missing, "baca " + missing.string() + ": No such file or directory"},
      {bad, "baca " + bad.string() + ": isinya bukan teks UTF-8"},
  };
  for (const auto& [path, error] : cases) {
    const auto text = files::read_text(path);
    ASSERT_FALSE(text) << path;
    EXPECT_EQ(text.error(), error);
  }
}

TEST_F(SettingsFile, WritesANewFileWithTheUsualMode) {
  // The umask belongs to the whole process; fixing it at 022 makes the expected mode 0666 & ~022 =
  // 0644 whatever the caller's shell had set.
  const mode_t old = ::umask(022);
  const fs::path target = dir / "quellora-2025-01-31.json";
  ASSERT_TRUE(files::write_whole(target, "{\n  \"format\": 1\n}"));
  ::umask(old);
  EXPECT_EQ(contents_of(target), "{\n  \"format\": 1\n}");
  EXPECT_EQ(mode_of(target), 0644u);
  EXPECT_EQ(entries(), 1u);  // no temporary file left
}

TEST_F(SettingsFile, ReplacesAFileWholeKeepingItsModeAndLinks) {
  // Far longer than the new text, so a write without truncation would leave a tail of x's.
  const fs::path target = make("settings.json", std::string(5000, 'x'));
  ::chmod(target.c_str(), 0600);
  const fs::path link = dir / "link.json";
  fs::create_symlink(target, link);
  // Writes through the link: a rename onto the link's own path would turn it into a regular file
  // and leave the target unchanged.
  ASSERT_TRUE(files::write_whole(link, "short"));
  EXPECT_EQ(contents_of(target), "short");
  // 0600 differs from the 0644 a new file gets under umask 022, so a replacement that forgot the
  // old mode would show here.
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(entries(), 2u);
}

TEST_F(SettingsFile, LeavesWhatIsNotARegularFileAlone) {
  const fs::path fifo = dir / "pipe.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path folder = dir / "folder.json";
  fs::create_directory(folder);
  for (const auto& path : {fifo, folder}) {
    const auto written = files::write_whole(path, "{}");
    ASSERT_FALSE(written) << path;
    EXPECT_EQ(written.error(), "bukan berkas biasa");
  }
  // Replacing by rename could swap the pipe for a regular file without ever opening it.
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_EQ(files::write_whole(dir / "none" / "x.json", "{}").error(), "No such file or directory");
  // The pipe and the folder; the three failed writes left nothing behind.
  EXPECT_EQ(entries(), 2u);
}
