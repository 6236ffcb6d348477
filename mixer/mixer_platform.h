// The wave mixer layer the mixer model is written against. It stands for the
// Windows multimedia library's mixer API (mixerOpen, mixerGetLineInfo,
// mixerGetLineControls, mixerGet/SetControlDetails, MM_MIXM_* messages to a
// callback window) and maps onto PulseAudio (which also serves PipeWire):
//   mixer of wave output device 0   the default sink as it is at open
//   mixer of wave input device k    the k-th source that is not a monitor
//   volume fader, mute switch       the device's channel volumes and mute
//   recording-source multiplexer    the source's ports
//   MM_MIXM_CONTROL_CHANGE          the server's change events for the device
// Declared here: the mixer of a wave output or wave input device, its
// destination lines with their source lines, the controls of each line, and
// control values read and written by control id.
//
// Every call returns MMSYSERR_NOERROR (0) or a positive error code. The
// functions check their arguments and dispatch to the back end the process
// installs with SetMixerPlatform before the first use: mixer/pulse
// (PulseAudio) or mixer/sim (a table-driven double for tests).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

using MMRESULT = uint32_t;
// An open mixer; kNoMixerHandle is none.
using HMIXER = uint32_t;
inline constexpr HMIXER kNoMixerHandle = 0xFFFFFFFF;

inline constexpr MMRESULT MMSYSERR_NOERROR = 0;
inline constexpr MMRESULT MMSYSERR_ERROR = 1;
inline constexpr MMRESULT MMSYSERR_BADDEVICEID = 2;
inline constexpr MMRESULT MMSYSERR_INVALHANDLE = 5;
// The device behind an open mixer is gone, or the sound server does not answer.
inline constexpr MMRESULT MMSYSERR_NODRIVER = 6;
inline constexpr MMRESULT MMSYSERR_INVALFLAG = 10;
inline constexpr MMRESULT MMSYSERR_INVALPARAM = 11;
inline constexpr MMRESULT MIXERR_INVALLINE = 1024;
inline constexpr MMRESULT MIXERR_INVALCONTROL = 1025;
inline constexpr MMRESULT MIXERR_INVALVALUE = 1026;

// Messages to the callback window; the second parameter is the line or control id.
inline constexpr uint32_t MM_MIXM_LINE_CHANGE = 0x3D0;
inline constexpr uint32_t MM_MIXM_CONTROL_CHANGE = 0x3D1;

inline constexpr uint32_t MAXPNAMELEN = 32;
inline constexpr uint32_t MIXER_SHORT_NAME_CHARS = 16;
inline constexpr uint32_t MIXER_LONG_NAME_CHARS = 64;

inline constexpr uint32_t MIXERLINE_COMPONENTTYPE_DST_SPEAKERS = 4;
inline constexpr uint32_t MIXERLINE_COMPONENTTYPE_DST_WAVEIN = 7;
inline constexpr uint32_t MIXERLINE_COMPONENTTYPE_DST_VOICEIN = 8;
inline constexpr uint32_t MIXERLINE_COMPONENTTYPE_SRC_UNDEFINED = 0x1000;

inline constexpr uint32_t MIXERCONTROL_CONTROLTYPE_VOLUME = 0x50030001;  // unsigned fader
inline constexpr uint32_t MIXERCONTROL_CONTROLTYPE_MUTE = 0x20010002;    // boolean switch
inline constexpr uint32_t MIXERCONTROL_CONTROLTYPE_MUX = 0x70010001;     // one selected item
// A list control with one boolean per item has all of these bits.
inline constexpr uint32_t MIXERCONTROL_CT_BOOLEAN_LIST = 0x70010001;

inline constexpr uint32_t MIXERCONTROL_CT_CLASS_MASK = 0xF0000000;
inline constexpr uint32_t MIXERCONTROL_CT_CLASS_CUSTOM = 0x00000000;
inline constexpr uint32_t MIXERCONTROL_CT_CLASS_METER = 0x10000000;
inline constexpr uint32_t MIXERCONTROL_CT_CLASS_SWITCH = 0x20000000;
inline constexpr uint32_t MIXERCONTROL_CT_CLASS_NUMBER = 0x30000000;
inline constexpr uint32_t MIXERCONTROL_CT_CLASS_SLIDER = 0x40000000;
inline constexpr uint32_t MIXERCONTROL_CT_CLASS_FADER = 0x50000000;
inline constexpr uint32_t MIXERCONTROL_CT_CLASS_TIME = 0x60000000;
inline constexpr uint32_t MIXERCONTROL_CT_CLASS_LIST = 0x70000000;

// The control has one value for all channels.
inline constexpr uint32_t MIXERCONTROL_CONTROLF_UNIFORM = 1;
// The control's value has cMultipleItems items (and counts as one channel).
inline constexpr uint32_t MIXERCONTROL_CONTROLF_MULTIPLE = 2;

// mixerOpen: device index is that of a wave output / wave input device;
// the callback is a window.
inline constexpr uint32_t MIXER_OBJECTF_WAVEOUT = 0x10000000;
inline constexpr uint32_t MIXER_OBJECTF_WAVEIN = 0x20000000;
inline constexpr uint32_t CALLBACK_WINDOW = 0x10000;

// mixerGetLineInfoA: the object is a mixer handle (the only kind accepted);
// the query is a destination by dwDestination or a source by dwDestination
// and dwSource.
inline constexpr uint32_t MIXER_OBJECTF_HMIXER = 0x80000000;
inline constexpr uint32_t MIXER_GETLINEINFOF_DESTINATION = 0;
inline constexpr uint32_t MIXER_GETLINEINFOF_SOURCE = 1;
inline constexpr uint32_t MIXER_GETLINEINFOF_QUERYMASK = 0xF;

// mixerGetLineControlsA: every control of the line.
inline constexpr uint32_t MIXER_GETLINECONTROLSF_ALL = 0;

inline constexpr uint32_t MIXER_GETCONTROLDETAILSF_VALUE = 0;
inline constexpr uint32_t MIXER_GETCONTROLDETAILSF_LISTTEXT = 1;
inline constexpr uint32_t MIXER_SETCONTROLDETAILSF_VALUE = 0;

struct MIXERCAPSA {
  uint16_t wMid;
  uint16_t wPid;
  uint32_t vDriverVersion;
  char szPname[MAXPNAMELEN];  // device name, at most 31 bytes and a terminating 0
  uint32_t fdwSupport;
  uint32_t cDestinations;
};
static_assert(sizeof(MIXERCAPSA) == 48);

struct MIXERLINEA {
  uint32_t cbStruct;
  uint32_t dwDestination;  // destination index
  uint32_t dwSource;       // source index within the destination (source lines)
  uint32_t dwLineID;
  uint32_t dwComponentType;
  uint32_t cChannels;
  uint32_t cConnections;  // source lines of a destination
  uint32_t cControls;
  char szShortName[MIXER_SHORT_NAME_CHARS];
  char szName[MIXER_LONG_NAME_CHARS];
};

struct MIXERCONTROLA {
  uint32_t cbStruct;
  uint32_t dwControlID;
  uint32_t dwControlType;
  uint32_t fdwControl;
  uint32_t cMultipleItems;  // items of a control with MIXERCONTROL_CONTROLF_MULTIPLE
  char szShortName[MIXER_SHORT_NAME_CHARS];
  char szName[MIXER_LONG_NAME_CHARS];
  struct {
    uint32_t dwMinimum;
    uint32_t dwMaximum;
    uint32_t dwReserved[4];
  } Bounds;
  struct {
    uint32_t cSteps;
    uint32_t cbCustomData;  // bytes of a custom control's value
    uint32_t dwReserved[4];
  } Metrics;
};
static_assert(sizeof(MIXERCONTROLA) == 148);

struct MIXERLINECONTROLSA {
  uint32_t cbStruct;
  uint32_t dwLineID;
  uint32_t cControls;  // the line's control count
  uint32_t cbmxctrl;   // size of one record of pamxctrl
  MIXERCONTROLA* pamxctrl;
};

// A value is cChannels x max(1, cMultipleItems) items of cbDetails bytes each.
struct MIXERCONTROLDETAILS {
  uint32_t cbStruct;
  uint32_t dwControlID;
  uint16_t cChannels;
  uint16_t cMultipleItems;
  uint32_t cbDetails;
  void* paDetails;
};
static_assert(sizeof(MIXERCONTROLDETAILS) == 24);

struct MIXERCONTROLDETAILS_LISTTEXTA {
  uint32_t dwParam1;
  uint32_t dwParam2;
  char szName[MIXER_LONG_NAME_CHARS];
};
static_assert(sizeof(MIXERCONTROLDETAILS_LISTTEXTA) == 72);

// Receives the mixer's change messages. Back ends post from any thread,
// without blocking and without calling back into the mixer layer; the owner
// handles the messages later on its own thread.
class MixerCallbackWindow {
 public:
  virtual void PostMixerMessage(uint32_t message, uint32_t id) = 0;

 protected:
  ~MixerCallbackWindow() = default;
};

// A callback window that queues messages for the thread that drains it.
class MixerMessageQueue final : public MixerCallbackWindow {
 public:
  struct Message {
    uint32_t message;
    uint32_t id;
  };

  void PostMixerMessage(uint32_t message, uint32_t id) override;
  // Hands every waiting message to `handle` on the calling thread, in the
  // order posted; returns how many.
  int Drain(const std::function<void(const Message&)>& handle);
  // True when a message is waiting, or arrives within `timeout`.
  bool Wait(std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<Message> messages_;
};

// What a back end implements; the functions below check their arguments
// (pointers, record sizes, flags) before they call it.
class MixerPlatform {
 public:
  virtual ~MixerPlatform() = default;

  virtual uint32_t GetNumDevs() = 0;
  // input: the mixer of wave input device `device`, else of wave output
  // device `device`. window may be nullptr.
  virtual MMRESULT Open(HMIXER* mixer, uint32_t device, bool input,
                        MixerCallbackWindow* window) = 0;
  // No message reaches the window once this returns.
  virtual MMRESULT Close(HMIXER mixer) = 0;
  virtual MMRESULT GetDevCaps(HMIXER mixer, MIXERCAPSA* caps) = 0;
  // query: MIXER_GETLINEINFOF_DESTINATION or MIXER_GETLINEINFOF_SOURCE.
  virtual MMRESULT GetLineInfo(HMIXER mixer, MIXERLINEA* line, uint32_t query) = 0;
  virtual MMRESULT GetLineControls(HMIXER mixer, MIXERLINECONTROLSA* controls) = 0;
  // query: MIXER_GETCONTROLDETAILSF_VALUE or MIXER_GETCONTROLDETAILSF_LISTTEXT.
  virtual MMRESULT GetControlDetails(HMIXER mixer, MIXERCONTROLDETAILS* details,
                                     uint32_t query) = 0;
  virtual MMRESULT SetControlDetails(HMIXER mixer, const MIXERCONTROLDETAILS* details) = 0;
};

// The installed back end; the process ends when none is installed.
MixerPlatform& MixerBackEnd();
// nullptr uninstalls the back end.
void SetMixerPlatform(MixerPlatform* platform);

uint32_t mixerGetNumDevs();
// flags: MIXER_OBJECTF_WAVEOUT or MIXER_OBJECTF_WAVEIN, with CALLBACK_WINDOW
// when window is given. *mixer is kNoMixerHandle on failure.
MMRESULT mixerOpen(HMIXER* mixer, uint32_t device, MixerCallbackWindow* window, uint32_t flags);
MMRESULT mixerClose(HMIXER mixer);
// Capabilities of an open mixer; size is sizeof(MIXERCAPSA).
MMRESULT mixerGetDevCapsA(HMIXER mixer, MIXERCAPSA* caps, uint32_t size);
MMRESULT mixerGetLineInfoA(HMIXER mixer, MIXERLINEA* line, uint32_t flags);
MMRESULT mixerGetLineControlsA(HMIXER mixer, MIXERLINECONTROLSA* controls, uint32_t flags);
MMRESULT mixerGetControlDetailsA(HMIXER mixer, MIXERCONTROLDETAILS* details, uint32_t flags);
MMRESULT mixerSetControlDetails(HMIXER mixer, const MIXERCONTROLDETAILS* details, uint32_t flags);
