// Installing the WaveRT driver's package: what its INF would write.
#include "wavert_package.h"

#include <utility>
#include <vector>

#include "ksmedia.h"
#include "ntemu/pnp.h"
#include "ntemu/registry.h"
#include "ruvokelwdmrt.h"

namespace ruvo::machine {

namespace {

// The setup class of audio devices.
DEFINE_GUID(kMediaClass, 0x4D36E96C, 0xE325, 0x11CE, 0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18);

std::vector<uint8_t> Utf16Value(const std::u16string& text) {
  std::vector<uint8_t> bytes;
  for (char16_t c : text + u'\0') {
    bytes.push_back(static_cast<uint8_t>(c & 0xFF));
    bytes.push_back(static_cast<uint8_t>(c >> 8));
  }
  return bytes;
}

std::string Narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

void SetString(const std::string& key, const char* name, const std::u16string& text) {
  auto& store = ntemu::Registry();
  store.CreateKey(key);
  store.SetValue(key, name, REG_SZ, Utf16Value(text));
}

struct JackName {
  const GUID& guid;
  const char16_t* text;
};
const JackName kJackNames[] = {{QEN_NAME_SPEAKERS_12, u"Speakers 1/2"},
                               {QEN_NAME_LINE_34, u"Line 3/4"},
                               {QEN_NAME_LINE_56, u"Line 5/6"},
                               {QEN_NAME_INPUTS_12, u"Line In 1/2"},
                               {QEN_NAME_MICROPHONE, u"Microphone"}};

std::string JackNameKey(const GUID& guid) {
  return "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\MediaCategories\\" + ntemu::GuidText(guid);
}

// The Device Parameters key of the KSCATEGORY_AUDIO interface of each wave subdevice of the child
// device, and the keys above it up to the interface class's, deepest first.
std::vector<std::string> WaveFilterKeys(const char* kind, int index) {
  std::string device = Narrow(kChildInstancePath);
  for (char& c : device) {
    c = c == '\\' ? '#' : c;
  }
  const std::string audio = ntemu::GuidText(KSCATEGORY_AUDIO);
  const std::string classKey = std::string(ntemu::kDeviceClassesRoot) + "\\" + audio;
  const std::string interfaceKey = classKey + "\\##?#" + device + "#" + audio;
  const std::string referenceKey = interfaceKey + "\\#" + kind + std::to_string(index);
  return {referenceKey + "\\Device Parameters", referenceKey, interfaceKey, classKey};
}

template <typename Visit>
void ForEachWaveFilter(Visit visit) {
  for (const char* kind : {"WaveSpeaker", "WaveMic"}) {
    for (int index = 1; index <= 3; ++index)
      visit(WaveFilterKeys(kind, index));
  }
}

// A key the package made goes with its last value; one that PnP or another driver put something
// in stays.
void DeleteIfEmpty(const std::string& key) {
  auto& store = ntemu::Registry();
  if (store.SubKeys(key).empty() && store.Values(key).empty())
    store.DeleteKey(key);
}

}  // namespace

bool InstallWaveRtPackage(std::string* error) {
  const NTSTATUS status =
      ntemu::pnp::InstallDriverPackage({kWaveRtService, kWaveRtModule, {kChildHardwareId}, kMediaClass});
  if (!NT_SUCCESS(status)) {
    *error = "installing the WaveRT driver package failed with status " + std::to_string(status);
    return false;
  }
  for (const JackName& name : kJackNames)
    SetString(JackNameKey(name.guid), "Name", name.text);
  ForEachWaveFilter(
      [](const std::vector<std::string>& keys) { SetString(keys.front(), "FriendlyName", kWaveRtDeviceName); });
  return true;
}

bool UninstallWaveRtPackage() {
  auto& store = ntemu::Registry();
  for (const JackName& name : kJackNames) {
    store.DeleteValue(JackNameKey(name.guid), "Name");
    DeleteIfEmpty(JackNameKey(name.guid));
  }
  ForEachWaveFilter([&](const std::vector<std::string>& keys) {
    store.DeleteValue(keys.front(), "FriendlyName");
    for (const std::string& key : keys)
      DeleteIfEmpty(key);
  });
  return NT_SUCCESS(
      ntemu::pnp::UninstallDriverPackage({kWaveRtService, kWaveRtModule, {kChildHardwareId}, kMediaClass}));
}

}  // namespace ruvo::machine
