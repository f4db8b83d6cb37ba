// The exported functions. The card is chosen and opened at the first
// access, never while the library is being loaded. Ports are mapped to the
// card's own here, in front of every card.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

#include "captures/captures.h"
#include "common/card.h"
#include "common/diagnostics.h"
#include "devices/devices.h"
#include "emulated/chip_core.h"
#include "emulated/emulated_card.h"
#include "emulated/opl_bus.h"
#include "emulated/renderer.h"
#include "inpout32.h"
#include "outputs/outputs.h"

namespace inpout {
namespace {

const char* Env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

// KLANGVIK_CHIP is `kind` or `kind:device`.
struct ChipChoice {
  std::string kind, device;
  bool has_device = false;
};

ChipChoice ParseChip(const std::string& value) {
  const size_t colon = value.find(':');
  if (colon == std::string::npos) return {value, "", false};
  return {value.substr(0, colon), value.substr(colon + 1), true};
}

Card* OpenEmulated(const ChipChoice& choice);
Card* OpenPorts(const ChipChoice& choice);

// The device part of `kind:device`; refuses a kind given without one.
std::string Device(const ChipChoice& choice, const char* example) {
  if (!choice.has_device || choice.device.empty()) {
    Fatal("KLANGVIK_CHIP=\"" + choice.kind + "\" needs the device the board is on, e.g. " +
          choice.kind + ":" + example);
  }
  return choice.device;
}

constexpr const char* kParport = "/dev/parport0";
constexpr const char* kSerial = "/dev/ttyACM0";

// Every value KLANGVIK_CHIP takes, each backend found here by its kind.
// A real chip cannot be recorded.
struct Backend {
  const char* kind;
  const char* usage;  // for messages
  bool emulated;
  // An OPL3 with its second register set (for the emulated chip, the core
  // decides). Real ports are asked for the first two only.
  bool opl3;
  Card* (*open)(const ChipChoice&);
};

constexpr Backend kBackends[] = {
    {"emulated", "emulated", true, false, OpenEmulated},
    {"ports", "ports[:0xBASE]", false, false, OpenPorts},
    {"opl2lpt", "opl2lpt:/dev/parportN", false, false,
     [](const ChipChoice& c) { return OpenLptCard(Device(c, kParport), false).release(); }},
    {"opl3lpt", "opl3lpt:/dev/parportN", false, true,
     [](const ChipChoice& c) { return OpenLptCard(Device(c, kParport), true).release(); }},
    {"opl2board", "opl2board:DEVICE", false, false,
     [](const ChipChoice& c) { return OpenOpl2BoardCard(Device(c, kSerial)).release(); }},
    {"opl3duo", "opl3duo:DEVICE", false, true,
     [](const ChipChoice& c) { return OpenOpl3DuoCard(Device(c, kSerial)).release(); }},
    {"retrowave", "retrowave:DEVICE", false, true,
     [](const ChipChoice& c) { return OpenRetroWaveCard(Device(c, kSerial)).release(); }},
};

std::string AllowedValues() {
  std::string s;
  for (const Backend& b : kBackends) {
    if (!s.empty()) s += ", ";
    s += b.usage;
  }
  return "use " + s + " (emulated is the default)";
}

std::string CoreName() {
  const char* core_env = Env("KLANGVIK_OPL_CORE");
  return core_env ? core_env : ChipCore::kDefault;
}

Card* OpenEmulated(const ChipChoice& choice) {
  if (choice.has_device) {
    Fatal("KLANGVIK_CHIP=\"emulated:" + choice.device + "\" takes no device; use \"emulated\"");
  }
  const std::string core = CoreName();
  if (!ChipCore::IsKnown(core)) {
    Fatal("KLANGVIK_OPL_CORE=\"" + core +
          "\" is not known; use nuked (default), woody, mame, ken or tatsuyuki");
  }
  std::string no_second_set;
  if (!ChipCore::IsOpl3(core)) {
    no_second_set = "KLANGVIK_OPL_CORE=" + core +
                    " emulates an OPL2, which has no second register set: writes through "
                    "0x38A/0x38B are ignored (nuked and woody emulate an OPL3)";
  }
  if (const char* wav = Env("KLANGVIK_WAV")) {
    // Heard and recorded: the recording is opened first, so that a refused
    // file ends the process before any sound device is touched, and gets
    // each write first, as it renders only 20 ms behind the stamps.
    std::unique_ptr<ChipOutput> recording = OpenWavOutput(wav, core);
    return MakeEmulatedCard(MakeTeeOutput(std::move(recording), OpenSoundOutput(core)),
                            no_second_set)
        .release();
  }
  return MakeEmulatedCard(OpenSoundOutput(core), no_second_set).release();
}

Card* OpenPorts(const ChipChoice& choice) {
  unsigned long base = kAddressPort;
  if (choice.has_device) {
    const std::string& d = choice.device;
    char* end = nullptr;
    const bool hex = d.size() > 2 && d[0] == '0' && (d[1] == 'x' || d[1] == 'X');
    if (hex) base = std::strtoul(d.c_str() + 2, &end, 16);
    if (!hex || *end != '\0' || d.size() > 6 || base > 0xFFFE) {
      Fatal("KLANGVIK_CHIP=\"ports:" + d +
            "\" needs the chip's base port in hex, 0x0000 to 0xFFFE, e.g. ports:0x388");
    }
  }
  return OpenPortsCard(static_cast<uint16_t>(base)).release();
}

std::string ChipName() { return Env("KLANGVIK_CHIP") ? Env("KLANGVIK_CHIP") : "emulated"; }

const Backend* FindBackend(const std::string& chip) {
  const ChipChoice choice = ParseChip(chip);
  for (const Backend& b : kBackends) {
    if (choice.kind == b.kind) return &b;
  }
  return nullptr;
}

// Whether the chip KLANGVIK_CHIP (and KLANGVIK_OPL_CORE) choose has the
// OPL3's second register set; false for a choice OpenCard refuses.
bool ChipHasSecondSet() {
  const Backend* backend = FindBackend(ChipName());
  if (!backend) return false;
  return backend->emulated ? ChipCore::IsOpl3(CoreName()) : backend->opl3;
}

Card* OpenCard() {
  const std::string chip = ChipName();
  const ChipChoice choice = ParseChip(chip);
  const Backend* backend = FindBackend(chip);
  if (!backend) Fatal("KLANGVIK_CHIP=\"" + chip + "\" is not known; " + AllowedValues());
  if (const char* wav = Env("KLANGVIK_WAV"); wav && !backend->emulated) {
    Fatal(std::string("KLANGVIK_WAV=\"") + wav +
          "\" records the emulated chip and cannot record KLANGVIK_CHIP=" + chip +
          "; KLANGVIK_CAPTURE records the register writes of any chip");
  }
  return backend->open(choice);
}

// KLANGVIK_FM_BASE: a Sound Blaster's base, whose FM ports also reach the
// card.
PortMap ChoosePorts() {
  const char* value = Env("KLANGVIK_FM_BASE");
  if (!value) return PortMap();
  const std::optional<uint16_t> base = ParseFmBase(value);
  if (!base) {
    Fatal(std::string("KLANGVIK_FM_BASE=\"") + value +
          "\" is not a card's base port; give it in hex on a 0x10 boundary, e.g. 0x220 "
          "(FM at 0x220-0x223 and 0x228-0x229), or leave it unset");
  }
  return PortMap(*base);
}

// What the front holds once the card is open.
struct Front {
  PortMap ports;
  Card* card;
  pid_t opened_by;  // a forked child has the card's memory but none of its threads
};

// KLANGVIK_CAPTURE is opened before the card, so that a refused capture
// ends the process before anything else happens and its time 0 is the
// first access.
Front* OpenFront() {
  FirstAccessNs();  // recordings count their time from here
  const PortMap ports = ChoosePorts();
  const char* capture_path = Env("KLANGVIK_CAPTURE");
  const bool second_set = ChipHasSecondSet();
  std::unique_ptr<WriteCapture> capture =
      capture_path ? OpenCapture(capture_path, second_set) : nullptr;
  std::unique_ptr<Card> card(OpenCard());
  if (capture) card = WrapWithCapture(std::move(card), std::move(capture), second_set);
  return new Front{ports, card.release(), getpid()};
}

std::once_flag g_once;
// Deliberately never deleted: another thread may still be inside Out32 when
// the process ends; Shutdown makes it silent instead.
std::atomic<Front*> g_front{nullptr};

[[gnu::noinline]] Front& OpenFrontOnce() {
  std::call_once(g_once, [] { g_front.store(OpenFront(), std::memory_order_release); });
  return *g_front.load(std::memory_order_relaxed);
}

// Every access comes here: once the card is open, one load, inlined into
// the exports (a program's start-up makes some twelve thousand accesses).
inline Front& TheFront() {
  if (Front* front = g_front.load(std::memory_order_acquire)) [[likely]]
    return *front;
  return OpenFrontOnce();
}

// A port nothing on the card answers, as on a PC's bus: said once, since a
// program probing for cards may touch many.
void NotOnCard(const Front& front, uint16_t port, bool write) {
  static std::atomic<bool> said{false};
  if (said.exchange(true)) return;
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", port);
  Warn(std::string(write ? "a write to" : "a read of") + " port " + text +
       ", which is not on the card (it answers " + front.ports.Describe() +
       "): reads of such ports give 0xFF and writes are ignored; said once");
}

// Only in the process that opened the card: in a forked child that ends
// with exit() the card's threads are not there to be stopped, and its
// recording files are the parent's.
__attribute__((destructor)) void ShutdownCard() {
  Front* front = g_front.load();
  if (front && front->opened_by == getpid()) front->card->Shutdown();
}

}  // namespace
}  // namespace inpout

extern "C" void Out32(short port, short value) {
  inpout::Front& front = inpout::TheFront();
  const uint16_t at = front.ports.ToCard(static_cast<uint16_t>(port));
  if (at == 0) return inpout::NotOnCard(front, static_cast<uint16_t>(port), true);
  front.card->Out(at, static_cast<uint8_t>(value & 0xFF));
}

extern "C" short Inp32(short port) {
  inpout::Front& front = inpout::TheFront();
  const uint16_t at = front.ports.ToCard(static_cast<uint16_t>(port));
  if (at == 0) {
    inpout::NotOnCard(front, static_cast<uint16_t>(port), false);
    return inpout::kOpenBus;
  }
  return static_cast<short>(front.card->In(at));
}

extern "C" int KlangvikOpenCard(void) {
  inpout::RefusalsReturn refusals_return;
  try {
    inpout::TheFront();
    return 1;
  } catch (const inpout::CardRefused&) {
    // Its line is on stderr; the once flag stays unset, so a later access
    // tries again (and ends the process if refused then).
    return 0;
  }
}
