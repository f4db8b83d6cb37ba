#include "emulated/renderer.h"

#include <chrono>
#include <cstdlib>
#include <thread>

namespace inpout {

Renderer::Renderer(std::unique_ptr<ChipCore> core) : core_(std::move(core)) {}

void Renderer::Push(const TimedWrite& w) {
  // Losing a write would leave a note hanging; waiting a little is harmless.
  while (!queue_.TryPush(w)) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

void Renderer::RenderSpan(int16_t* out, int64_t n) {
  while (n > 0) {
    const int chunk = n > ChipCore::kMaxChunk ? ChipCore::kMaxChunk : static_cast<int>(n);
    core_->Render(out, chunk);
    out += chunk;
    n -= chunk;
    pos_ += chunk;
  }
}

int64_t SampleClock::OnPeriod(int64_t now_ns, int64_t pos) {
  // Where the mapping expects this period to start, in steady time.
  const int64_t expected =
      anchor_ns_ + static_cast<int64_t>(static_cast<double>(pos - anchor_pos_) * 1e9 / rate_);
  const int64_t err = now_ns - expected;
  if (!anchored_ || std::llabs(err) > resync_ns_) {
    const bool first = !anchored_;
    anchored_ = true;
    anchor_ns_ = now_ns;
    anchor_pos_ = pos;
    window_end_ns_ = now_ns + window_ns_;
    window_min_ns_ = 0;
    ++resyncs_;
    return first ? 0 : err;
  }
  if (paced_by_timer_) {
    // Callback jitter averages out; a timer that always oversleeps does not
    // make the delay grow.
    anchor_ns_ += err / 4;
    return err;
  }
  // A callback can come late (the audio thread woke late, the server asked
  // for two periods at once) but never earlier than the device's own
  // timeline. So the mapping follows the earliest callbacks: at once when
  // one comes earlier than expected, so that no write is ever mapped to a
  // sample already rendered; and once a window by the earliest of that
  // window, so that a device clock slower than ours is followed. Late
  // callbacks move nothing, and a note's key-on and key-off keep their
  // distance through any jitter.
  if (err < 0) {
    anchor_ns_ += err;
    window_min_ns_ = 0;
  } else {
    window_min_ns_ = std::min(window_min_ns_, err);
  }
  if (now_ns >= window_end_ns_ && !hold_late_) {
    anchor_ns_ += window_min_ns_;
    window_min_ns_ = resync_ns_;
    window_end_ns_ = now_ns + window_ns_;
  }
  return err;
}

}  // namespace inpout
