// The two exported functions. The card is chosen and opened at the first
// access, never while the library is being loaded.
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>

#include "card.h"
#include "inpout32.h"

namespace inpout {
namespace {

const char* Env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

Card* OpenCard() {
  const std::string chip = Env("KLANGVIK_CHIP") ? Env("KLANGVIK_CHIP") : "emulated";
  const char* wav = Env("KLANGVIK_WAV");
  if (chip == "ports") {
    if (wav) {
      Fatal(std::string("KLANGVIK_WAV=\"") + wav +
            "\" records the emulated chip and cannot record KLANGVIK_CHIP=ports");
    }
    return OpenPortsCard().release();
  }
  if (chip != "emulated") {
    Fatal("KLANGVIK_CHIP=\"" + chip + "\" is not known; use \"emulated\" (default) or \"ports\"");
  }
  const char* core_env = Env("KLANGVIK_OPL_CORE");
  const std::string core = core_env ? core_env : "woody";
  if (!ChipCore::IsKnown(core)) {
    Fatal("KLANGVIK_OPL_CORE=\"" + core +
          "\" is not known; use woody (default), mame, nuked, ken or tatsuyuki");
  }
  if (wav) {
    // Heard and recorded: the recording is opened first, so that a refused
    // file ends the process before any sound device is touched, and gets
    // each write first, as it renders only 20 ms behind the stamps.
    std::unique_ptr<ChipOutput> recording = OpenWavOutput(wav, core);
    return MakeEmulatedCard(MakeTeeOutput(std::move(recording), OpenSdlOutput(core))).release();
  }
  return MakeEmulatedCard(OpenSdlOutput(core)).release();
}

// KLANGVIK_CAPTURE is opened before the card, so that a refused capture
// ends the process before anything else happens and its time 0 is the
// first access.
Card* OpenCardWithCapture() {
  FirstAccessNs();  // recordings count their time from here
  const char* capture_path = Env("KLANGVIK_CAPTURE");
  std::unique_ptr<WriteCapture> capture = capture_path ? OpenCapture(capture_path) : nullptr;
  std::unique_ptr<Card> card(OpenCard());
  if (capture) card = WrapWithCapture(std::move(card), std::move(capture));
  return card.release();
}

std::once_flag g_once;
// Deliberately never deleted: another thread may still be inside Out32 when
// the process ends; Shutdown makes it silent instead.
std::atomic<Card*> g_card{nullptr};

Card& TheCard() {
  std::call_once(g_once, [] { g_card.store(OpenCardWithCapture()); });
  return *g_card.load(std::memory_order_relaxed);
}

__attribute__((destructor)) void ShutdownCard() {
  if (Card* card = g_card.load()) card->Shutdown();
}

}  // namespace
}  // namespace inpout

extern "C" void Out32(short port, short value) {
  inpout::TheCard().Out(static_cast<uint16_t>(port), static_cast<uint8_t>(value & 0xFF));
}

extern "C" short Inp32(short port) {
  return static_cast<short>(inpout::TheCard().In(static_cast<uint16_t>(port)));
}
