// Renders the chip well ahead of what is heard, and renders again from an
// earlier point when a write comes in for a time already rendered. A sound
// server can then hold a long stream for us (a stalled thread does not run
// it dry), while a key-on is still heard a few milliseconds after it is
// written: the part of the stream it changes is sent again.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "emulated/chip_core.h"

namespace inpout {

class RenderAhead {
 public:
  // save_every: samples between saved chip states; a write is rendered
  // again from the last one before it. The core must be able to save.
  RenderAhead(std::unique_ptr<ChipCore> core, int save_every);

  int rate() const { return core_->rate(); }
  // The next sample Render makes.
  int64_t end() const { return pos_; }
  // The earliest sample RenderAgain can start at.
  int64_t oldest() const { return saved_.empty() ? pos_ : saved_.front().pos; }
  // Channels whose key-on bit is set at end().
  unsigned keys_down() const { return keys_; }

  // A write at sample `at`, clamped to oldest(). One before end() is heard
  // at its time once RenderAgain has run from it; if Render comes first, it
  // goes in at end().
  void Add(int64_t at, uint16_t reg, uint8_t val);  // reg: bank × 0x100 + n

  // The n samples from end() on.
  void Render(int16_t* out, int64_t n);

  // Samples [from, end()) again, with the writes as they stand now: out
  // gets end() - from of them. from is clamped to oldest(). Returns from as
  // used. False, and nothing changed, when the chip cannot be restored.
  bool RenderAgain(int64_t from, std::vector<int16_t>* out, int64_t* used_from);

  // Nothing before `pos` will be rendered again: its states and writes go.
  void Forget(int64_t pos);

  // Nothing can be heard from end() on until the next write: the chip is
  // quiet (ChipCore::Quiet) and no write waits to go in.
  bool Quiet() const { return next_ >= log_.size() && late_.empty() && core_->Quiet(); }

  // A new stream: every write added so far goes into the chip now, the
  // saved states go, and the next sample rendered is number 0. The chip
  // keeps its state (a held note sounds on).
  void Restart();

  int64_t saved_count() const { return static_cast<int64_t>(saved_.size()); }

 private:
  struct Entry {
    int64_t at;
    uint16_t reg;
    uint8_t val;
  };
  struct Point {
    int64_t pos;
    unsigned keys;
    std::unique_ptr<ChipCore::Saved> state;
  };

  void Apply(const Entry& e);
  void Insert(const Entry& e);
  void SaveHere();

  std::unique_ptr<ChipCore> core_;
  int save_every_;
  int64_t pos_ = 0;
  unsigned keys_ = 0;
  std::deque<Entry> log_;  // by `at`; those before next_ are in the chip
  size_t next_ = 0;
  std::vector<Entry> late_;  // added for samples already rendered
  std::deque<Point> saved_;  // by pos
  std::vector<std::unique_ptr<ChipCore::Saved>> spare_;
  std::vector<int16_t> scratch_;
};

}  // namespace inpout
