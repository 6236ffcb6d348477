// Opening and stopping an input: the open sequence on render and capture
// endpoints, the mix format checks, the failures and what they tell the user,
// the 48 kHz advice, and the engine's reference counting.
#include <cstdlib>
#include <optional>

#include "capture/wasapi_capture.h"
#include "settings/settings.h"
#include "tests/capture/capture_fixture.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

namespace {
constexpr char kRateBox[] =
    "Error, audio device is set to a sample rate not supported by Echoplume.\n"
    "Open the desktop's sound settings and set sample rate to 44100 or 48000.";
// Boxes are compared as whole strings, so a change of wording in the capture code has to be made
// here too.
constexpr char kAdviceBox[] =
    "Warning, audio device is set to sample rate 48000 which may reduce sound quality for typical "
    "audio sources. You may want to open the desktop's sound settings and set sample rate to "
    "44100.";
}  // namespace

using OpenAudioInputTest = CaptureTest;

// The flags 0xa0000 are 0x80000 plus the loopback bit 0x20000. A render endpoint accepts them at
// the first attempt, so a single Initialize is logged.
TEST_F(OpenAudioInputTest, RenderEndpointOpensAsLoopback) {
  ASSERT_EQ(Open(1), 0);
  EXPECT_THAT(sim_.Log("Initialize"), ElementsAre("Initialize spk flags=0xa0000 duration=160000"));
  EXPECT_THAT(sim_.Log("Start"), ElementsAre("Start spk"));
  EXPECT_THAT(Boxes(), IsEmpty());
}

// The first attempt asks for loopback, which a microphone refuses; the second drops the bit
// 0x20000 and leaves 0x80000. Two activations are expected because the second attempt works on a
// new client. This is the normal route for a microphone, so nothing may be printed as a failure.
TEST_F(OpenAudioInputTest, CaptureEndpointFallsBackToPlainCaptureWithoutABox) {
  ASSERT_EQ(Open(2), 0);
  EXPECT_THAT(sim_.Log("Initialize"), ElementsAre("Initialize mic flags=0xa0000 duration=160000",
                                                  "Initialize mic flags=0x80000 duration=160000"));
  EXPECT_THAT(sim_.Log(), testing::IsSupersetOf({"Activate mic", "GetService capture mic"}));
  EXPECT_EQ(sim_.Log("Activate").size(), 2u);
  EXPECT_THAT(Boxes(), IsEmpty());
  EXPECT_THAT(Out(), Not(HasSubstr("Unable")));
}

// No look-up has run, so not even the endpoint list is held and the count of live objects is 0
// rather than 1.
TEST_F(OpenAudioInputTest, StopWithoutAnOpenInputDoesNothing) {
  EXPECT_EQ(StopAudioInput(), 0);
  EXPECT_EQ(StopAudioInput(), 0);
  EXPECT_EQ(sim_.LiveObjects(), 0);
}

struct FormatCase {
  const char* name;
  uint32_t rate;
  uint16_t bits;
  uint16_t channels;
  // What Open returns: 0 for an accepted format, -2 for a refused one. The refused rows are also
  // the ones with a box.
  int result;
  bool is48kHz;
  const char* box;  // nullptr: none
  const char* line;
};

class MixFormatTest : public CaptureTest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(MixFormatTest, OpensOnlyFloat32At44100Or48000) {
  const FormatCase& c = GetParam();
  // Switches the 48 kHz advice off, since its box would break the check for no boxes in the
  // accepted 48000 row.
  setenv("ECHOPLUME_SERVER_NOWARN_48K", "1", 1);
  SimFormat format = FloatFormat(c.rate, c.channels);
  format.bits = c.bits;
  sim_.SetFormat("spk", format);
  // Starts from the opposite value, so the check passes only if the open writes the flag. That
  // includes refused formats: the 16-bit row has a rate of 48000 and still expects false.
  is48kHz_ = !c.is48kHz;

  EXPECT_EQ(Open(1), c.result);
  EXPECT_EQ(is48kHz_, c.is48kHz);
  // The channel count is expected even when the format is refused, so it is stored whether or not
  // the open succeeds.
  EXPECT_EQ(mixChannelCount.load(), c.channels);
  EXPECT_THAT(Out(), HasSubstr(c.line));
  if (c.box) {
    EXPECT_THAT(Boxes(), ElementsAre(c.box));
    EXPECT_THAT(Out(), HasSubstr("Unable to initialize capturer\n"));
    EXPECT_TRUE(NothingHeldButTheList());
  } else {
    EXPECT_THAT(Boxes(), IsEmpty());
  }
}

// Each refused row breaks one rule only: 96000 comes with 32 bits, while 16 and 24 bits come with
// accepted rates. The Bits24 row looks for the mix format line, which shows that it is printed for
// refused formats too.
INSTANTIATE_TEST_SUITE_P(
    Formats, MixFormatTest,
    ::testing::Values(
        FormatCase{"Rate44100", 44100, 32, 2, 0, false, nullptr,
                   "Mix format: Channels=2, Samples Per Sec=44100, Bits Per Sample=32\n"},
        FormatCase{"Rate48000With6Channels", 48000, 32, 6, 0, true, nullptr,
                   "Mix format: Channels=6, Samples Per Sec=48000, Bits Per Sample=32\n"},
        FormatCase{"Rate96000", 96000, 32, 2, -2, false, kRateBox,
                   "Audio device sample rate not supported.\n"},
        FormatCase{"Bits16", 48000, 16, 2, -2, false,
                   "Error, audio device is set to a number of bits per sample not supported by "
                   "Echoplume (16).",
                   "Audio device number of bits per sample not supported.\n"},
        FormatCase{"Bits24", 44100, 24, 2, -2, false,
                   "Error, audio device is set to a number of bits per sample not supported by "
                   "Echoplume (24).",
                   "Mix format: Channels=2, Samples Per Sec=44100, Bits Per Sample=24\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OpenAudioInputTest, UnpluggedEndpointAsksToPlugItIn) {
  sim_.AddEndpoint(
      {"hp", eRender, "Headphones", "Headphones", DEVICE_STATE_UNPLUGGED, FloatFormat(44100)});
  // The added headphones are entry 3, after the speakers and the microphone. Activating them gives
  // 0x88890004, the code that earns the advice to plug the device in; the next test shows that
  // another code is shown without it.
  EXPECT_EQ(Open(3), -2);
  EXPECT_THAT(Out(), HasSubstr("Unable to activate audio device: 0x88890004\n"));
  EXPECT_THAT(Boxes(), ElementsAre("Error, unable to activate audio device (code 0x88890004).\n"
                                   "It may be unplugged, plug in and select this device again."));
  EXPECT_TRUE(NothingHeldButTheList());
}

TEST_F(OpenAudioInputTest, OtherActivationFailureShowsItsCode) {
  sim_.Fail(SimStep::Activate, E_OUTOFMEMORY);
  EXPECT_EQ(Open(1), -2);
  EXPECT_THAT(Out(), HasSubstr("Unable to activate audio device: 0x8007000e\n"));
  EXPECT_THAT(Boxes(), ElementsAre("Error, unable to activate audio device (code 0x8007000e)"));
  EXPECT_TRUE(NothingHeldButTheList());
}

// One failing step of the stream set-up. The injected code and the reported one are separate
// fields, because the fallback to plain capture can bring in a second error.
struct SetUpCase {
  const char* name;
  int index;
  SimStep failing;
  int nthCall;
  HRESULT code;
  HRESULT result;  // of the stream set-up, shown in the box
  const char* line;
};

class StreamSetUpTest : public CaptureTest, public ::testing::WithParamInterface<SetUpCase> {};

// A failed plain attempt with the wrong-endpoint-type code means a render
// endpoint whose loopback failed: the loopback error is the one reported.
TEST_P(StreamSetUpTest, ReportsTheMeaningfulError) {
  const SetUpCase& c = GetParam();
  sim_.Fail(c.failing, c.code, c.nthCall);
  EXPECT_EQ(Open(c.index), -2);
  char box[80];
  // HRESULT is signed and %x takes an unsigned int, hence the cast. With eight hex digits the text
  // has 58 characters, so it fits the 80 bytes.
  snprintf(box, sizeof box, "Error, could not initialize audio stream (code 0x%x)",
           static_cast<unsigned>(c.result));
  EXPECT_THAT(Boxes(), ElementsAre(box));
  char line[80];
  snprintf(line, sizeof line, "Unable to initialize audio engine: 0x%x\n",
           static_cast<unsigned>(c.result));
  EXPECT_THAT(Out(), HasSubstr(line));
  EXPECT_THAT(Out(), HasSubstr(c.line));
  EXPECT_TRUE(NothingHeldButTheList());
}

// In the first row loopback fails with 0x88890008 and the plain attempt with 0x88890003, the
// wrong-endpoint-type code. That second code is printed, but the box and the engine line show
// 0x88890008. In the last row the plain attempt on the microphone fails with E_FAIL, a different
// code, so that one is reported.
INSTANTIATE_TEST_SUITE_P(
    Failures, StreamSetUpTest,
    ::testing::Values(
        SetUpCase{"LoopbackRefusedOnRender", 1, SimStep::InitializeLoopback, 0,
                  AUDCLNT_E_UNSUPPORTED_FORMAT, AUDCLNT_E_UNSUPPORTED_FORMAT,
                  "Unable to get new capture client (without loopback): 0x88890003\n"},
        SetUpCase{"LoopbackServiceFailsOnRender", 1, SimStep::GetCaptureService, 1, E_OUTOFMEMORY,
                  E_OUTOFMEMORY, "Unable to get new capture client: 0x8007000e\n"},
        SetUpCase{"PlainCaptureRefused", 2, SimStep::InitializePlain, 0, E_FAIL, E_FAIL,
                  "Unable to initialize capturer\n"}),
    [](const auto& info) { return std::string(info.param.name); });

struct SilentFailureCase {
  const char* name;
  SimStep failing;
  // Picks one of several calls to the same step. The two switch events print the same line, so
  // only the numbers 2 and 3 tell their rows apart.
  int nthCall;
  HRESULT code;
  const char* line;
};

class SilentOpenFailureTest : public CaptureTest,
                              public ::testing::WithParamInterface<SilentFailureCase> {};

// Failures the user cannot act on: a line, no box, and everything released,
// including registrations made before the failing step.
TEST_P(SilentOpenFailureTest, FailsWithoutABoxAndReleasesEverything) {
  const SilentFailureCase& c = GetParam();
  sim_.Fail(c.failing, c.code, c.nthCall);
  // Entry 0 is needed here: it is the one that registers for switch notifications, so with entry 1
  // the registration rows would not reach their failing step.
  EXPECT_EQ(Open(0), -2);
  EXPECT_THAT(Out(), HasSubstr(c.line));
  EXPECT_THAT(Out(), HasSubstr("Unable to initialize capturer\n"));
  EXPECT_THAT(Boxes(), IsEmpty());
  EXPECT_TRUE(NothingHeldButTheList());
}

// An errno value carried in an HRESULT. It is positive, so by the sign rule of HRESULT it would
// not count as a failure, and the event messages print it in decimal.
constexpr HRESULT kTooManyFiles = 24;  // EMFILE

// The session is registered before the endpoint callback, so the last row is the one that fails
// with a registration already made, which then has to be undone.
INSTANTIATE_TEST_SUITE_P(
    Steps, SilentOpenFailureTest,
    ::testing::Values(
        SilentFailureCase{"ShutdownEvent", SimStep::CreateEvent, 1, kTooManyFiles,
                          "Unable to create shutdown event: 24\n"},
        SilentFailureCase{"SwitchRequestEvent", SimStep::CreateEvent, 2, kTooManyFiles,
                          "Unable to create stream switch event: 24.\n"},
        // The first enumerator is the endpoint look-up's.
        SilentFailureCase{"Enumerator", SimStep::CreateEnumerator, 2, E_FAIL,
                          "Unable to instantiate device enumerator: 0x80004005\n"},
        SilentFailureCase{"MixFormat", SimStep::GetMixFormat, 0, E_FAIL,
                          "Unable to get audio mix format: 0x80004005\n"
                          "Failed to load the mix format\n"},
        SilentFailureCase{"SessionControl", SimStep::GetSessionService, 0, E_FAIL,
                          "Unable to retrieve session control: 0x80004005\n"},
        SilentFailureCase{"SwitchDoneEvent", SimStep::CreateEvent, 3, kTooManyFiles,
                          "Unable to create stream switch event: 24.\n"},
        SilentFailureCase{"SessionRegistration", SimStep::RegisterSession, 0, E_FAIL,
                          "Unable to register for stream switch notifications: 0x80004005\n"},
        SilentFailureCase{"EndpointRegistration", SimStep::RegisterEndpointCallback, 0, E_FAIL,
                          "Unable to register for stream switch notifications: 0x80004005\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The first open makes two registrations and the stop removes both. The log keeps growing over
// both opens, so one default look-up at the end means that opening entry 1 made none.
TEST_F(OpenAudioInputTest, DefaultDeviceFollowsSwitchesOtherEntriesDoNot) {
  ASSERT_EQ(Open(0), 0);
  EXPECT_THAT(sim_.Log("GetDefaultAudioEndpoint"), ElementsAre("GetDefaultAudioEndpoint render 1"));
  EXPECT_THAT(sim_.Log("Register"), ElementsAre("RegisterAudioSessionNotification spk",
                                                "RegisterEndpointNotificationCallback"));
  EXPECT_EQ(sim_.Registrations(), 2);
  StopAudioInput();
  EXPECT_EQ(sim_.Registrations(), 0);

  ASSERT_EQ(Open(1), 0);
  EXPECT_EQ(sim_.Registrations(), 0);
  EXPECT_EQ(sim_.Log("GetDefaultAudioEndpoint").size(), 1u);
}

struct StartCase {
  const char* name;
  SimStep failing;
  HRESULT code;
  const char* line;
};

class BeginCaptureFailureTest : public CaptureTest,
                                public ::testing::WithParamInterface<StartCase> {};

// The buffers are freed once: stopping again and opening again are safe.
TEST_P(BeginCaptureFailureTest, ReleasesEverythingOnce) {
  // The result is -1 here, not the -2 of a failed set-up, because the stream was ready and only
  // starting it failed. The failure is armed for call 1, which is why the last open succeeds.
  const StartCase& c = GetParam();
  sim_.Fail(c.failing, c.code, 1);
  EXPECT_EQ(Open(1), -1);
  EXPECT_THAT(Out(), HasSubstr(c.line));
  EXPECT_THAT(Boxes(), IsEmpty());
  EXPECT_TRUE(NothingHeldButTheList());
  // After the failed open nothing is left to stop, so this must return 0 and must not free the
  // buffers a second time.
  EXPECT_EQ(StopAudioInput(), 0);
  EXPECT_EQ(Open(1), 0);
}

INSTANTIATE_TEST_SUITE_P(Steps, BeginCaptureFailureTest,
                         ::testing::Values(StartCase{"Thread", SimStep::CreateThread, 11,
                                                     "Unable to create capture thread: 0xb"},
                                           StartCase{
                                               "Stream", SimStep::Start, E_FAIL,
                                               "Unable to start capture client: 0x80004005\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(OpenAudioInputTest, FailedPlatformStartUpIsRetriedByTheNextOpen) {
  // This line is printed once the platform start-up has succeeded, so its count tells how often
  // that happened: 0 after the failed open, then 1, and still 1 after the third open. It needs the
  // variable to be switched on.
  constexpr char kStartUpDone[] = "Env var ECHOPLUME_SERVER_NOSILENCE enabled";
  sim_.Fail(SimStep::CoInitialize, E_FAIL, 1);
  EXPECT_EQ(Open(1), E_FAIL);
  EXPECT_THAT(Out(), HasSubstr("Unable to initialize the audio platform: 0x80004005\n"));
  EXPECT_EQ(Occurrences(kStartUpDone), 0u);
  EXPECT_EQ(Open(1), 0);
  StopAudioInput();
  EXPECT_EQ(Open(1), 0);
  EXPECT_EQ(Occurrences(kStartUpDone), 1u);
}

TEST_F(OpenAudioInputTest, FailedPlaySilenceStartDoesNotStopTheOpen) {
  // With the variable gone, PlaySilence is the first thread to be created and takes the failure
  // armed for call 1. The capture thread is call 2 and starts normally.
  unsetenv("ECHOPLUME_SERVER_NOSILENCE");
  sim_.Fail(SimStep::CreateThread, 11, 1);
  EXPECT_EQ(Open(1), 0);
  EXPECT_THAT(Out(), HasSubstr("Unable to create PlaySilence thread: 0xb"));
}

struct AdviceCase {
  const char* name;
  std::optional<std::string> description;
  // The stored setting before the open; true means the advice has been given already.
  bool alreadyDone;
  const char* environment;  // ECHOPLUME_SERVER_NOWARN_48K, nullptr: unset
  bool shown;
};

class AdviceTest : public CaptureTest, public ::testing::WithParamInterface<AdviceCase> {};

TEST_P(AdviceTest, AdvisesOrdinaryDevicesAt48kHzOnce) {
  const AdviceCase& c = GetParam();
  sim_.AddEndpoint(
      {"dev", eRender, "Device", c.description, DEVICE_STATE_ACTIVE, FloatFormat(48000)});
  Settings::setWarn48kDone(c.alreadyDone);
  // For a null nothing is set, so those rows rely on the variable being absent when the test
  // starts.
  if (c.environment) setenv("ECHOPLUME_SERVER_NOWARN_48K", c.environment, 1);

  ASSERT_EQ(Open(3), 0);
  EXPECT_TRUE(is48kHz_);
  if (c.shown) {
    EXPECT_THAT(Boxes(), ElementsAre(kAdviceBox));
  } else {
    EXPECT_THAT(Boxes(), IsEmpty());
  }
  // The setting turns true only when the box was shown. Advice held back by the description or by
  // the environment leaves it false.
  EXPECT_EQ(Settings::getWarn48kDone(), c.alreadyDone || c.shown);
}

// The odd capitals in "MicroPhone" and "JACK" show that the description is matched without regard
// to case. A missing description counts as an ordinary device, and "off" is not a value that
// silences the advice.
INSTANTIATE_TEST_SUITE_P(
    Cases, AdviceTest,
    ::testing::Values(AdviceCase{"Speakers", "Speakers", false, nullptr, true},
                      AdviceCase{"NoDescription", std::nullopt, false, nullptr, true},
                      AdviceCase{"Microphone", "USB MicroPhone Array", false, nullptr, false},
                      AdviceCase{"AuxJack", "Front AUX JACK", false, nullptr, false},
                      AdviceCase{"AlreadyShown", "Speakers", true, nullptr, false},
                      AdviceCase{"SwitchedOffByOn", "Speakers", false, "ON", false},
                      AdviceCase{"SwitchedOffBy1", "Speakers", false, "1", false},
                      AdviceCase{"OtherValueShows", "Speakers", false, "off", true}),
    [](const auto& info) { return std::string(info.param.name); });

// The first open uses up the one offer of the run although the variable suppresses the box, so
// removing the variable before the second open changes nothing. As no box was shown, the stored
// setting stays false.
TEST_F(OpenAudioInputTest, AdviceIsNotOfferedAgainInTheSameRun) {
  sim_.SetFormat("spk", FloatFormat(48000));
  setenv("ECHOPLUME_SERVER_NOWARN_48K", "on", 1);
  ASSERT_EQ(Open(1), 0);
  StopAudioInput();
  unsetenv("ECHOPLUME_SERVER_NOWARN_48K");
  ASSERT_EQ(Open(1), 0);
  EXPECT_THAT(Boxes(), IsEmpty());
  EXPECT_FALSE(Settings::getWarn48kDone());
}

TEST_F(OpenAudioInputTest, EngineFollowsComReferenceRules) {
  IMMDeviceEnumerator* enumerator = nullptr;
  ASSERT_EQ(sim_.CreateDeviceEnumerator(&enumerator), S_OK);
  IMMDevice* device = nullptr;
  ASSERT_EQ(enumerator->GetDefaultAudioEndpoint(eRender, eMultimedia, &device), S_OK);
  enumerator->Release();
  // The new object starts with one reference, owned by the test, and holds the device itself, so
  // the test can drop its own device reference right after.
  auto* capture = new CWASAPICapture(device, false, 0);
  device->Release();

  void* object = nullptr;
  EXPECT_EQ(capture->QueryInterface(InterfaceId::IUnknown, &object), S_OK);
  // Two bases of the object derive from IUnknown, so the identity pointer has to come from a fixed
  // one, here the session events base.
  EXPECT_EQ(object, static_cast<IAudioSessionEvents*>(capture));
  EXPECT_EQ(capture->QueryInterface(InterfaceId::IMMNotificationClient, &object), S_OK);
  auto* notifications = static_cast<IMMNotificationClient*>(object);
  EXPECT_EQ(notifications, static_cast<IMMNotificationClient*>(capture));
  // The second base lies at another address inside the object. Returning the plain object pointer
  // for this interface would make callers use the wrong function table.
  EXPECT_NE(static_cast<void*>(notifications), static_cast<void*>(capture));
  // Puts a non-null value in the output, so the check below proves that a refused query clears it.
  object = capture;
  EXPECT_EQ(capture->QueryInterface(InterfaceId::IAudioClient, &object), E_NOINTERFACE);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(capture->QueryInterface(InterfaceId::IAudioSessionEvents, nullptr), E_POINTER);

  // Three references now; the second base counts on the same object.
  EXPECT_EQ(notifications->AddRef(), 4u);
  EXPECT_EQ(notifications->Release(), 3u);
  EXPECT_EQ(notifications->Release(), 2u);
  EXPECT_EQ(capture->Release(), 1u);
  capture->CloseStream();  // gives the endpoint back
  // The list was not used in this test, so closing the stream must bring the count to 0 while the
  // capture object itself is still alive.
  EXPECT_EQ(sim_.LiveObjects(), 0);
  // This drops the last reference, so the object must not be used afterwards.
  EXPECT_EQ(capture->Release(), 0u);
}
