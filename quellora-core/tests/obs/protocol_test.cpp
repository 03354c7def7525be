/*
 * Checks the message-level functions of the OBS bridge without a socket or a thread: building the
 * authentication string and Identify, scheduling and numbering requests, and applying responses to
 * an ObsState. Input is JSON text run through parse(), and output is compared as exact text or as
 * a whole state, so key order and untouched fields are checked too. Time is passed in as a value,
 * so the one-second polling is tested without sleeping. The language switch is shared state, and
 * the test that changes it sets it back to English.
 */
#include "obs/protocol.hpp"

#include <gtest/gtest.h>

#include "obs/obs.hpp"
#include "quellora_text/text.hpp"

namespace json = quellora_protocol::json;
namespace act = quellora_protocol::obs_action;
using namespace std::chrono_literals;
using quellora::Instant;
using quellora_protocol::ObsState;

namespace {

// Bad JSON marks the test as failed but still returns a default Value, so the caller can carry on
// without reading an empty result. ASSERT_TRUE would not compile here, as it needs a function
// returning void.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value{};
}

// Expects a well-formed request: both "d" and "requestType" must be there, as the lookups are
// dereferenced directly.
std::string type_of_request(const std::string& text) {
  auto v = parse(text);
  return v.find("d")->find("requestType")->string;
}

}  // namespace

// The base64 inputs cover the padding cases: one byte leaves two padding signs, six bytes leave
// none, and 32 bytes make 11 groups of 4 characters, which is 44. The 0xff bytes also exercise
// values that are negative where char is signed.
TEST(ObsAuth, PublishedExampleAndBase64) {
  EXPECT_EQ(quellora::obs::auth_string("supersecretpassword",
                                       "lM1GncleQOaCu9lT1yeUZhFYnqhsLLP1G5lAGo3ixaI=",
                                       "+IxH4CnCiqpX1rM9scsNynZzbOe4KhDeYcTNS3PDaeY="),
            "1Ct943GAT+6YQUUX47Ia/ncufilbe6+oD6lY+5kaCu4=");
  EXPECT_EQ(quellora::obs::base64(""), "");
  EXPECT_EQ(quellora::obs::base64("f"), "Zg==");
  EXPECT_EQ(quellora::obs::base64("foobar"), "Zm9vYmFy");
  EXPECT_EQ(quellora::obs::base64(std::string(32, '\xff')).size(), 44u);
}

TEST(ObsIdentify, AnswersHelloTable) {
  const std::string auth =
      R"({"op":0,"d":{"rpcVersion":1,"authentication":{"challenge":"+IxH4CnCiqpX1rM9scsNynZzbOe4KhDeYcTNS3PDaeY=","salt":"lM1GncleQOaCu9lT1yeUZhFYnqhsLLP1G5lAGo3ixaI="}}})";
  // The last three rows share one error: an op other than 0, an op given as text, and a message
  // that is not an object are all taken as no Hello.
  struct Case {
    std::string hello;
    std::string password;
    std::string result;  // the Identify text, or the error
    bool ok;
  } cases[] = {
      {R"({"op":0,"d":{"rpcVersion":1}})", "", R"({"d":{"rpcVersion":1},"op":1})", true},
      // A password that OBS does not ask for is not sent.
      {R"({"d":{},"op":0})", "pw", R"({"d":{"rpcVersion":1},"op":1})", true},
      {auth, "supersecretpassword",
       R"({"d":{"authentication":"1Ct943GAT+6YQUUX47Ia/ncufilbe6+oD6lY+5kaCu4=","rpcVersion":1},"op":1})",
       true},
      {auth, "", "OBS asks for a password; fill in the obs-websocket password in Quellora Settings",
       false},
      // Missing salt and challenge count as empty.
      {R"({"op":0,"d":{"authentication":{}}})", "pw",
       R"({"d":{"authentication":")" + quellora::obs::auth_string("pw", "", "") +
           R"(","rpcVersion":1},"op":1})",
       true},
      {R"({"op":5,"d":{}})", "", "obs-websocket: Hello tidak datang", false},
      {R"({"op":"0"})", "", "obs-websocket: Hello tidak datang", false},
      {R"([0])", "", "obs-websocket: Hello tidak datang", false},
  };
  for (const auto& c : cases) {
    auto r = quellora::obs::identify(parse(c.hello), c.password);
    // Must be fatal: the next line reads either the value or the error according to c.ok, and
    // reading the wrong one is not allowed.
    ASSERT_EQ(r.has_value(), c.ok) << c.hello;
    EXPECT_EQ(c.ok ? *r : r.error(), c.result) << c.hello;
  }
  // The table above expects the English password message, so the switch comes after it. The
  // setting outlives this test and is therefore put back below.
  quellora_text::set_english(false);
  EXPECT_EQ(quellora::obs::identify(parse(auth), "").error(),
            "OBS meminta password; isi password obs-websocket di Settings Quellora");
  quellora_text::set_english(true);

  // Op 2 is accepted; the event with op 5 stands for a server that answers Identify with something
  // else.
  EXPECT_TRUE(quellora::obs::identified(parse(R"({"op":2,"d":{"negotiatedRpcVersion":1}})")));
  EXPECT_EQ(quellora::obs::identified(parse(R"({"op":5})")).error(),
            "obs-websocket: Identify ditolak");
}

TEST(ObsRequests, PollsOnceASecondAndAfterEachAction) {
  // A made-up start time; the offsets below are exact because no real clock is read.
  const Instant t0 = Instant{} + 1h;
  quellora::obs::Requests r(t0);
  // The first poll is due at the construction time itself, without waiting a second.
  auto first = r.turn(t0, {});
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0],
            R"({"d":{"requestData":{},"requestId":"1","requestType":"GetSceneList"},"op":6})");
  EXPECT_EQ(type_of_request(first[1]), "GetStreamStatus");
  EXPECT_EQ(type_of_request(first[2]), "GetRecordStatus");
  // The boundary is inclusive: 999 ms after the last poll gives nothing, 1000 ms gives the next
  // three requests.
  EXPECT_TRUE(r.turn(t0 + 999ms, {}).empty());
  EXPECT_EQ(r.turn(t0 + 1000ms, {}).size(), 3u);

  // Only 100 ms after the last poll, yet the actions go out at once and bring a poll with them: 5
  // + 3 = 8 requests. The polls come last so that they report the state after the actions. Ids run
  // on across turns: two polls used 1 to 6, so the first action gets 7.
  auto with_actions =
      r.turn(t0 + 1100ms, {act::Scene{"Szene \"2\""}, act::StartStream{}, act::StopStream{},
                           act::StartRecord{}, act::StopRecord{}});
  ASSERT_EQ(with_actions.size(), 8u);
  EXPECT_EQ(
      with_actions[0],
      R"({"d":{"requestData":{"sceneName":"Szene \"2\""},"requestId":"7","requestType":"SetCurrentProgramScene"},"op":6})");
  const char* types[] = {
      "SetCurrentProgramScene", "StartStream",     "StopStream",     "StartRecord", "StopRecord",
      "GetSceneList",           "GetStreamStatus", "GetRecordStatus"};
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(type_of_request(with_actions[i]), types[i]);
  EXPECT_TRUE(r.turn(t0 + 1200ms, {}).empty());  // the poll that followed counts
  // Due again 1000 ms after the poll at 1100 ms, not after the one at 1000 ms.
  EXPECT_EQ(r.turn(t0 + 2100ms, {}).size(), 3u);
}

TEST(ObsApply, ResponsesTable) {
  // Starts from filled fields, so that a value wrongly kept or wrongly cleared shows up in the
  // comparison.
  ObsState full;
  full.scenes = {"x"};
  full.scene = "x";
  full.streaming = full.recording = true;
  full.stream_ms = 5;
  full.error = "old";
  // Scenes come out with the highest index first, so indexes 0, 1, 2 for A, B, C give C, B, A.
  // Fields of the wrong type fall back to false, and a duration of -3 becomes 0. A result that is
  // the text "true" does not count as success. Successful polls leave the old error in place; it
  // belongs to the actions. A missing requestType is handled as a failed action with an empty
  // name.
  struct Case {
    std::string d;
    std::function<void(ObsState&)> expect;  // from `full`
  } cases[] = {
      {R"({"requestType":"GetSceneList","requestStatus":{"result":true},"responseData":{"currentProgramSceneName":"B","scenes":[{"sceneIndex":0,"sceneName":"A"},{"sceneIndex":1,"sceneName":"B"},{"sceneIndex":2,"sceneName":"C"}]}})",
       [](ObsState& s) {
         s.scenes = {"C", "B", "A"};
         s.scene = "B";
       }},
      // Equal indexes keep their order; elements without an integer index or a text name go.
      {R"({"requestType":"GetSceneList","requestStatus":{"result":true},"responseData":{"scenes":[{"sceneIndex":1,"sceneName":"P"},{"sceneIndex":1,"sceneName":"Q"},{"sceneIndex":"2","sceneName":"R"},{"sceneIndex":3},{"sceneIndex":1.5,"sceneName":"S"},{"sceneIndex":4,"sceneName":5}]}})",
       [](ObsState& s) {
         s.scenes = {"P", "Q"};
         s.scene.reset();
       }},
      {R"({"requestType":"GetSceneList","requestStatus":{"result":true},"responseData":{"scenes":{}}})",
       [](ObsState& s) {
         s.scenes.clear();
         s.scene.reset();
       }},
      {R"({"requestType":"GetStreamStatus","requestStatus":{"result":true},"responseData":{"outputActive":false,"outputReconnecting":true,"outputDuration":1234}})",
       [](ObsState& s) {
         s.streaming = false;
         s.reconnecting = true;
         s.stream_ms = 1234;
       }},
      {R"({"requestType":"GetStreamStatus","requestStatus":{"result":true},"responseData":{"outputActive":"yes","outputDuration":-3}})",
       [](ObsState& s) {
         s.streaming = false;
         s.stream_ms = 0;
       }},
      {R"({"requestType":"GetRecordStatus","requestStatus":{"result":true},"responseData":{"outputActive":true,"outputDuration":99}})",
       [](ObsState& s) { s.record_ms = 99; }},
      // Failed polls and unknown polls change nothing, the error included.
      {R"({"requestType":"GetSceneList","requestStatus":{"result":false,"comment":"no"}})",
       [](ObsState&) {}},
      {R"({"requestType":"GetVersion","requestStatus":{"result":true},"responseData":{}})",
       [](ObsState&) {}},
      {R"({"requestType":"GetRecordStatus","requestStatus":{"result":"true"}})", [](ObsState&) {}},
      // Actions: success clears the error, failure sets it.
      {R"({"requestType":"StartStream","requestStatus":{"result":true}})",
       [](ObsState& s) { s.error.reset(); }},
      {R"({"requestType":"SetCurrentProgramScene","requestStatus":{"result":false,"comment":"No source was found by the name of `Z`."}})",
       [](ObsState& s) {
         s.error = "OBS SetCurrentProgramScene: No source was found by the name of `Z`.";
       }},
      {R"({"requestType":"StopRecord","requestStatus":{"result":false}})",
       [](ObsState& s) { s.error = "OBS StopRecord: "; }},
      {R"({"requestStatus":{"result":false,"comment":"c"}})",
       [](ObsState& s) { s.error = "OBS : c"; }},
      {R"(null)", [](ObsState& s) { s.error = "OBS : "; }},
  };
  for (const auto& c : cases) {
    // `got` goes through apply() while `want` is edited by hand. Comparing whole states also
    // catches a change to a field the case does not mention.
    ObsState got = full, want = full;
    quellora::obs::apply(got, parse(c.d));
    c.expect(want);
    EXPECT_EQ(got, want) << c.d;
  }
}

TEST(ObsApply, OnlyResponsesAreTaken) {
  EXPECT_TRUE(quellora::obs::response(R"({"op":7,"d":{"requestType":"X"}})"));
  // An op 7 without "d" is still a response, with null as its content; the last row of the table
  // above shows what apply() makes of that.
  EXPECT_TRUE(quellora::obs::response(R"({"op":7})")->is_null());
  EXPECT_FALSE(quellora::obs::response(R"({"op":5,"d":{"eventType":"X"}})"));
  EXPECT_FALSE(quellora::obs::response("not json"));
  // The op must be an integer, so 7.0 is refused.
  EXPECT_FALSE(quellora::obs::response(R"({"op":7.0,"d":{}})"));
}
