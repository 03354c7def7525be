// The library's one export, its factory and the reference-counted driver interface.

#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "host/sound_server.hpp"

namespace quellora_hal::test {
namespace {

namespace st = ffi::status;

// The defined global symbols of a shared library's dynamic symbol table.
std::set<std::string> exported_symbols(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  const std::vector<char> image{std::istreambuf_iterator<char>(in), {}};
  // Reads go through a bounds check and a copy, so a short file throws instead of being read past
  // its end, and the offset need not be aligned for the type.
  const auto at = [&](std::size_t offset, auto& out) {
    if (offset + sizeof out > image.size()) throw std::runtime_error("truncated ELF file");
    std::memcpy(&out, image.data() + offset, sizeof out);
  };
  Elf64_Ehdr header{};
  at(0, header);
  // The magic bytes and the class are checked before any section offset is used, because the
  // 64-bit structures below fit no other layout.
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64) {
    throw std::runtime_error("not a 64-bit ELF file");
  }
  const auto section = [&](std::size_t i) {
    Elf64_Shdr s{};
    at(header.e_shoff + i * header.e_shentsize, s);
    return s;
  };
  std::set<std::string> names;
  for (std::size_t i = 0; i < header.e_shnum; ++i) {
    const auto symbols = section(i);
    if (symbols.sh_type != SHT_DYNSYM) continue;
    // For a symbol table, sh_link is the index of the section that holds its names, and st_name is
    // an offset into that section.
    const auto strings = section(symbols.sh_link);
    for (std::size_t k = 0; k < symbols.sh_size / sizeof(Elf64_Sym); ++k) {
      Elf64_Sym symbol{};
      at(symbols.sh_offset + k * sizeof(Elf64_Sym), symbol);
      const auto bind = ELF64_ST_BIND(symbol.st_info);
      // Undefined symbols are imports from other libraries and local ones are not visible outside.
      // Weak definitions do count as exports.
      if (symbol.st_shndx == SHN_UNDEF || bind == STB_LOCAL) continue;
      names.insert(image.data() + strings.sh_offset + symbol.st_name);
    }
  }
  return names;
}

TEST(HalLibrary, ExportsOnlyItsFactory) {
  const auto library =
      std::filesystem::path(QUELLORA_AUDIO_BUNDLE) / "Contents/MacOS/QuelloraAudio";
  // The whole set is compared, so a symbol that leaks out by accident fails the test just as a
  // missing factory does.
  EXPECT_EQ(exported_symbols(library), (std::set<std::string>{"QuelloraAudio_Create"}));
}

class HalPluginTest : public ::testing::Test {
 protected:
  // Takes any object reference, not just a UUID, so a test can hand the factory an object of the
  // wrong type.
  void* create(CFTypeRef type) {
    const auto factory = reinterpret_cast<ffi::Factory>(server.symbol("QuelloraAudio_Create"));
    return factory(kCFAllocatorDefault, static_cast<CFUUIDRef>(type));
  }
  // The result owns the UUID. Used as a temporary in a call, it lives until the full expression
  // ends, which covers the factory's use of it.
  CfOwned uuid(const CFUUIDBytes& bytes) {
    return own(CFUUIDCreateFromUUIDBytes(kCFAllocatorDefault, bytes));
  }

  // The order of these members matters: the server is built on the storage, and the driver and
  // interface are then taken from the server.
  Storage storage;
  SoundServer server{storage};
  void* driver = server.driver();
  const ffi::DriverInterface& api = server.api();
};

TEST_F(HalPluginTest, FactoryMakesTheDriverForThePlugInTypeOnly) {
  // The factory hands out the same driver the server already holds, not a new one per call.
  EXPECT_EQ(create(uuid(ffi::PLUGIN_TYPE_UUID).get()), driver);
  EXPECT_EQ(create(nullptr), nullptr);
  EXPECT_EQ(create(uuid(ffi::DRIVER_INTERFACE_UUID).get()), nullptr);
  EXPECT_EQ(create(cf_string("443ABAB8-E7B3-491A-B985-BEB9187030DB").get()), nullptr)
      << "a text is not a UUID";
  // The factory adds no reference: one Release gets back to the count before.
  const auto count = api.AddRef(driver);
  create(uuid(ffi::PLUGIN_TYPE_UUID).get());
  // The AddRef above returned count, so a factory that took a reference would make this Release
  // return count instead of count - 1.
  EXPECT_EQ(api.Release(driver), count - 1);
}

TEST_F(HalPluginTest, QueryInterfaceAnswersItsTwoInterfaces) {
  struct Case {
    const char* what;
    CFUUIDBytes uuid;
    std::int32_t status;
    bool gives_driver;
  };
  const Case cases[] = {
      {"IUnknown", ffi::IUNKNOWN_UUID, st::ok, true},
      {"driver interface", ffi::DRIVER_INTERFACE_UUID, st::ok, true},
      {"plug-in type", ffi::PLUGIN_TYPE_UUID, st::no_interface, false},
      {"zero", CFUUIDBytes{}, st::no_interface, false},
  };
  for (const auto& c : cases) {
    const auto before = api.AddRef(driver);
    // Starts as a non-null value, so a refused query has to clear it to pass the null check below.
    void* out = &out;
    EXPECT_EQ(api.QueryInterface(driver, c.uuid, &out), c.status) << c.what;
    EXPECT_EQ(out, c.gives_driver ? driver : nullptr) << c.what;
    // A successful query added one reference.
    EXPECT_EQ(api.Release(driver), before - 1 + (c.gives_driver ? 1 : 0)) << c.what;
  }
  EXPECT_EQ(api.QueryInterface(driver, ffi::IUNKNOWN_UUID, nullptr), st::bad_object);
  void* out = nullptr;
  // The address of something that is not the driver is refused even though the interface asked for
  // is a known one.
  int other = 0;
  EXPECT_EQ(api.QueryInterface(&other, ffi::IUNKNOWN_UUID, &out), st::bad_object);
}

TEST_F(HalPluginTest, ReleaseStopsAtZero) {
  std::uint32_t count = api.AddRef(driver);
  while (count > 0) count = api.Release(driver);
  // The count stays at 0 instead of wrapping round to a huge value, so the next AddRef answers 1.
  EXPECT_EQ(api.Release(driver), 0u);
  EXPECT_EQ(api.AddRef(driver), 1u);
  // Nothing was freed: the driver still answers.
  EXPECT_EQ(server.u32(1, ffi::selector::object_class), ffi::class_id::plugin);
}

TEST_F(HalPluginTest, FixedOperationsIgnoreTheirArguments) {
  ffi::ObjectId made = 0;
  // These calls pass a null driver and ids that name nothing, and still get their fixed status.
  // Creating and destroying devices is unsupported; the client, configuration and begin/end calls
  // are simply accepted.
  EXPECT_EQ(api.CreateDevice(nullptr, nullptr, nullptr, &made), st::unsupported_operation);
  EXPECT_EQ(api.DestroyDevice(nullptr, 2), st::unsupported_operation);
  EXPECT_EQ(api.AddDeviceClient(nullptr, 0, nullptr), st::ok);
  EXPECT_EQ(api.RemoveDeviceClient(nullptr, 999, nullptr), st::ok);
  EXPECT_EQ(api.PerformDeviceConfigurationChange(nullptr, 0, 7, nullptr), st::ok);
  EXPECT_EQ(api.AbortDeviceConfigurationChange(nullptr, 0, 7, nullptr), st::ok);
  EXPECT_EQ(api.BeginIOOperation(nullptr, 0, 0, 0, 0, nullptr), st::ok);
  EXPECT_EQ(api.EndIOOperation(nullptr, 0, 0, 0, 0, nullptr), st::ok);
  EXPECT_EQ(api._reserved, nullptr);
}

TEST_F(HalPluginTest, EveryCheckedOperationRefusesAnotherDriver) {
  // Device 2 exists now, so the refusals below come from the wrong driver and not from a missing
  // object.
  ASSERT_EQ(server.set_device_names({"A"}), st::ok);
  // Has the shape of a driver, a pointer to an interface pointer, but its table is null. An
  // operation must compare the address before it reads anything through it.
  ffi::DriverInterface* other_table = nullptr;
  const auto other = &other_table;
  const auto where = address(ffi::selector::name);
  Boolean flag = 0;
  std::uint32_t size = 0;
  std::uint8_t buffer[64] = {};
  double sample = 0;
  std::uint64_t host = 0, seed = 0;
  ffi::IoCycleInfo cycle{};
  EXPECT_EQ(api.Initialize(other, nullptr), st::bad_object);
  // This call returns no status, so a foreign driver is answered with false.
  EXPECT_FALSE(api.HasProperty(other, 2, 0, &where));
  EXPECT_EQ(api.IsPropertySettable(other, 2, 0, &where, &flag), st::bad_object);
  EXPECT_EQ(api.GetPropertyDataSize(other, 2, 0, &where, 0, nullptr, &size), st::bad_object);
  EXPECT_EQ(api.GetPropertyData(other, 2, 0, &where, 0, nullptr, 64, &size, buffer),
            st::bad_object);
  EXPECT_EQ(api.SetPropertyData(other, 2, 0, &where, 0, nullptr, 64, buffer), st::bad_object);
  EXPECT_EQ(api.StartIO(other, 2, 0), st::bad_object);
  EXPECT_EQ(api.StopIO(other, 2, 0), st::bad_object);
  EXPECT_EQ(api.GetZeroTimeStamp(other, 2, 0, &sample, &host, &seed), st::bad_object);
  float samples[2] = {};
  EXPECT_EQ(
      api.DoIOOperation(other, 2, 4, 0, ffi::io_operation::write_mix, 1, &cycle, samples, nullptr),
      st::bad_object);
  // WillDoIOOperation looks at neither the driver nor the device.
  Boolean in_place = 0;
  EXPECT_EQ(api.WillDoIOOperation(other, 0, 0, ffi::io_operation::read_input, &flag, &in_place),
            st::ok);
  EXPECT_TRUE(flag);
}

}  // namespace
}  // namespace quellora_hal::test
