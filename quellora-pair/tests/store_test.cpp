/*
 * Exercises the pair store against real files in a temporary directory. The tests cover the
 * written text and reading it back, replacing and removing entries, unreadable files, the file
 * mode, and failed saves. Files are often written by hand first and then loaded, so the accepted
 * formats are checked apart from the store's own output.
 */
#include "quellora_pair/store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

namespace {

using namespace quellora_pair;
namespace fs = std::filesystem;

// The bytes count up from the seed, so keys with different seeds are never equal.
Key key_of(uint8_t seed) {
  Key k;
  for (size_t i = 0; i < k.size(); ++i) k.data()[i] = static_cast<uint8_t>(seed + i);
  return k;
}

// Each test gets a new directory, removed with its contents afterwards, so no test sees another's
// files.
class Store : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the path has to be a writable string.
    std::string t = (fs::temp_directory_path() / "quellora-store-XXXXXX").string();
    dir_ = ::mkdtemp(t.data());
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path file() const { return dir_ / "paired.json"; }
  // The stream is a temporary: it is flushed and closed at the end of the statement, before a
  // later load reads the file.
  void write(const std::string& text) { std::ofstream(file()) << text; }
  std::string read(const fs::path& p) const {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path dir_;
};

TEST_F(Store, AMissingFileIsAnEmptyStore) {
  auto s = PairStore::load(dir_);
  EXPECT_TRUE(s.entries().empty());
  EXPECT_EQ(s.path(), file());
  EXPECT_FALSE(fs::exists(dir_ / "paired.json.bad"));
}

TEST_F(Store, WritesIndentedEntriesAndReadsThemBack) {
  auto s = PairStore::load(dir_);
  ASSERT_TRUE(s.add("pc-a", "Desk", key_of(1)));
  ASSERT_TRUE(s.add("pc-b", "Laptop", key_of(2)));
  // The exact text fixes the two-space indent, the member order and the absence of a final
  // newline.
  EXPECT_EQ(read(file()),
            "[\n  {\n    \"id\": \"pc-a\",\n    \"name\": \"Desk\",\n    \"key\": \"" +
                hex(key_of(1).bytes()) + "\"\n  },\n  {\n    \"id\": \"pc-b\",\n" +
                "    \"name\": \"Laptop\",\n    \"key\": \"" + hex(key_of(2).bytes()) +
                "\"\n  }\n]");
  auto again = PairStore::load(dir_);
  ASSERT_EQ(again.entries().size(), 2u);
  EXPECT_EQ(again.key("pc-b"), key_of(2));
  EXPECT_FALSE(again.key("pc-c"));
}

TEST_F(Store, AddReplacesAndMovesToTheEndRemoveAlwaysRewrites) {
  auto s = PairStore::load(dir_);
  ASSERT_TRUE(s.add("a", "A", key_of(1)));
  ASSERT_TRUE(s.add("b", "B", key_of(2)));
  // Adding a again drops its old entry and appends the new one, so the order becomes b, a.
  ASSERT_TRUE(s.add("a", "A2", key_of(3)));
  ASSERT_EQ(s.entries().size(), 2u);
  EXPECT_EQ(s.entries()[0].id, "b");
  EXPECT_EQ(s.entries()[1].name, "A2");
  EXPECT_EQ(s.key("a"), key_of(3));
  ASSERT_TRUE(s.remove("a"));
  ASSERT_TRUE(s.remove("b"));
  // With the file gone, only a real write can bring it back: removing an unknown id still saves,
  // here an empty array.
  fs::remove(file());
  ASSERT_TRUE(s.remove("never-stored"));
  EXPECT_EQ(read(file()), "[]");
}

TEST_F(Store, ReadsTheArrayFormIgnoresUnknownKeysAndTheFirstOfTwoIdsWins) {
  // The first entry lists id, name and key by position, the second uses named members plus an
  // unknown x. Both stay in the list, and the lookup returns the first.
  write("[[\"a\", \"A\", \"" + hex(key_of(5).bytes()) + "\"], {\"id\": \"a\", \"x\": 1, " +
        "\"name\": \"A again\", \"key\": \"" + hex(key_of(6).bytes()) + "\"}]");
  auto s = PairStore::load(dir_);
  ASSERT_EQ(s.entries().size(), 2u);
  EXPECT_EQ(s.key("a"), key_of(5));
}

TEST_F(Store, AnUnreadableFileIsMovedAsideBeforeAnySave) {
  // Only the second entry lacks its key, yet the whole file is refused; the good first entry is
  // not kept.
  const std::string bad = "[{\"id\": \"a\", \"name\": \"A\", \"key\": \"" + hex(key_of(1).bytes()) +
                          "\"}, {\"id\": \"b\", \"name\": \"B\"}]";
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"entry without key", bad},
      {"repeated key", "[{\"id\": \"a\", \"id\": \"b\", \"name\": \"\", \"key\": \"\"}]"},
      {"not an array", "{}"},
      {"empty", ""},
      {"trailing text", "[] x"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The earlier case left its own copy here, which could hide a failure to move this one.
    fs::remove(dir_ / "paired.json.bad");
    write(c.text);
    testing::internal::CaptureStderr();
    auto s = PairStore::load(dir_);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(s.entries().empty());
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_TRUE(err.starts_with("pairing: ")) << err;
    // The original is already gone after load, before the add below writes a new file, so that
    // save cannot overwrite the old text.
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_EQ(read(dir_ / "paired.json.bad"), c.text);
    ASSERT_TRUE(s.add("c", "C", key_of(3)));
    EXPECT_EQ(PairStore::load(dir_).entries().size(), 1u);
    EXPECT_EQ(read(dir_ / "paired.json.bad"), c.text);
  }
}

TEST_F(Store, TheFileEndsAt0600WhateverTheUmaskAndTheOldMode) {
  // A mask of 0 removes no permission bits and 077 removes those of group and others. The file
  // starts at 0644, so the mode must be set by the save and not inherited.
  for (mode_t mask : {mode_t{0}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    write("[]");
    ::chmod(file().c_str(), 0644);
    // The umask belongs to the whole process, so it is put back before an assertion can leave the
    // test.
    const mode_t old = ::umask(mask);
    auto s = PairStore::load(dir_);
    auto saved = s.add("a", "A", key_of(1));
    ::umask(old);
    ASSERT_TRUE(saved);
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
  size_t files = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir_)) ++files;
  EXPECT_EQ(files, 1u);  // no temporary file left behind
}

TEST_F(Store, SaveFailuresKeepTheChangeInMemory) {
  {
    std::ofstream(dir_ / "plain-file") << "x";
    // The directory lies below a regular file, so the system answers ENOTDIR.
    auto s = PairStore::load(dir_ / "plain-file" / "sub");
    auto r = s.add("a", "A", key_of(1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::strerror(ENOTDIR));  // the system text alone
    EXPECT_EQ(s.key("a"), key_of(1));
  }
  {
    auto s = PairStore::load(dir_);
    // Created after the load, which therefore saw no file; the save then meets a directory at its
    // target path. This error also names the path, unlike the one above.
    fs::create_directory(file());
    auto r = s.add("a", "A", key_of(1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "simpan " + file().string() + ": " + std::strerror(EISDIR));
    EXPECT_EQ(s.key("a"), key_of(1));
  }
}

TEST(Paired, DecodesExactly64HexDigitsOfEitherCase) {
  const std::string good = hex(key_of(7).bytes());
  std::string upper = good;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  struct Row {
    std::string key;
    bool ok;
  };
  // The lengths are 64, 64, 63, 65, 64 and 0. The fifth row has the right length and fails on its
  // last two characters.
  const Row rows[] = {{good, true},
                      {upper, true},
                      {good.substr(1), false},
                      {good + "0", false},
                      {good.substr(2) + "zz", false},
                      {"", false}};
  for (const Row& r : rows) {
    Paired p{"a", "A", r.key};
    EXPECT_EQ(p.decoded_key().has_value(), r.ok) << r.key;
  }
  EXPECT_EQ(Paired({"a", "A", upper}).decoded_key(), key_of(7));
}

}  // namespace
