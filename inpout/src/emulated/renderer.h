// Applies stamped register writes to the emulated chip at the sample
// position their stamp maps to, and renders the chip's output.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>

#include "common/card.h"
#include "common/clock.h"
#include "common/spsc_queue.h"
#include "emulated/chip_core.h"

namespace inpout {

class Renderer {
 public:
  // Large enough for any burst the program makes (start-up is 292 writes).
  static constexpr size_t kQueueCapacity = 1 << 16;

  explicit Renderer(std::unique_ptr<ChipCore> core);

  // Writer thread. Never drops: waits while the queue is full.
  void Push(const TimedWrite& w);
  // Writer thread: false when the queue is full.
  bool TryPush(const TimedWrite& w) { return queue_.TryPush(w); }
  // The consumer's thread, before it takes writes: see SpscQueue::Populate.
  bool PopulateQueue() const { return queue_.Populate(); }

  // For an output whose rate is known only once its device is open: writes
  // may be queued from construction on (core nullptr), and the core is set
  // once, before the consumer thread starts.
  void AttachCore(std::unique_ptr<ChipCore> core) { core_ = std::move(core); }

  // Consumer thread. Renders n samples starting at sample position(); each
  // queued write whose to_sample(stamp) falls inside goes in at that sample,
  // writes mapped before the start (late) go in at the start.
  template <typename Map>
  void Render(int16_t* out, int64_t n, Map&& to_sample) {
    int64_t done = 0;
    const int64_t start = pos_;  // pos_ moves on as spans are rendered
    while (done < n) {
      int64_t until = n;
      while (const TimedWrite* w = queue_.Front()) {
        const int64_t at = to_sample(w->stamp_ns) - start;
        if (at > done) {
          if (at < until) until = at;
          break;
        }
        core_->Write(w->reg, w->val);
        TrackKey(w->reg, w->val);
        queue_.Pop();
      }
      RenderSpan(out + done, until - done);
      done = until;
    }
  }

  int64_t position() const { return pos_; }
  // Channels whose key-on bit (0x20 of 0xB0..0xB8) is set, bit per channel.
  unsigned keys_down() const { return keys_; }
  int rate() const { return core_->rate(); }

 private:
  void RenderSpan(int16_t* out, int64_t n);
  void TrackKey(uint16_t reg, uint8_t val) {
    if (reg < 0xB0 || reg > 0xB8) return;
    const unsigned bit = 1u << (reg - 0xB0);
    keys_ = val & 0x20 ? keys_ | bit : keys_ & ~bit;
  }

  std::unique_ptr<ChipCore> core_;
  SpscQueue<TimedWrite> queue_{kQueueCapacity};
  int64_t pos_ = 0;
  unsigned keys_ = 0;
};

// Maps the steady clock to a continuous sample counter that follows the
// audio device's callbacks, behind a fixed delay. Used by the audio thread.
class SampleClock {
 public:
  // delay_samples: how far behind its stamp a write sounds.
  // period_samples: the device's period; the mapping is corrected once
  // every eight periods, and at least every 250 ms. A device paced by a
  // timer (SDL's dummy and disk drivers) runs late by its own sleeps, per
  // cent, not parts per million: follow it period by period instead.
  // resync_ns: a callback this far off the mapping is a stall or a new
  // start, and the mapping starts again from it; more than the most a
  // server asks for in one go.
  SampleClock(int rate, int64_t delay_samples, int64_t period_samples = 0,
              bool paced_by_timer = false, int64_t resync_ns = 20'000'000)
      : rate_(rate),
        delay_(delay_samples),
        window_ns_(std::max<int64_t>(250'000'000, 8 * period_samples * 1'000'000'000 / rate)),
        resync_ns_(resync_ns),
        paced_by_timer_(paced_by_timer) {}

  // Called at the start of each device period that begins at sample pos.
  // Returns how much later than the mapping expected the period came (ns;
  // 0 for the first period): a device that lets its buffer run dry calls
  // late by more than what it held.
  int64_t OnPeriod(int64_t now_ns, int64_t pos);

  int64_t ToSample(int64_t stamp_ns) const {
    const double d = static_cast<double>(stamp_ns - anchor_ns_) * rate_ * 1e-9;
    return anchor_pos_ + static_cast<int64_t>(d >= 0 ? d + 0.5 : d - 0.5) + delay_;
  }
  // The device's timeline changed (a stream that slept, or moved to
  // another sink): the next OnPeriod anchors the mapping anew, whatever
  // its distance. Until then ToSample keeps the old mapping.
  void Resync() { anchored_ = false; }
  // While held, callbacks that come later than the mapping do not move
  // it (earlier ones still do, at once): a note keeps its length through
  // a change of the device's timing, at the cost of that much more delay
  // until it ends.
  void HoldLate(bool hold) { hold_late_ = hold; }
  int64_t resyncs() const { return resyncs_; }
  int64_t delay_samples() const { return delay_; }

 private:
  int rate_;
  int64_t delay_;
  bool anchored_ = false;
  int64_t anchor_ns_ = 0;
  int64_t anchor_pos_ = 0;
  int64_t resyncs_ = 0;
  int64_t window_ns_;
  int64_t resync_ns_;
  bool paced_by_timer_;
  bool hold_late_ = false;
  int64_t window_end_ns_ = 0;
  int64_t window_min_ns_ = 0;  // earliest lateness in this window
};

}  // namespace inpout
