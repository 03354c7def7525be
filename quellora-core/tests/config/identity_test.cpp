/*
 * Checks how a node gets its id and display name from the environment, the stored node_id, the
 * host name and two host settings, and what is written back. The cases call resolve_identity on a
 * temporary folder with a table in place of the real settings, then compare the result and the
 * node_id left on disk. The last two tests cover the helpers that parse a machine-info text and
 * read this machine's own names.
 */
#include "config/identity.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "quellora_protocol/stored_file.hpp"
#include "quellora_test/temp_dir.hpp"
#include "stored/sync_log.hpp"

namespace {

namespace fs = std::filesystem;
using quellora::serve::resolve_identity;

// The host settings as a fake: LocalHostName and ComputerName by table.
quellora::serve::SettingFn fake(std::optional<std::string> local,
                                std::optional<std::string> computer) {
  // Captures by copy, because the returned function outlives both parameters.
  return [=](std::string_view key) -> std::optional<std::string> {
    if (key == "LocalHostName") return local;
    if (key == "ComputerName") return computer;
    return std::nullopt;
  };
}

void write(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// A missing or unreadable file gives nullopt, so comparing with an expected text fails instead of
// throwing.
std::optional<std::string> read(const fs::path& p) {
  auto bytes = quellora_protocol::stored_file::read_bytes(p);
  if (!bytes) return std::nullopt;
  return *bytes;
}

}  // namespace

TEST(NodeIdentity, FixedIdFromTheEnvironmentTouchesNothing) {
  quellora_test::TempDir dir;
  // The environment's "studio" becomes both id and name, ahead of the host label and of both
  // settings, and no node_id is created.
  auto me = resolve_identity(dir.path(), "studio", "host.lan", fake("local", "Computer"));
  EXPECT_EQ(me.id, "studio");
  EXPECT_EQ(me.name, "studio");
  EXPECT_FALSE(fs::exists(fs::path(dir.path()) / "node_id"));
}

// The id comes from a usable node_id first. Without one it is LocalHostName when paired.json is
// absent, otherwise the first label of the host name: "host.example.lan" gives "host". The name
// prefers ComputerName and falls back to the id. A usable node_id is trimmed for use but keeps its
// bytes on disk; a blank or invalid one is overwritten.
TEST(NodeIdentity, Resolution) {
  struct Case {
    const char* what;
    std::optional<std::string> env;
    std::optional<std::string> file;  // content of node_id
    bool paired;                      // paired.json exists
    std::optional<std::string> local, computer;
    std::string id, name;
    std::optional<std::string> written;  // node_id afterwards
  } cases[] = {
      {"empty env counts as unset", "", {}, true, {}, {}, "host", "host", "host"},
      {"node_id trimmed",
       {},
       "  my-pc \r\n\n",
       true,
       {},
       "Pretty",
       "my-pc",
       "Pretty",
       "  my-pc \r\n\n"},
      {"blank node_id is replaced", {}, " \n\t", true, {}, {}, "host", "host", "host"},
      {"invalid UTF-8 in node_id", {}, "pc\xff", true, {}, {}, "host", "host", "host"},
      {"no paired.json: LocalHostName",
       {},
       {},
       false,
       "Local-Name",
       {},
       "Local-Name",
       "Local-Name",
       "Local-Name"},
      {"no paired.json and no LocalHostName",
       {},
       {},
       false,
       {},
       "Studio PC",
       "host",
       "Studio PC",
       "host"},
      {"paired.json present: host label", {}, {}, true, "Local-Name", {}, "host", "host", "host"},
  };
  for (auto& c : cases) {
    // A new folder for each case, so that a node_id written by one case cannot decide the next.
    quellora_test::TempDir dir;
    fs::path root = fs::path(dir.path()) / "config";
    fs::create_directories(root);
    if (c.file) write(root / "node_id", *c.file);
    if (c.paired) write(root / "paired.json", "[]");
    auto me = resolve_identity(root, c.env, "host.example.lan", fake(c.local, c.computer));
    EXPECT_EQ(me.id, c.id) << c.what;
    EXPECT_EQ(me.name, c.name) << c.what;
    EXPECT_EQ(read(root / "node_id"), c.written) << c.what;
  }
}

TEST(NodeIdentity, CreatesTheDirectoryAndReportsAWriteFailure) {
  quellora_test::TempDir dir;
  fs::path nested = fs::path(dir.path()) / "a" / "b";
  // Clears the log first, so that the search below sees only what this call synced.
  stored_test::forget_syncs();
  auto me = resolve_identity(nested, {}, "box", fake({}, {}));
  EXPECT_EQ(me.id, "box");
  EXPECT_EQ(read(nested / "node_id"), "box");
  auto synced = stored_test::syncs();
  // The folder itself has to be synced, since the new file's name is stored there. The log is
  // searched for the path with its symlinks resolved.
  EXPECT_NE(std::find(synced.begin(), synced.end(), fs::canonical(nested)), synced.end());

  // A regular file stands where a parent folder is needed, so the id cannot be stored. The caller
  // still gets it, and the failure shows only on stderr.
  fs::path blocked = fs::path(dir.path()) / "file";
  write(blocked, "x");
  testing::internal::CaptureStderr();
  auto again = resolve_identity(blocked / "sub", {}, "box", fake({}, {}));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(again.id, "box");
  EXPECT_TRUE(err.starts_with("core   : ID PC tidak bisa disimpan ke " +
                              (blocked / "sub" / "node_id").string() + ": "))
      << err;
}

TEST(NodeIdentity, AnUnreadableNodeIdIsMovedAsideAndReplaced) {
  quellora_test::TempDir dir;
  const fs::path file = fs::path(dir.path()) / "node_id";
  fs::create_directory(file);  // reading it fails (EISDIR)
  testing::internal::CaptureStderr();
  auto me = resolve_identity(dir.path(), {}, "box.lan", fake({}, {}));
  // The whole of stderr is compared, so a second warning would fail the test too.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "core   : " + file.string() + " tidak terbaca (Is a directory); dipindah ke " +
                file.string() + ".bad\n");
  EXPECT_EQ(me.id, "box");
  EXPECT_EQ(read(file), "box");
  EXPECT_TRUE(fs::is_directory(file.string() + ".bad"));
}

// One pair of quotes is stripped, a backslash outside quotes gives way to the character after it,
// and an empty value or a commented line counts as no name.
TEST(HostNames, PrettyHostnameOfMachineInfo) {
  struct Case {
    std::string text;
    std::optional<std::string> pretty;
  } cases[] = {
      {"PRETTY_HOSTNAME=Studio\n", "Studio"},
      {"CHASSIS=desktop\nPRETTY_HOSTNAME=\"Ana's Studio PC\"\n", "Ana's Studio PC"},
      {"PRETTY_HOSTNAME='Rig \"A\"'\n", "Rig \"A\""},
      {"PRETTY_HOSTNAME=Back\\ slash\n", "Back slash"},
      {"PRETTY_HOSTNAME=\n", {}},
      {"# PRETTY_HOSTNAME=x\n", {}},
      {"", {}},
  };
  for (auto& c : cases) EXPECT_EQ(quellora::serve::pretty_hostname(c.text), c.pretty) << c.text;
}

// Runs against the real machine, so it compares the two functions with each other instead of with
// fixed names, and an unknown key must give nothing.
TEST(HostNames, LocalHostNameIsTheFirstLabel) {
  auto local = quellora::serve::mac_setting("LocalHostName");
  std::string host = quellora::serve::host_name();
  if (host.empty()) GTEST_SKIP() << "no host name";
  ASSERT_TRUE(local);
  EXPECT_EQ(*local, host.substr(0, host.find('.')));
  EXPECT_TRUE(quellora::serve::mac_setting("ComputerName").has_value());
  EXPECT_FALSE(quellora::serve::mac_setting("Other").has_value());
}
