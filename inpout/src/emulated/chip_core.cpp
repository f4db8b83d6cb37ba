#include "emulated/chip_core.h"

#include <adplug/emuopl.h>
#include <adplug/kemuopl.h>
#include <adplug/temuopl.h>
#include <adplug/wemuopl.h>
#include <samplerate.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "common/runtime_library.h"

extern "C" {
#include <adplug/nukedopl.h>
}

namespace inpout {

// libsamplerate's functions the resampler calls. The library is not
// linked: loading the card would load and bind it on the program's way to
// its window (about 0.1 ms), while only the default core at a rate other
// than its own needs it, and that core is made on the sound thread once
// the program's start-up writes pause (or at the first access, for a WAV
// recording). Its header is used as usual.
struct SamplerateApi {
  decltype(&src_callback_new) callback_new = nullptr;
  decltype(&src_callback_read) callback_read = nullptr;
  decltype(&src_clone) clone = nullptr;
  decltype(&src_delete) del = nullptr;
  decltype(&src_strerror) strerror = nullptr;
  decltype(&src_short_to_float_array) short_to_float = nullptr;
  decltype(&src_float_to_short_array) float_to_short = nullptr;
};

namespace {

constexpr const char* kSamplerateLibrary = "libsamplerate.so.0";

// By whichever thread first makes such a core.
const SamplerateApi* LoadSamplerate(std::string* error) {
  return LoadRuntimeApi<SamplerateApi>(
      kSamplerateLibrary,
      [](void* lib, SamplerateApi& a, std::string* e) {
        return Resolve(lib, "src_callback_new", a.callback_new, e) &&
               Resolve(lib, "src_callback_read", a.callback_read, e) &&
               Resolve(lib, "src_clone", a.clone, e) && Resolve(lib, "src_delete", a.del, e) &&
               Resolve(lib, "src_strerror", a.strerror, e) &&
               Resolve(lib, "src_short_to_float_array", a.short_to_float, e) &&
               Resolve(lib, "src_float_to_short_array", a.float_to_short, e);
      },
      error);
}

// The cycle-exact core, driven as libadplug's own wrapper drives it, but
// with its state in reach: one plain structure whose inner pointers all
// point into itself, so a byte copy restored in place is the same chip.
class NukedOpl final : public Copl {
 public:
  explicit NukedOpl(int rate) : chip_(std::make_unique<opl3_chip>()), rate_(rate) {
    OPL3_Reset(chip_.get(), rate_);
    currType = TYPE_OPL3;
  }
  void update(short* buf, int samples) override {
    OPL3_GenerateStream(chip_.get(), buf, static_cast<Bit32u>(samples));
  }
  void write(int reg, int val) override {
    OPL3_WriteRegBuffered(chip_.get(), static_cast<Bit16u>((currChip << 8) | reg),
                          static_cast<Bit8u>(val));
  }
  void init() override {
    OPL3_Reset(chip_.get(), rate_);
    currChip = 0;
  }
  opl3_chip* chip() { return chip_.get(); }

 private:
  std::unique_ptr<opl3_chip> chip_;
  int rate_;
};

}  // namespace

ChipCore::Saved::Saved() = default;

ChipCore::Saved::~Saved() {
  if (resampler_) src_->del(resampler_);
}

bool ChipCore::Save(Saved* into) const {
  if (!nuked_) return false;
  if (resampler_) {
    int error = 0;
    SRC_STATE* copy = src_->clone(resampler_, &error);
    if (!copy) return false;
    if (into->resampler_) src_->del(into->resampler_);
    into->resampler_ = copy;
    into->src_ = src_;
    // The resampler may still hold the last pull's samples by pointer.
    into->pulled_f_ = pulled_f_;
  }
  if (!into->chip_) into->chip_ = std::make_unique<opl3_chip>();
  std::memcpy(into->chip_.get(), nuked_, sizeof(opl3_chip));
  return true;
}

bool ChipCore::Restore(const Saved& from) {
  if (!nuked_ || !from.chip_) return false;
  if (resampler_) {
    if (!from.resampler_) return false;
    // Its callback still names this ChipCore, which is where it goes back.
    int error = 0;
    SRC_STATE* copy = src_->clone(from.resampler_, &error);
    if (!copy) return false;
    src_->del(resampler_);
    resampler_ = copy;
    std::copy(from.pulled_f_.begin(), from.pulled_f_.end(), pulled_f_.begin());
  }
  std::memcpy(nuked_, from.chip_.get(), sizeof(opl3_chip));
  return true;
}

bool ChipCore::Quiet() const {
  if (!nuked_) return false;
  // A write the core has buffered goes in a few samples later.
  for (const opl3_writebuf& w : nuked_->writebuf) {
    if (w.reg & 0x200) return false;
  }
  // Only operators whose output reaches a channel's sum (carriers, both
  // operators of an additive channel, the drums) can be heard: a
  // modulator only bends the wave of a carrier, and a carrier at full
  // attenuation stays quiet whatever bends it. eg_out is an operator's
  // whole attenuation (envelope, total level, key scaling, tremolo),
  // clamped at 0x1ff, where its wave comes out as 0 or -1.
  for (const opl3_channel& channel : nuked_->channel) {
    for (const Bit16s* out : channel.out) {
      if (out == &nuked_->zeromod) continue;
      for (const opl3_slot& slot : nuked_->slot) {
        if (&slot.out == out && slot.eg_out < 0x1ff) return false;
      }
    }
  }
  return true;
}

bool ChipCore::IsKnown(std::string_view name) {
  return name == "mame" || name == "woody" || name == "nuked" || name == "ken" ||
         name == "tatsuyuki";
}

std::unique_ptr<ChipCore> ChipCore::Create(std::string_view name, int rate, std::string* error) {
  std::unique_ptr<Copl> core;
  bool stereo_only = false;
  if (name == "mame") {
    auto emu = std::make_unique<CEmuopl>(rate, true, false);
    // The default is two chips mixed at half level each; we are one OPL2.
    emu->settype(Copl::TYPE_OPL2);
    core = std::move(emu);
  } else if (name == "woody") {
    core = std::make_unique<CWemuopl>(rate, true, false);
  } else if (name == "nuked") {
    // At its own rate; its wrapper's resampler steps by a whole-number
    // ratio, which puts every tone 1.1 cent sharp at 48 kHz.
    core = std::make_unique<NukedOpl>(kChipRate);
    stereo_only = true;
  } else if (name == "ken") {
    core = std::make_unique<CKemuopl>(rate, true, false);
  } else if (name == "tatsuyuki") {
    core = std::make_unique<CTemuopl>(rate, true, false);
  } else {
    if (error) *error = "no emulated chip core named \"" + std::string(name) + "\"";
    return nullptr;
  }
  core->init();
  opl3_chip* nuked = name == "nuked" ? static_cast<NukedOpl*>(core.get())->chip() : nullptr;
  auto chip = std::unique_ptr<ChipCore>(new ChipCore(std::move(core), rate, stereo_only));
  chip->nuked_ = nuked;
  chip->opl3_ = IsOpl3(name);
  if (name == "nuked" && rate != kChipRate) {
    const std::string cannot =
        "cannot resample the emulated chip to " + std::to_string(rate) + " Hz: ";
    std::string why;
    chip->src_ = LoadSamplerate(&why);
    if (!chip->src_) {
      if (error) *error = cannot + why;
      return nullptr;
    }
    int src_error = 0;
    // The fastest of libsamplerate's band-limited converters: flat to 80 %
    // of the output's Nyquist frequency, 97 dB of signal to noise, and a
    // delay of about 0.4 ms.
    chip->resampler_ =
        chip->src_->callback_new(&ChipCore::Pull, SRC_SINC_FASTEST, 1, &src_error, chip.get());
    if (!chip->resampler_) {
      if (error) *error = cannot + chip->src_->strerror(src_error);
      return nullptr;
    }
    chip->ratio_ = static_cast<double>(rate) / kChipRate;
    chip->pulled_.resize(kPull);
    chip->pulled_f_.resize(kPull);
    chip->out_f_.resize(kMaxChunk);
  }
  return chip;
}

ChipCore::ChipCore(std::unique_ptr<Copl> core, int rate, bool stereo_only)
    : core_(std::move(core)), rate_(rate), stereo_only_(stereo_only) {
  stereo_.resize(2 * kMaxChunk);
  // Some wrappers grow their mix buffers on the first large request; do it
  // now, before any audio thread exists, then start from a clean chip.
  core_->update(stereo_.data(), kMaxChunk);
  core_->init();
}

ChipCore::~ChipCore() {
  if (resampler_) src_->del(resampler_);
}

long ChipCore::Pull(void* self, float** data) {
  auto* chip = static_cast<ChipCore*>(self);
  chip->RenderCore(chip->pulled_.data(), kPull);
  chip->src_->short_to_float(chip->pulled_.data(), chip->pulled_f_.data(), kPull);
  *data = chip->pulled_f_.data();
  return kPull;
}

void ChipCore::Write(uint16_t reg, uint8_t val) {
  if (reg < 0x100) {
    core_->write(reg, val);
    return;
  }
  if (!opl3_) return;
  // libadplug's wrappers take the set from the selected chip number.
  core_->setchip(1);
  core_->write(reg & 0xFF, val);
  core_->setchip(0);
}

void ChipCore::Render(int16_t* out, int n) {
  if (n <= 0) return;
  if (n > kMaxChunk) n = kMaxChunk;
  if (!resampler_) {
    RenderCore(out, n);
    return;
  }
  // The source never runs out, so this always fills n; were it ever short,
  // the rest is silence rather than old samples.
  long got = src_->callback_read(resampler_, ratio_, n, out_f_.data());
  if (got < 0) got = 0;
  src_->float_to_short(out_f_.data(), out, static_cast<int>(got));
  for (long i = got; i < n; ++i) out[i] = 0;
}

void ChipCore::RenderCore(int16_t* out, int n) {
  if (!stereo_only_) {
    core_->update(out, n);
    return;
  }
  core_->update(stereo_.data(), n);
  for (int i = 0; i < n; ++i) out[i] = stereo_[2 * i];
}

}  // namespace inpout
