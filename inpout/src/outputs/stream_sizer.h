// How long the sound stream should be (its period, or what a sound server
// holds for it), from the dropouts the audio thread has seen. A short one
// keeps a key-on close to its sound; a busy machine makes a short one run
// dry. So the size starts short, doubles after a dropout, and halves again
// after a long enough quiet time. A step down that runs dry again is undone
// at once, and the quiet time wanted before the next try doubles, so the
// size settles at what held instead of swinging.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>

namespace inpout {

class StreamSizer {
 public:
  struct Settings {
    int base_frames;                          // the quiet-machine size
    int max_frames;                           // never longer than this
    int64_t settle_ns = 300'000'000;          // a reopened device's own start-up
    int64_t first_quiet_ns = 20'000'000'000;  // before the first step down
    int64_t max_quiet_ns = 320'000'000'000;
  };

  explicit StreamSizer(const Settings& s)
      : s_(s), frames_(s.base_frames), quiet_needed_(s.first_quiet_ns) {}

  int frames() const { return frames_; }
  int64_t quiet_needed_ns() const { return quiet_needed_; }

  // The device (re)started at now with frames().
  void Started(int64_t now_ns) {
    changed_at_ = now_ns;
    last_dropout_ = now_ns;
  }

  // A dropout seen at now. True when frames() grew.
  bool OnDropout(int64_t now_ns) {
    if (now_ns - changed_at_ < s_.settle_ns) return false;  // the change itself
    last_dropout_ = now_ns;
    if (frames_ >= s_.max_frames) return false;
    if (last_step_was_down_ && now_ns - changed_at_ < quiet_needed_) {
      quiet_needed_ = std::min(2 * quiet_needed_, s_.max_quiet_ns);
    }
    frames_ = std::min(2 * frames_, s_.max_frames);
    last_step_was_down_ = false;
    changed_at_ = now_ns;
    return true;
  }

  // Time passing. True when frames() shrank.
  bool OnTick(int64_t now_ns) {
    if (frames_ <= s_.base_frames) return false;
    if (now_ns - std::max(changed_at_, last_dropout_) < quiet_needed_) return false;
    frames_ = std::max(frames_ / 2, s_.base_frames);
    last_step_was_down_ = true;
    changed_at_ = now_ns;
    return true;
  }

 private:
  Settings s_;
  int frames_;
  int64_t quiet_needed_;
  int64_t changed_at_ = 0;
  int64_t last_dropout_ = 0;
  bool last_step_was_down_ = false;
};

// Notices from the device's callbacks alone that the stream ran dry. When
// a sound server's buffer for us empties, it plays silence until we have
// refilled it, and from then on takes every sample that much later: the
// earliest a period has ever come, against a steady timeline of the
// samples taken so far, moves up by the length of the silence. Callback
// jitter only ever makes periods later, so the earliest one of each window
// is a steady measure; a rise of it between windows is a dropout.
class DropoutDetector {
 public:
  // A window spans at least 250 ms and at least eight periods, so that a
  // long period's few callbacks still give a steady earliest one.
  static constexpr int64_t kWindowNs = 250'000'000;
  static constexpr int kWindowPeriods = 8;
  // Less than the shortest silence that can be heard as a click (0.5 ms),
  // more than the drift of a sound card's clock against ours in a window.
  static constexpr int64_t kRiseNs = 400'000;

  // settle_frames: how much the stream must have taken before it is
  // judged. Until the server has played through what it holds once, the
  // callbacks come as fast as its queue fills, and a server may wait a
  // while before it starts to play (a null sink finishes the long block it
  // sleeps through while idle): neither is a dropout.
  DropoutDetector(int rate, int period_frames, int64_t settle_frames = 0)
      : rate_(rate),
        window_ns_(std::max<int64_t>(
            kWindowNs, int64_t{kWindowPeriods} * period_frames * 1'000'000'000 / rate)),
        settle_frames_(settle_frames) {}

  // At the start of each period beginning at sample pos. True when the
  // window just finished shows a dropout.
  bool OnPeriod(int64_t now_ns, int64_t pos) {
    if (!settled_) {
      if (!seen_first_) {
        seen_first_ = true;
        first_pos_ = pos;
      }
      if (pos - first_pos_ < settle_frames_) return false;
      settled_ = true;
    }
    if (!started_) {
      started_ = true;
      t0_ = now_ns;
      pos0_ = pos;
      window_end_ = now_ns + window_ns_;
    }
    const int64_t lag = now_ns - t0_ - (pos - pos0_) * 1'000'000'000 / rate_;
    if (now_ns < window_end_) {
      window_min_ = std::min(window_min_, lag);
      return false;
    }
    const int64_t finished = window_min_;
    window_min_ = lag;
    window_end_ = now_ns + window_ns_;
    const bool rose = have_baseline_ && finished - baseline_ > kRiseNs;
    // The new level is the baseline from now on, also after a dropout; a
    // window that came out earlier (a late start) lowers it as well.
    baseline_ = finished;
    have_baseline_ = true;
    return rose;
  }

  // The stream has played through what it holds; periods are judged.
  bool settled() const { return settled_; }

 private:
  int rate_;
  int64_t window_ns_;
  int64_t settle_frames_;
  bool seen_first_ = false, settled_ = false;
  int64_t first_pos_ = 0;
  bool started_ = false, have_baseline_ = false;
  int64_t t0_ = 0, pos0_ = 0, window_end_ = 0;
  int64_t window_min_ = std::numeric_limits<int64_t>::max(), baseline_ = 0;
};

}  // namespace inpout
