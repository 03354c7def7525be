/*
 * Tests the phone access settings: an on/off switch and a token, loaded from remote.json, changed
 * through set and compared by check. The fixture points QUELLORA_CONFIG_DIR at a temporary folder,
 * which has to happen before the first load. Most tests write or block the file, load a Remote,
 * call set and look at the result, the file and the state in memory, since a failed save must not
 * undo the change.
 */
#include "config/remote.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "quellora_protocol/stored_file.hpp"
#include "quellora_test/temp_dir.hpp"
#include "stored/sync_log.hpp"

namespace fs = std::filesystem;
using quellora::remote::Remote;

namespace {

class PhoneSettings : public testing::Test {
 protected:
  // Set again for each test, which also replaces the other path that one test puts there.
  void SetUp() override { ::setenv("QUELLORA_CONFIG_DIR", dir_.path().c_str(), 1); }
  fs::path file() const { return fs::path(dir_.path()) / "remote.json"; }
  void write(const std::string& text) { std::ofstream(file(), std::ios::binary) << text; }
  std::string read() const {
    return quellora_protocol::stored_file::read_bytes(file()).value_or("<unreadable>");
  }
  // Masks out the file type, leaving the permission bits to compare with 0600.
  static unsigned mode(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  }
  quellora_test::TempDir dir_;
};

// The form of a generated token: 32 lowercase hex digits. A token read from a file need not have
// it.
bool is_token(const std::string& t) {
  return t.size() == 32 && t.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

TEST_F(PhoneSettings, LoadingTable) {
  // Both values must be present once and with the right type, as an object or as an array.
  // Anything else gives the defaults: switched off, with a fresh token. An empty token is the
  // exception, as it is replaced while the switch keeps its stored value.
  struct Case {
    std::optional<std::string> file;
    bool enabled;
    std::optional<std::string> token;  // nothing: a fresh one
  } cases[] = {
      {{}, false, {}},
      {R"({"enabled": true, "token": "abc"})", true, "abc"},
      {R"({"token": "abc", "enabled": true, "extra": 1})", true, "abc"},
      {R"([true, "abc"])", true, "abc"},
      {R"({"enabled": true, "token": ""})", true, {}},
      {R"({"enabled": true})", false, {}},
      {R"({"enabled": true, "token": "a", "token": "b"})", false, {}},
      {R"({"enabled": "yes", "token": "abc"})", false, {}},
      {R"({"enabled": true, "token": "abc"} x)", false, {}},
      {"not json", false, {}},
  };
  for (auto& c : cases) {
    fs::remove(file());
    if (c.file) write(*c.file);
    auto saved = Remote::load().saved();
    EXPECT_EQ(saved.enabled, c.enabled) << c.file.value_or("<none>");
    if (c.token)
      EXPECT_EQ(saved.token, *c.token) << *c.file;
    else
      EXPECT_TRUE(is_token(saved.token)) << c.file.value_or("<none>");
    EXPECT_FALSE(fs::exists(file().string() + ".bad")) << "an invalid file stays in place";
  }
}

TEST_F(PhoneSettings, AFileThatCannotBeReadIsMovedAside) {
  fs::create_directory(file());  // reading it fails (EISDIR)
  testing::internal::CaptureStderr();
  Remote remote = Remote::load();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "core   : " + file().string() + " tidak terbaca (Is a directory); dipindah ke " +
                file().string() + ".bad\n");
  EXPECT_FALSE(remote.saved().enabled);
  EXPECT_TRUE(fs::is_directory(file().string() + ".bad"));
  // Moving the folder aside freed the path, so this save can create a regular file.
  ASSERT_TRUE(remote.set(true, false));
  EXPECT_TRUE(fs::is_regular_file(file()));
}

TEST_F(PhoneSettings, TheFileAndItsFolderReachTheDisk) {
  Remote remote = Remote::load();
  stored_test::forget_syncs();
  ASSERT_TRUE(remote.set(true, false));
  const fs::path folder = fs::canonical(dir_.path());
  auto synced = stored_test::syncs();
  // Keeps only the folder and its direct entries, so syncs elsewhere do not disturb the count.
  std::erase_if(synced,
                [&](const fs::path& p) { return p != folder && p.parent_path() != folder; });
  ASSERT_EQ(synced.size(), 2u);
  // The temporary file is synced before it takes the final name, so a crash cannot leave
  // remote.json half written; syncing the folder then makes the rename last.
  EXPECT_TRUE(synced[0].filename().string().starts_with("remote.json.tmp")) << synced[0];
  EXPECT_EQ(synced[1], folder);  // after the rename
}

TEST_F(PhoneSettings, TokenMadeAtLoadingIsNotWrittenBack) {
  auto first = Remote::load().saved().token;
  EXPECT_FALSE(fs::exists(file()));
  // With no file, each load makes its own random token, so a second one differs.
  EXPECT_NE(Remote::load().saved().token, first);
}

TEST_F(PhoneSettings, QueryWritesTheFileOwnerOnly) {
  write(R"({"enabled": true, "token": "0123"})");
  ::chmod(file().c_str(), 0644);
  Remote remote = Remote::load();
  // A set without a new value leaves the switch alone but still saves. That rewrites the file in
  // the standard layout and narrows its mode from 0644 to 0600.
  auto info = remote.set(std::nullopt, false);
  ASSERT_TRUE(info) << info.error();
  EXPECT_TRUE(info->enabled);
  EXPECT_EQ(read(), "{\n  \"enabled\": true,\n  \"token\": \"0123\"\n}");
  EXPECT_EQ(mode(file()), 0600u);
  for (auto& url : info->urls) EXPECT_TRUE(url.ends_with("/remote#k=0123")) << url;
  // The picture is made from a link, so a machine without a usable address has neither.
  EXPECT_EQ(info->qr_svg.has_value(), !info->urls.empty());
}

TEST_F(PhoneSettings, SetSwitchesAndResets) {
  Remote remote = Remote::load();
  auto off = remote.set(false, false);
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->enabled);
  EXPECT_TRUE(off->urls.empty());
  EXPECT_FALSE(off->qr_svg);

  auto before = remote.saved().token;
  // The second argument asks for a new token, which replaces the old one both in memory and in the
  // file.
  ASSERT_TRUE(remote.set(true, true));
  auto after = remote.saved().token;
  EXPECT_NE(after, before);
  EXPECT_TRUE(is_token(after));
  EXPECT_NE(read().find(after), std::string::npos);
}

TEST_F(PhoneSettings, FailedWritesKeepTheChangeInMemory) {
  Remote remote = Remote::load();
  // Created after the load, which would otherwise have moved it aside.
  fs::create_directory(file());  // remote.json cannot be replaced by a file
  auto r = remote.set(true, false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("simpan " + file().string() + ": ")) << r.error();
  // Access was off by default, so a passing check proves that the switch was kept in memory
  // although the save failed.
  EXPECT_TRUE(remote.check(remote.saved().token));

  // Now the folder itself cannot be created, because its parent is a regular file. This error
  // comes without the "simpan" prefix that a failed file write has.
  fs::path blocked = fs::path(dir_.path()) / "plain";
  std::ofstream(blocked) << "x";
  ::setenv("QUELLORA_CONFIG_DIR", (blocked / "sub").c_str(), 1);
  // The folder is looked up at each save, so the changed variable takes effect on a Remote that is
  // already loaded.
  auto dir_error = remote.set(false, false);
  ASSERT_FALSE(dir_error);
  EXPECT_FALSE(dir_error.error().starts_with("simpan")) << dir_error.error();
  EXPECT_FALSE(remote.saved().enabled);
}

TEST_F(PhoneSettings, CheckTable) {
  write(R"({"enabled": true, "token": "0123456789abcdef0123456789abcdef"})");
  Remote remote = Remote::load();
  const std::string token = "0123456789abcdef0123456789abcdef";
  // Near misses around the right token: one character more, one less, none, a wrong first digit
  // and a last digit in upper case.
  struct Case {
    std::string given;
    bool ok;
  } cases[] = {{token, true},
               {token + "0", false},
               {token.substr(0, 31), false},
               {"", false},
               {"1123456789abcdef0123456789abcdef", false},
               {"0123456789abcdef0123456789abcdeF", false}};
  for (auto& c : cases) EXPECT_EQ(remote.check(c.given), c.ok) << c.given;
  ASSERT_TRUE(remote.set(false, false));
  // While access is switched off, even the right token is refused.
  EXPECT_FALSE(remote.check(token));
}
