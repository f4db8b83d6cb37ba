#include "chip_core.h"

#include <adplug/emuopl.h>
#include <adplug/kemuopl.h>
#include <adplug/nemuopl.h>
#include <adplug/temuopl.h>
#include <adplug/wemuopl.h>

namespace inpout {

bool ChipCore::IsKnown(std::string_view name) {
  return name == "mame" || name == "woody" || name == "nuked" || name == "ken" ||
         name == "tatsuyuki";
}

std::unique_ptr<ChipCore> ChipCore::Create(std::string_view name, int rate) {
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
    core = std::make_unique<CNemuopl>(rate);
    stereo_only = true;
  } else if (name == "ken") {
    core = std::make_unique<CKemuopl>(rate, true, false);
  } else if (name == "tatsuyuki") {
    core = std::make_unique<CTemuopl>(rate, true, false);
  } else {
    return nullptr;
  }
  core->init();
  return std::unique_ptr<ChipCore>(new ChipCore(std::move(core), rate, stereo_only));
}

ChipCore::ChipCore(std::unique_ptr<Copl> core, int rate, bool stereo_only)
    : core_(std::move(core)), rate_(rate), stereo_only_(stereo_only) {
  stereo_.resize(2 * kMaxChunk);
  // Some wrappers grow their mix buffers on the first large request; do it
  // now, before any audio thread exists, then start from a clean chip.
  core_->update(stereo_.data(), kMaxChunk);
  core_->init();
}

ChipCore::~ChipCore() = default;

void ChipCore::Write(uint8_t reg, uint8_t val) { core_->write(reg, val); }

void ChipCore::Render(int16_t* out, int n) {
  if (n <= 0) return;
  if (n > kMaxChunk) n = kMaxChunk;
  if (!stereo_only_) {
    core_->update(out, n);
    return;
  }
  core_->update(stereo_.data(), n);
  for (int i = 0; i < n; ++i) out[i] = stereo_[2 * i];
}

}  // namespace inpout
