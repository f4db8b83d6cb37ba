// One emulated OPL2 from libadplug, rendering mono 16-bit samples in chunks
// no longer than kMaxChunk so that rendering never allocates.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class Copl;

namespace inpout {

class ChipCore {
 public:
  static constexpr int kMaxChunk = 512;

  // name: "woody" (the default, see README.md), "mame", "nuked", "ken",
  // "tatsuyuki".
  // Returns nullptr for an unknown name.
  static std::unique_ptr<ChipCore> Create(std::string_view name, int rate);
  static bool IsKnown(std::string_view name);
  ~ChipCore();

  void Write(uint8_t reg, uint8_t val);
  // n <= kMaxChunk.
  void Render(int16_t* out, int n);
  int rate() const { return rate_; }

 private:
  ChipCore(std::unique_ptr<Copl> core, int rate, bool stereo_only);
  std::unique_ptr<Copl> core_;
  int rate_;
  bool stereo_only_;             // the Nuked wrapper always renders stereo
  std::vector<int16_t> stereo_;  // scratch for it, sized once
};

}  // namespace inpout
