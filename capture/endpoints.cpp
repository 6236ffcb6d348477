/*
 * Turns numbers of the input list into platform endpoints, names and ids, and starts the thread
 * that plays silence. FindEndpoint creates the cached collection; the name and id look-ups only
 * read it, so until then they find nothing but the fixed name of entry 0. Readers take their own
 * reference under collectionMutex and then work without the lock. List numbers are one above
 * collection positions, because 0 stands for the default endpoint.
 */
#include "capture/endpoints.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "capture/environment_switch.h"
#include "capture/play_silence.h"
#include "ui/diagnostics.h"

namespace {
constexpr char kDefaultEndpointName[] = "Default multimedia device";
constexpr char kUnknownName[] = "Unknown";
constexpr size_t kMaxNameCharacters = 255;
constexpr ERole kDefaultRole = eMultimedia;
constexpr int kStartedBefore = -1;
// The name does not fit the list's 256-character text.
constexpr HRESULT kNameTooLong = static_cast<HRESULT>(0x8007007A);

// Made by the first look-up that reaches the platform, on whichever thread.
std::mutex collectionMutex;
IMMDeviceCollection* endpointCollection = nullptr;
// Runs for the life of the process; never joined while the program runs.
std::thread* playSilenceThread = nullptr;

// Counts code points rather than bytes by skipping continuation bytes (binary 10xxxxxx): the two
// bytes C3 A9 are one character.
size_t Utf8Characters(const char* text) {
  size_t count = 0;
  for (const unsigned char* c = reinterpret_cast<const unsigned char*>(text); *c; ++c) {
    if ((*c & 0xC0) != 0x80) ++count;
  }
  return count;
}

char* CopyName(const char* name) {
  char* copy = strdup(name);
  if (!copy) Print("Unable to allocate buffer for return\n");
  return copy;
}

// The cached collection with one reference for the caller, or nullptr.
IMMDeviceCollection* Collection() {
  std::lock_guard lock(collectionMutex);
  // The reference is taken under the lock, so that ResetEndpoints on another thread cannot drop
  // the last one between reading the pointer and using it.
  if (endpointCollection) endpointCollection->AddRef();
  return endpointCollection;
}

// Item `position` of the cached collection, or nullptr: quietly past the end
// of the list, which is where every reading of the list stops, else with
// the failure printed.
IMMDevice* ListedEndpoint(int position) {
  IMMDeviceCollection* collection = Collection();
  if (!collection) return nullptr;
  uint32_t count = 0;
  IMMDevice* device = nullptr;
  // A negative position turns into a huge unsigned number and so counts as past the end: -1
  // becomes 4294967295.
  if (SUCCEEDED(collection->GetCount(&count)) && static_cast<uint32_t>(position) < count) {
    const HRESULT hr = collection->Item(static_cast<uint32_t>(position), &device);
    if (FAILED(hr)) Print("Unable to get device %d: 0x%x\n", position, static_cast<unsigned>(hr));
  }
  collection->Release();
  return device;
}

// The friendly name of collection item `position`, or nullptr.
char* ReadFriendlyName(int position) {
  IMMDevice* device = ListedEndpoint(position);
  if (!device) return nullptr;
  IPropertyStore* store = nullptr;
  HRESULT hr = device->OpenPropertyStore(&store);
  // Released before the result is checked, which covers the failure path as well.
  device->Release();
  if (FAILED(hr)) {
    Print("Unable to open device %d property store: 0x%x\n", position, static_cast<unsigned>(hr));
    return nullptr;
  }
  PROPVARIANT value;
  hr = store->GetValue(PropertyKey::PKEY_Device_FriendlyName, &value);
  store->Release();
  if (FAILED(hr)) {
    Print("Unable to retrieve friendly name for device %d : 0x%x\n", position,
          static_cast<unsigned>(hr));
    return nullptr;
  }
  // A property of another type, or a null string, is shown under a placeholder name instead of
  // failing the entry.
  const char* text = value.vt == VT_LPSTR && value.pszVal ? value.pszVal : kUnknownName;
  char* name = nullptr;
  // 255 characters pass; 256 are refused and leave name null, which the caller sees as a failure.
  if (Utf8Characters(text) > kMaxNameCharacters) {
    Print("Unable to format friendly name for device %d : 0x%x\n", position,
          static_cast<unsigned>(kNameTooLong));
  } else {
    name = CopyName(text);
  }
  // Must follow the copy, since text may point into value.
  PropVariantClear(&value);
  return name;
}
}  // namespace

// The platform is initialised on every call, before the other checks, so a call that returns
// kStartedBefore has still done so for its thread. The environment switch is tested before the
// thread pointer, so with it on, repeated calls return 0.
int WInit() {
  const HRESULT hr = Platform().CoInitializeEx();
  if (FAILED(hr)) {
    Print("Unable to initialize the audio platform: 0x%x\n", static_cast<unsigned>(hr));
    return hr;
  }
  if (EnvironmentSwitchOn("ECHOPLUME_SERVER_NOSILENCE")) {
    Print("Env var ECHOPLUME_SERVER_NOSILENCE enabled, skipping start of PlaySilence thread\n");
    return 0;
  }
  if (playSilenceThread) {
    Print("WInit() called more than once!");
    return kStartedBefore;
  }
  std::thread thread;
  const int error = Platform().CreateThread([] { PlaySilence(nullptr); }, &thread);
  if (error != 0) {
    Print("Unable to create PlaySilence thread: 0x%x", static_cast<unsigned>(error));
    return error;
  }
  // Stored only after a successful start, so a failed one can be tried again. It is kept on the
  // heap because destroying a joinable std::thread at exit would end the process through
  // std::terminate.
  playSilenceThread = new std::thread(std::move(thread));
  return 0;
}

// isDefault is cleared first and so reads false after any failure. role is written for entry 0
// only; for other entries it keeps the caller's value.
int FindEndpoint(IMMDevice** endpoint, int index, bool* isDefault, int* role) {
  if (isDefault) *isDefault = false;
  IMMDeviceEnumerator* enumerator = nullptr;
  HRESULT hr = Platform().CreateDeviceEnumerator(&enumerator);
  if (FAILED(hr)) {
    Print("Unable to instantiate device enumerator: 0x%x\n", static_cast<unsigned>(hr));
    return hr;
  }
  {
    std::lock_guard lock(collectionMutex);
    // When the collection already exists, hr still holds the success of creating the enumerator,
    // and the check after this block passes.
    if (!endpointCollection) {
      hr = enumerator->EnumAudioEndpoints(eAll, DEVICE_STATE_ACTIVE | DEVICE_STATE_UNPLUGGED,
                                          &endpointCollection);
    }
  }
  if (FAILED(hr)) {
    Print("Unable to retrieve device collection: 0x%x\n", static_cast<unsigned>(hr));
    enumerator->Release();
    return hr;
  }
  IMMDevice* device = nullptr;
  if (index != 0) {
    IMMDeviceCollection* collection = Collection();
    // Entry 3 of the list is item 2 of the collection.
    hr = collection->Item(static_cast<uint32_t>(index - 1), &device);
    collection->Release();
    if (FAILED(hr)) {
      Print("Unable to retrieve device %d: 0x%x\n", index - 1, static_cast<unsigned>(hr));
      enumerator->Release();
      return hr;
    }
  } else {
    hr = enumerator->GetDefaultAudioEndpoint(eRender, kDefaultRole, &device);
    if (FAILED(hr)) {
      Print("Unable to get default device for role %d: 0x%x\n", kDefaultRole,
            static_cast<unsigned>(hr));
      enumerator->Release();
      return hr;
    }
    if (isDefault) *isDefault = true;
    if (role) *role = kDefaultRole;
  }
  if (endpoint) {
    *endpoint = device;
  } else {
    device->Release();
  }
  enumerator->Release();
  return 0;
}

char* GetEndpointName(int index) {
  if (index == 0) return CopyName(kDefaultEndpointName);
  return ReadFriendlyName(index - 1);
}

std::string GetEndpointId(int index) {
  if (index < 1) return "";
  IMMDevice* device = ListedEndpoint(index - 1);
  if (!device) return "";
  char* id = nullptr;
  std::string text;
  // The text is copied before the platform's string is freed. id starts as null, and freeing null
  // does nothing, so the failure path needs no case of its own.
  if (SUCCEEDED(device->GetId(&id))) text = id;
  CoTaskMemFree(id);
  device->Release();
  return text;
}

bool EndpointListCached() {
  std::lock_guard lock(collectionMutex);
  return endpointCollection != nullptr;
}

// The lock is dropped before the join, so look-ups on other threads are not held up while this
// waits for PlaySilence to return.
void ResetEndpoints() {
  {
    std::lock_guard lock(collectionMutex);
    SafeRelease(&endpointCollection);
  }
  if (playSilenceThread) {
    playSilenceThread->join();
    delete playSilenceThread;
    playSilenceThread = nullptr;
  }
}
