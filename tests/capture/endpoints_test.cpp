// The input list (names and look-up by index) and the one-time platform
// start-up with the PlaySilence thread.
#include <cstdlib>
#include <memory>

#include "capture/endpoints.h"
#include "tests/capture/capture_fixture.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

namespace {
// GetEndpointName hands over a C string that is released with free, so the default delete of
// unique_ptr would not match.
struct FreeText {
  void operator()(char* text) const { free(text); }
};
using Name = std::unique_ptr<char, FreeText>;

// The name of list entry `index`, or "(none)".
std::string NameOf(int index) {
  // A null name means there is no such entry. Turning it into text keeps a null pointer out of
  // std::string, and the copy is made before the buffer is freed.
  const Name name(GetEndpointName(index));
  return name ? name.get() : "(none)";
}

std::string Repeat(const std::string& text, int times) {
  std::string repeated;
  for (int i = 0; i < times; ++i) repeated += text;
  return repeated;
}

// The caller owns the string from GetId and gives it back with CoTaskMemFree, so the text is
// copied first. The device must not be null.
std::string IdOf(IMMDevice* device) {
  char* id = nullptr;
  device->GetId(&id);
  std::string text = id;
  CoTaskMemFree(id);
  return text;
}
}  // namespace

using EndpointsTest = CaptureTest;

// The limit counts characters: 255 two-byte characters are a valid name.
TEST_F(EndpointsTest, ListsTheDefaultThenEveryEndpoint) {
  // C3 A9 is one character in UTF-8, so this name has 510 bytes but 255 characters. The extra "e"
  // below makes 256 and crosses the limit.
  const std::string longest = Repeat("\xC3\xA9", 255);
  // The three endpoints follow the two of the fixture and become entries 3, 4 and 5. They must be
  // added before the first look-up, which fixes the list.
  sim_.AddEndpoint({.id = "odd", .flow = eCapture, .friendlyName = std::nullopt});
  sim_.AddEndpoint({.id = "long", .friendlyName = longest});
  sim_.AddEndpoint({.id = "longer", .friendlyName = longest + "e"});

  EXPECT_EQ(NameOf(0), "Default multimedia device");
  EXPECT_EQ(NameOf(1), "(none)") << "no list before the first look-up";
  // With null for every output the look-up hands out no device, but it still builds the list the
  // names are read from.
  ASSERT_EQ(FindEndpoint(nullptr, 0, nullptr, nullptr), 0);
  EXPECT_EQ(sim_.LiveObjects(), 1) << "only the list is kept";

  EXPECT_EQ(NameOf(0), "Default multimedia device");
  EXPECT_EQ(NameOf(1), "Speakers (Sim)");
  EXPECT_EQ(NameOf(2), "Microphone (Sim)");
  EXPECT_EQ(NameOf(3), "Unknown");
  EXPECT_EQ(NameOf(4), longest);
  // Entry 5 is "device 4" in the printed line: entry 0 is the default and has no place in the
  // collection, so messages count one lower.
  EXPECT_EQ(NameOf(5), "(none)");
  EXPECT_THAT(Out(), HasSubstr("Unable to format friendly name for device 4 : 0x8007007a\n"));
  // Past the end the list simply ends: reading it prints no failure.
  EXPECT_EQ(NameOf(6), "(none)");
  EXPECT_THAT(Out(), Not(HasSubstr("Unable to get device")));
  EXPECT_EQ(sim_.LiveObjects(), 1);
}

// Each failure is armed for one call, so the next look-up gets past that step and reaches the
// following one: item, property store, value. The single live object at the end shows that the
// failed look-ups dropped their devices and stores.
TEST_F(EndpointsTest, NameFailuresEndTheList) {
  ASSERT_EQ(FindEndpoint(nullptr, 0, nullptr, nullptr), 0);
  sim_.Fail(SimStep::Item, E_FAIL, 1);
  EXPECT_EQ(NameOf(1), "(none)");
  EXPECT_THAT(Out(), HasSubstr("Unable to get device 0: 0x80004005\n"));
  sim_.Fail(SimStep::OpenPropertyStore, E_FAIL, 1);
  EXPECT_EQ(NameOf(1), "(none)");
  EXPECT_THAT(Out(), HasSubstr("Unable to open device 0 property store: 0x80004005\n"));
  sim_.Fail(SimStep::GetValue, E_FAIL, 1);
  EXPECT_EQ(NameOf(2), "(none)");
  EXPECT_THAT(Out(), HasSubstr("Unable to retrieve friendly name for device 1 : 0x80004005\n"));
  EXPECT_EQ(sim_.LiveObjects(), 1);
}

TEST_F(EndpointsTest, ResolvesIndicesThroughTheCachedList) {
  IMMDevice* device = nullptr;
  bool isDefault = false;
  int role = -1;
  ASSERT_EQ(FindEndpoint(&device, 0, &isDefault, &role), 0);
  EXPECT_EQ(IdOf(device), "spk");
  EXPECT_TRUE(isDefault);
  EXPECT_EQ(role, 1);
  SafeRelease(&device);

  // Clears the 1 left by the default look-up. The check below accepts a role of 0 whether the
  // look-up writes it or leaves it alone.
  role = 0;
  ASSERT_EQ(FindEndpoint(&device, 2, &isDefault, &role), 0);
  EXPECT_EQ(IdOf(device), "mic");
  EXPECT_FALSE(isDefault);
  EXPECT_EQ(role, 0);
  SafeRelease(&device);

  // The entries' ids: the default has none, past the end neither.
  EXPECT_EQ(GetEndpointId(2), "mic");
  EXPECT_EQ(GetEndpointId(0), "");
  EXPECT_EQ(GetEndpointId(3), "");

  // Endpoints added later are not listed until the program restarts.
  sim_.AddEndpoint({.id = "late", .friendlyName = "Late"});
  // Entry 3 would be collection position 2, but the cached collection still holds two items, so
  // the position is out of range although the endpoint exists by now.
  EXPECT_EQ(FindEndpoint(&device, 3, &isDefault, nullptr), E_INVALIDARG);
  EXPECT_EQ(device, nullptr);
  EXPECT_THAT(Out(), HasSubstr("Unable to retrieve device 2: 0x80070057\n"));
  EXPECT_EQ(sim_.Calls(SimStep::EnumEndpoints), 1);
}

struct LookUpFailure {
  const char* name;
  SimStep failing;
  // Selects the path as well as the entry: 0 goes through the default endpoint, while 2 takes an
  // item from the collection and is printed as device 1.
  int index;
  const char* line;
};

class LookUpFailureTest : public CaptureTest,
                          public ::testing::WithParamInterface<LookUpFailure> {};

TEST_P(LookUpFailureTest, ReturnsTheCodeAndHoldsNothing) {
  const LookUpFailure& c = GetParam();
  sim_.Fail(c.failing, E_FAIL, 1);
  IMMDevice* device = nullptr;
  EXPECT_EQ(FindEndpoint(&device, c.index, nullptr, nullptr), E_FAIL);
  EXPECT_EQ(device, nullptr);
  EXPECT_THAT(Out(), HasSubstr(c.line));
  // A failed enumeration is tried again by the next look-up.
  EXPECT_EQ(FindEndpoint(nullptr, c.index, nullptr, nullptr), 0);
  EXPECT_EQ(sim_.LiveObjects(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, LookUpFailureTest,
    ::testing::Values(LookUpFailure{"Enumerator", SimStep::CreateEnumerator, 1,
                                    "Unable to instantiate device enumerator: 0x80004005\n"},
                      LookUpFailure{"Collection", SimStep::EnumEndpoints, 1,
                                    "Unable to retrieve device collection: 0x80004005\n"},
                      LookUpFailure{"Item", SimStep::Item, 2,
                                    "Unable to retrieve device 1: 0x80004005\n"},
                      LookUpFailure{"Default", SimStep::DefaultEndpoint, 0,
                                    "Unable to get default device for role 1: 0x80004005\n"}),
    [](const auto& info) { return std::string(info.param.name); });

constexpr char kSkipped[] =
    "Env var ECHOPLUME_SERVER_NOSILENCE enabled, skipping start of PlaySilence thread\n";
constexpr char kDied[] =
    "PlaySilence thread has died. Echoplume Server may continue to work, please restart the "
    "server if you experience audio problems.";

class WInitTest : public CaptureTest, public ::testing::WithParamInterface<const char*> {
 protected:
  // A started PlaySilence thread ends at once, so the test can join it.
  void SetUp() override {
    CaptureTest::SetUp();
    sim_.Fail(SimStep::GetBufferSize, E_FAIL);
  }
};

TEST_P(WInitTest, StartsPlaySilenceUnlessSwitchedOff) {
  const char* value = GetParam();
  if (value) {
    // Both branches touch the variable, because the environment belongs to the whole process and
    // may already hold a value when the test starts.
    setenv("ECHOPLUME_SERVER_NOSILENCE", value, 1);
  } else {
    unsetenv("ECHOPLUME_SERVER_NOSILENCE");
  }
  // An unset variable and an empty one are expected to act alike. The four spellings are matched
  // exactly, so "0" and "yes" still start the thread.
  const std::string text = value ? value : "";
  const bool off = text == "1" || text == "on" || text == "ON" || text == "On";

  EXPECT_EQ(WInit(), 0);
  EXPECT_EQ(sim_.Calls(SimStep::CreateThread), off ? 0 : 1);
  if (off) {
    EXPECT_THAT(Out(), HasSubstr(kSkipped));
  } else {
    EXPECT_THAT(Out(), Not(HasSubstr("skipping")));
    // The box comes from the PlaySilence thread, which runs beside the test, so reading the boxes
    // without waiting could find none.
    ASSERT_TRUE(WaitUntil([&] { return !Boxes().empty(); }));
    EXPECT_THAT(Boxes(), ElementsAre(kDied));
  }
}

INSTANTIATE_TEST_SUITE_P(Values, WInitTest,
                         ::testing::Values(nullptr, "1", "on", "ON", "On", "0", "yes", ""),
                         [](const auto& info) {
                           // Values cannot serve as test names: one is empty, and "on" and "ON"
                           // differ only in case. The index is used instead, so "1" becomes Value1
                           // and the empty string Value7.
                           return info.param ? "Value" + std::to_string(info.index) : "Unset";
                         });

TEST_F(EndpointsTest, SecondStartUpDoesNotStartAnotherThread) {
  unsetenv("ECHOPLUME_SERVER_NOSILENCE");
  sim_.Fail(SimStep::GetBufferSize, E_FAIL);
  ASSERT_EQ(WInit(), 0);
  EXPECT_EQ(WInit(), -1);
  EXPECT_THAT(Out(), HasSubstr("WInit() called more than once!"));
  EXPECT_EQ(sim_.Calls(SimStep::CreateThread), 1);
  // Lets the one started thread reach its end before the fixture is torn down.
  ASSERT_TRUE(WaitUntil([&] { return !Boxes().empty(); }));
}

TEST_F(EndpointsTest, StartUpFailures) {
  unsetenv("ECHOPLUME_SERVER_NOSILENCE");
  sim_.Fail(SimStep::CoInitialize, E_FAIL, 1);
  EXPECT_EQ(WInit(), E_FAIL);
  EXPECT_THAT(Out(), HasSubstr("Unable to initialize the audio platform: 0x80004005\n"));
  // The failed platform start-up above does not count as done, so this call runs again instead of
  // returning -1. The thread's error code 11 is returned as it is and printed in hex as 0xb.
  sim_.Fail(SimStep::CreateThread, 11, 1);  // EAGAIN
  EXPECT_EQ(WInit(), 11);
  EXPECT_THAT(Out(), HasSubstr("Unable to create PlaySilence thread: 0xb"));
  EXPECT_THAT(Boxes(), IsEmpty());
}
