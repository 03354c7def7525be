// The device-name list 'qudv': slots, change notices and the names kept in storage.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "host/realtime_probe.hpp"
#include "host/sound_server.hpp"

namespace quellora_hal::test {
namespace {

namespace sel = ffi::selector;
namespace st = ffi::status;
using Texts = std::vector<std::string>;
using U32s = std::vector<std::uint32_t>;

Texts numbered(int first, int count) {
  Texts names;
  for (int i = first; i < first + count; ++i) names.push_back("n" + std::to_string(i));
  return names;
}

class HalNames : public ::testing::Test {
 protected:
  Storage storage;
  std::unique_ptr<SoundServer> server = std::make_unique<SoundServer>(storage);

  void restart(bool offer_host = true) {
    server = std::make_unique<SoundServer>(storage, offer_host);
  }
};

// A list set, then the device ids and the names read back.
TEST_F(HalNames, EachNameGetsASlotAndKeepsIt) {
  struct Step {
    Texts set;
    U32s devices;
    Texts names;
  };
  const Step steps[] = {
      {{"A", " A ", "", "B"}, {2, 5}, {"A", "B"}},
      {{"B", "C"}, {5, 8}, {"B", "C"}},  // A's slot is released, C goes to a fresh slot
      {{"B", "C", "A"}, {5, 8, 11}, {"B", "C", "A"}},
      {{"\tC\u3000", "C"}, {8}, {"C"}},
      {{}, {}, {}},
      {{"D"}, {14}, {"D"}},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(server->set_device_names(step.set), st::ok);
    EXPECT_EQ(server->devices(), step.devices);
    EXPECT_EQ(server->u32s(1, sel::owned_objects), step.devices);
    EXPECT_EQ(server->device_names(), step.names);
    for (std::size_t i = 0; i < step.devices.size(); ++i) {
      EXPECT_EQ(server->text(step.devices[i], sel::name), step.names[i]);
    }
  }
}

TEST_F(HalNames, AtMost32DevicesAndReleasedSlotsComeBackLast) {
  ASSERT_EQ(server->set_device_names(numbered(0, 33)), st::ok);
  EXPECT_EQ(server->device_names(), numbered(0, 32));
  EXPECT_EQ(server->devices().size(), 32u);
  EXPECT_EQ(server->devices().back(), 95u);
  EXPECT_EQ(server->text(95, sel::device_uid), "quellora:n31");

  // Every slot has been named once: the new name takes the first released slot.
  Texts wanted = numbered(1, 31);
  wanted.push_back("X");
  ASSERT_EQ(server->set_device_names(wanted), st::ok);
  EXPECT_EQ(server->text(2, sel::name), "X");
  EXPECT_EQ(server->device_names().front(), "X") << "the list is in slot order";
}

// A slot released and named again in one change keeps its object ids, so hosts are
// told the old device is gone before the new one appears there.
TEST_F(HalNames, ASlotReusedInOneChangeIsAnnouncedGoneFirst) {
  ASSERT_EQ(server->set_device_names(numbered(0, 32)), st::ok);
  const auto before = server->notices().size();
  Texts wanted = numbered(1, 31);
  wanted.push_back("X");
  ASSERT_EQ(server->set_device_names(wanted), st::ok);
  const auto notices = server->notices();
  ASSERT_EQ(notices.size(), before + 2);
  EXPECT_EQ(notices[before].devices.size(), 31u);
  EXPECT_EQ(notices[before].devices.front(), 5u) << "device 2 is gone";
  EXPECT_EQ(notices[before + 1].devices.size(), 32u);
  EXPECT_EQ(notices[before + 1].devices.front(), 2u);
  EXPECT_EQ(storage.writes(), 2) << "only the final list is stored";

  // A change that needs no released slot is announced once.
  ASSERT_EQ(server->set_device_names(numbered(1, 31)), st::ok);
  EXPECT_EQ(server->notices().size(), before + 3);
}

TEST_F(HalNames, AReleasedDeviceNoLongerExists) {
  ASSERT_EQ(server->set_device_names({"A", "B"}), st::ok);
  ASSERT_EQ(server->set_device_names({"B"}), st::ok);
  EXPECT_EQ(server->devices(), (U32s{5}));
  const auto& api = server->api();
  const auto d = server->driver();
  for (const ffi::ObjectId id : {2u, 3u, 4u}) {
    const auto where = address(sel::object_class);
    EXPECT_FALSE(api.HasProperty(d, id, 0, &where)) << id;
    std::vector<std::uint8_t> out;
    EXPECT_EQ(server->data(id, where, 4, out), st::bad_object) << id;
  }
  EXPECT_EQ(server->start_io(2), st::bad_object);
  EXPECT_EQ(server->stop_io(2), st::bad_object);
  EXPECT_EQ(server->zero_time_stamp(2).status, st::bad_object);
  float buffer[4] = {};
  EXPECT_EQ(server->io(ffi::io_operation::write_mix, 4, buffer, 0), st::bad_object);
  EXPECT_EQ(server->io(ffi::io_operation::read_input, 3, buffer, 0), st::bad_object);
}

TEST_F(HalNames, NonTextElementsAreSkipped) {
  const auto a = cf_string("A");
  const auto inner = cf_array({a.get()});
  const auto uuid = own(CFUUIDCreateFromUUIDBytes(kCFAllocatorDefault, ffi::PLUGIN_TYPE_UUID));
  const auto b = cf_string(" B");
  const auto list = cf_array({uuid.get(), a.get(), inner.get(), b.get()});
  EXPECT_EQ(server->set_object(1, sel::device_names, list.get()), st::ok);
  EXPECT_EQ(server->device_names(), (Texts{"A", "B"}));
}

TEST_F(HalNames, EverySetIsStoredAndAnnounced) {
  EXPECT_TRUE(server->notices().empty());
  EXPECT_EQ(storage.writes(), 0) << "starting writes nothing";

  ASSERT_EQ(server->set_device_names({"A", "B"}), st::ok);
  ASSERT_EQ(server->set_device_names({"B", "C", "B"}), st::ok);
  EXPECT_EQ(storage.writes(), 2);
  EXPECT_EQ(storage.device_names(), (Texts{"B", "C"}));
  const auto notices = server->notices();
  ASSERT_EQ(notices.size(), 2u);
  for (const auto& notice : notices) {
    EXPECT_EQ(notice.object, 1u);
    EXPECT_EQ(notice.addresses, (std::vector<ffi::PropertyAddress>{address(sel::device_list),
                                                                   address(sel::owned_objects),
                                                                   address(sel::device_names)}));
  }

  // An unchanged list is still stored and announced; a refused set is neither.
  ASSERT_EQ(server->set_device_names({"B", "C"}), st::ok);
  EXPECT_EQ(server->notices().size(), 3u);
  const auto text = cf_string("B");
  EXPECT_EQ(server->set_object(1, sel::device_names, text.get()), st::illegal_operation);
  EXPECT_EQ(server->notices().size(), 3u);
  EXPECT_EQ(storage.writes(), 3);
}

TEST_F(HalNames, NamesSurviveARestartInSlotOrder) {
  // Fill every slot, then replace n0: X takes slot 0, so the kept order is X, n1, ...
  ASSERT_EQ(server->set_device_names(numbered(0, 32)), st::ok);
  Texts wanted = numbered(1, 31);
  wanted.push_back("X");
  ASSERT_EQ(server->set_device_names(wanted), st::ok);
  Texts kept = {"X"};
  for (const auto& n : numbered(1, 31)) kept.push_back(n);
  EXPECT_EQ(storage.device_names(), kept);

  restart();
  EXPECT_EQ(server->device_names(), kept);
  EXPECT_EQ(server->text(2, sel::name), "X");
  EXPECT_EQ(server->text(5, sel::name), "n1");
  EXPECT_TRUE(server->notices().empty()) << "the kept list is applied silently";
  EXPECT_EQ(storage.writes(), 2);

  // Y takes released slot 0 and is kept first; after a restart the kept names fill the
  // slots from slot 0 again.
  ASSERT_EQ(server->set_device_names({"n5", "Y"}), st::ok);
  EXPECT_EQ(storage.device_names(), (Texts{"Y", "n5"}));
  restart();
  EXPECT_EQ(server->devices(), (U32s{2, 5}));
  EXPECT_EQ(server->text(5, sel::name), "n5");
}

TEST_F(HalNames, UnreadableStorageStartsEmpty) {
  ASSERT_EQ(server->set_device_names({"A"}), st::ok);
  storage.fail_reads = true;
  restart();
  EXPECT_TRUE(server->devices().empty());

  storage.fail_reads = false;
  storage.put("devices", cf_string("A").get());
  restart();
  EXPECT_TRUE(server->devices().empty()) << "a text is not a list";

  const auto list = cf_array({cf_string(" A").get(), cf_string("").get()});
  storage.put("devices", list.get());
  restart();
  EXPECT_EQ(server->device_names(), (Texts{"A"}));
}

TEST_F(HalNames, WithoutAHostNothingIsKept) {
  ASSERT_EQ(server->set_device_names({"A"}), st::ok);
  restart(false);
  EXPECT_TRUE(server->devices().empty());
  EXPECT_EQ(server->set_device_names({"B"}), st::ok);
  EXPECT_EQ(server->device_names(), (Texts{"B"}));
  EXPECT_TRUE(server->notices().empty());
  EXPECT_EQ(storage.device_names(), (Texts{"A"}));
}

TEST_F(HalNames, EveryObjectHandedOverIsReleased) {
  const CFIndex live = quellora_cf_live_objects();
  ASSERT_EQ(server->set_device_names({"A", "B"}), st::ok);
  // The host holds the stored list: one array of two strings.
  EXPECT_EQ(quellora_cf_live_objects(), live + 3);
  ASSERT_EQ(server->set_device_names({"C"}), st::ok);
  EXPECT_EQ(quellora_cf_live_objects(), live + 2);
  restart();
  EXPECT_EQ(quellora_cf_live_objects(), live + 2);
}

// Lists change while other threads read properties and run IO: every answer is one
// of the lists, and nothing is read after it was freed (the sanitizer build checks).
TEST_F(HalNames, ChangesRaceSafelyWithReadersAndIo) {
  const Texts lists[] = {{"A", "B", "C"}, {"C", "D"}, {"E"}, {}};
  std::atomic<bool> done{false};
  std::thread reader([&] {
    std::vector<float> buffer(64);
    while (!done.load()) {
      std::vector<std::uint8_t> out;
      for (ffi::ObjectId id = 2; id < 20; id += 3) {
        server->data(id, address(sel::name), 8, out);
        if (out.size() == 8) CFRelease(*reinterpret_cast<CFTypeRef*>(out.data()));
        server->io(ffi::io_operation::write_mix, id + 2, buffer, 0);
        server->io(ffi::io_operation::read_input, id + 1, buffer, 0);
      }
      const auto names = server->device_names();
      EXPECT_LE(names.size(), 3u);
    }
  });
  for (int round = 0; round < 200; ++round) {
    ASSERT_EQ(server->set_device_names(lists[round % 4]), st::ok);
  }
  done = true;
  reader.join();
  EXPECT_TRUE(server->devices().empty());
}

// Two threads change the list at once, many times: what storage keeps at the end is
// the list that was applied last.
TEST_F(HalNames, ConcurrentChangesKeepTheCurrentList) {
  storage.slow_writes = true;
  for (int round = 0; round < 100; ++round) {
    std::thread other([&] { server->set_device_names(numbered(100, 8)); });
    server->set_device_names(numbered(0, 20));
    other.join();
    ASSERT_EQ(storage.device_names(), server->device_names()) << round;
  }
}

// A lock that fails inside the plug-in (std::mutex throws) is answered with an error
// status; nothing escapes into the host.
TEST_F(HalNames, AFailingLockIsAnsweredWithAnError) {
  ASSERT_EQ(server->set_device_names({"A"}), st::ok);
  const auto& api = server->api();
  const auto d = server->driver();
  const auto name = address(sel::name);
  const auto list = cf_array({cf_string("B").get()});
  CFTypeRef ref = list.get();
  std::uint8_t out[8] = {};
  std::uint32_t size = 0;
  OSStatus data_status = 0;
  OSStatus size_status = 0;
  OSStatus set_status = 0;
  Boolean has = true;
  {
    FailingLocks failing;
    data_status = api.GetPropertyData(d, 2, 0, &name, 0, nullptr, sizeof out, &size, out);
    size_status = api.GetPropertyDataSize(d, 2, 0, &name, 0, nullptr, &size);
    has = api.HasProperty(d, 2, 0, &name);
    const auto names = address(sel::device_names);
    set_status = api.SetPropertyData(d, 1, 0, &names, 0, nullptr, sizeof ref, &ref);
  }
  EXPECT_EQ(data_status, ffi::status::unspecified);
  EXPECT_EQ(size_status, ffi::status::unspecified);
  EXPECT_FALSE(has);
  EXPECT_EQ(set_status, ffi::status::unspecified);
  EXPECT_EQ(server->device_names(), (Texts{"A"})) << "the list is still whole";
}

}  // namespace
}  // namespace quellora_hal::test
