// The emulated chip through a PulseAudio server (or PipeWire's pulse
// server), as a client of its own.
//
// A short stream keeps a key-on close to its sound, but any stall of our
// thread longer than what the server holds runs it dry; on a machine whose
// threads are held up 5-20 ms now and then, no stream short enough for a
// quick key-on survives. So the server holds a long stream (40 ms, more
// after a dropout), and a write is heard a few milliseconds after its
// stamp all the same: when it comes in, the part of the stream from its
// sample on is rendered again and sent over what the server already has.
// The server takes such a rewrite for data it has not yet played, and
// rewinds its sink for data it has already mixed.
//
// A chip that has been quiet for a second costs nothing: the stream is
// corked, so the server stops asking and may suspend its sink, and nothing
// here wakes until the next write. When the server goes away, the card
// looks for one again twice a second, by the socket alone, and plays the
// chip as it stands once one answers.
#include <pulse/pulseaudio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/card.h"
#include "common/clock.h"
#include "common/diagnostics.h"
#include "common/spsc_queue.h"
#include "emulated/render_ahead.h"
#include "emulated/renderer.h"
#include "outputs/measurements.h"
#include "outputs/outputs.h"
#include "outputs/pulse_api.h"
#include "outputs/pulse_reach.h"
#include "outputs/sound_wake.h"
#include "outputs/stream_sizer.h"

namespace inpout {
namespace {

constexpr int kRate = 48000;
// What the server asks for at a time. In early-request mode it is also the
// sink's own latency, the part of the stream a rewrite may no longer reach
// without a rewind of the sink.
constexpr int64_t kRequestUs = 2'500;
// From a write's stamp to its sound, beyond the request: time for the
// rewrite to reach the server's I/O thread.
constexpr int64_t kMarginUs = 2'500;
// After writes came too late (this thread held up under load) the delay
// doubles, up to this; then a note keeps its length, at the cost of that
// much more delay until 20 s have passed without a late write.
constexpr int64_t kMaxDelayUs = 40'000;
constexpr int64_t kDelayShrinkQuietNs = 100'000'000;
// What the server holds at the start, 40 ms: more than the 5-20 ms stalls a quiet
// but shared machine shows now and then.
constexpr int kBaseHeld = kRate * 40 / 1000;
// Up to 640 ms: on a kernel without preemption an fsync-heavy load was
// seen to wake even a realtime thread 22-28 ms late, and a plain one far
// later.
constexpr int kMaxGrowth = 16;
// Samples between saved chip states: a rewrite renders up to this much
// more than it sends.
constexpr int kSaveEvery = 240;
constexpr const char* kThreadName = "klangvik-sound";
// How often the keeper thread looks at the connection while the stream
// plays. Asleep, it waits for a change of the connection's state instead.
constexpr auto kKeeperTick = std::chrono::milliseconds(50);
// Without a server: how often to look for one again. A look is a stat()
// and, where a socket is there, a connect(): nothing while none is.
constexpr auto kRetryTick = std::chrono::milliseconds(500);
// How long the chip must have been quiet before the stream is corked: a
// note's release that has just reached rest stays audible as a click if
// the stream stops inside it, and a program that plays tunes pauses for
// less than this between notes.
constexpr int64_t kQuietBeforeSleep = kRate;
// After waking, the clock follows the server's lag once the notes keyed
// since have ended, or after this long: a note held for minutes must not
// keep it from the server's drift (300 ppm is 3 ms in 10 s).
constexpr int64_t kMaxHoldNs = 10'000'000'000;
// While the program writes, the sound thread looks at the queue every
// millisecond (SoundWake), so that a write wakes nothing; a second after
// its last write it stops, so that a held note costs no more than before.
constexpr int64_t kLookForNs = 1'000'000'000;

int64_t UsToFrames(int64_t us) { return us * kRate / 1'000'000; }

class PulseOutput final : public ChipOutput {
 public:
  explicit PulseOutput(std::string core_name)
      : core_name_(std::move(core_name)), keeper_([this] { Keep(); }) {}

  ~PulseOutput() override { Shutdown(); }

  void Write(const TimedWrite& w) override {
    pause_.Wrote(w.stamp_ns);
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(write_mu_);
        if (fallback_) {
          fallback_->Write(w);
          return;
        }
        if (queue_.TryPush(w)) break;
        if (stopping_.load(std::memory_order_acquire)) return;
      }
      // Full. Without a server the keeper takes the writes into the chip:
      // it is asked to at once, so that none is lost.
      if (silent_.load(std::memory_order_acquire)) Poke();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (silent_.load(std::memory_order_acquire)) return;
    // While the stream plays, the main loop takes it at its next look;
    // else one wake-up for a burst of writes.
    wake_.Wake(w.stamp_ns);
  }

  void Shutdown() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_.store(true, std::memory_order_release);
      // The keeper may be waiting for the server inside the main loop.
      if (loop_) {
        pa_->lock(loop_);
        pa_->signal(loop_, 0);
        pa_->unlock(loop_);
      }
    }
    Poke();
    if (keeper_.joinable()) keeper_.join();
    Close();
    std::lock_guard<std::mutex> lock(write_mu_);
    if (fallback_) fallback_->Shutdown();
  }

 private:
  // Wakes the keeper thread: the connection changed, the stream woke, a
  // full queue waits, or Shutdown.
  void Poke() {
    {
      std::lock_guard<std::mutex> lock(poke_mu_);
      poked_ = true;
    }
    poke_.notify_one();
  }

  // Until poked or `tick` passed; false once Shutdown has begun.
  bool Nap(std::chrono::milliseconds tick, bool until_poked) {
    std::unique_lock<std::mutex> lock(poke_mu_);
    const auto woken = [this] { return poked_ || stopping_.load(std::memory_order_acquire); };
    if (until_poked) {
      poke_.wait(lock, woken);
    } else {
      poke_.wait_for(lock, tick, woken);
    }
    poked_ = false;
    return !stopping_.load(std::memory_order_acquire);
  }

  void Keep() {
    pause_.Wait(stopping_);
    // The program's writes from here on fault no page of the queue in.
    queue_.Populate();
    std::string error;
    if (auto core = ChipCore::Create(core_name_, kRate, &error)) {
      ahead_ = std::make_unique<RenderAhead>(std::move(core), kSaveEvery);
    }
    if (!ahead_ || !Open(&error)) {
      Close();
      if (stopping_.load(std::memory_order_acquire)) return;
      // The server named in the environment did not take us: SDL tries
      // its own ways (and says so when there is no sound at all).
      std::unique_ptr<ChipOutput> sdl = OpenSdlOutput(core_name_);
      std::lock_guard<std::mutex> lock(write_mu_);
      while (const TimedWrite* w = queue_.Front()) {
        sdl->Write(*w);
        queue_.Pop();
      }
      fallback_ = std::move(sdl);
      return;
    }
    bool connected = true;
    bool rtkit_asked = false;
    for (;;) {
      const bool asleep = asleep_flag_.load(std::memory_order_acquire);
      if (!Nap(connected ? kKeeperTick : kRetryTick, connected && asleep)) return;
      if (!connected) {
        TakeWritesWithoutServer();
        if (!ServerAnswers()) continue;
        if (!Open(&error)) {
          Close();
          if (stopping_.load(std::memory_order_acquire)) return;
          continue;
        }
        connected = true;
        rtkit_asked = false;
        silent_.store(false, std::memory_order_release);
        Warn("the sound server is back; the emulated chip sounds again");
        continue;
      }
      if (!rtkit_asked) {
        if (const pid_t tid = sound_tid_.exchange(0, std::memory_order_acq_rel); tid != 0) {
          rtkit_asked = true;
          AskRealtimeThroughRtkit(tid);
        }
      }
      pa_->lock(loop_);
      const bool up = pa_->context_state(context_) == PA_CONTEXT_READY &&
                      pa_->stream_state(stream_) == PA_STREAM_READY;
      std::string why;
      if (!up) why = pa_->strerror(pa_->context_errno(context_));
      const int64_t now = SteadyNowNs();
      bool resize = false;
      if (up && dropouts_ != seen_dropouts_) {
        seen_dropouts_ = dropouts_;
        resize = sizer_.OnDropout(now);
      } else if (up) {
        resize = sizer_.OnTick(now);
      }
      if (resize) SetHeld(sizer_.frames());
      pa_->unlock(loop_);
      if (!up) {
        silent_.store(true, std::memory_order_release);
        Warn("the sound server went away during the run" +
             (why.empty() ? std::string() : " (" + why + ")") +
             "; the emulated chip goes on silently and sounds again once a server is back");
        Close();
        connected = false;
        TakeWritesWithoutServer();
      }
    }
  }

  // Keeper thread, while no main loop runs: the writes go into the chip at
  // once, so that a server that comes back hears the chip as it stands (a
  // note held through the outage sounds again). Time stands still for the
  // chip meanwhile.
  void TakeWritesWithoutServer() {
    while (const TimedWrite* w = queue_.Front()) {
      ahead_->Add(ahead_->end(), w->reg, w->val);
      queue_.Pop();
    }
    ahead_->Restart();
  }

  bool Open(std::string* error) {
    pa_ = LoadPulse(error);
    if (!pa_) return false;
    if (wake_.fd() < 0) {
      *error = std::string("eventfd: ") + std::strerror(wake_.fd_errno());
      return false;
    }
    // A new stream starts at sample 0, with a new clock.
    ahead_->Restart();
    clock_.reset();
    last_at_ = 0;
    quiet_from_ = -1;
    asleep_ = false;
    asleep_flag_.store(false, std::memory_order_release);
    hold_since_ns_ = 0;
    wake_lead_ = 0;
    wake_lag_ = 0;
    await_first_take_ = false;
    least_first_take_ = -1;
    timing_asked_ = false;
    priority_asked_ = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_.load(std::memory_order_acquire)) return false;
      loop_ = pa_->mainloop_new();
    }
    if (!loop_) {
      *error = "cannot make a PulseAudio main loop";
      return false;
    }
    // The thread that renders and sends the sound, named for tools like
    // top and for the test that looks for its priority.
    pa_->set_name(loop_, kThreadName);
    pa_mainloop_api* api = pa_->get_api(loop_);
    context_ = pa_->context_new(api, program_invocation_short_name);
    if (!context_) {
      *error = "cannot make a PulseAudio context";
      return false;
    }
    pa_->context_set_state_callback(context_, &PulseOutput::OnState<pa_context>, this);
    if (pa_->context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      *error = pa_->strerror(pa_->context_errno(context_));
      return false;
    }
    pa_->lock(loop_);
    if (pa_->mainloop_start(loop_) < 0) {
      pa_->unlock(loop_);
      *error = "cannot start the PulseAudio main loop";
      return false;
    }
    const bool ok = WaitReady(error) && AskServerName(error) && Connect(error) && WaitReady(error);
    if (ok) {
      wake_event_ = api->io_new(api, wake_.fd(), PA_IO_EVENT_INPUT, &PulseOutput::OnWake, this);
      if (wake_.look_fd() >= 0) {
        look_event_ =
            api->io_new(api, wake_.look_fd(), PA_IO_EVENT_INPUT, &PulseOutput::OnLook, this);
        if (look_event_) wake_.StartLooking(SteadyNowNs());
      }
    }
    pa_->unlock(loop_);
    return ok;
  }
  // Under the loop's lock: until the context (and the stream, once there is
  // one) is ready, failed, or Shutdown has begun.
  bool WaitReady(std::string* error) {
    for (;;) {
      if (stopping_.load(std::memory_order_acquire)) {
        *error = "stopped";
        return false;
      }
      const pa_context_state_t c = pa_->context_state(context_);
      if (!PA_CONTEXT_IS_GOOD(c)) {
        *error = pa_->strerror(pa_->context_errno(context_));
        return false;
      }
      if (c == PA_CONTEXT_READY) {
        if (!stream_) return true;
        const pa_stream_state_t s = pa_->stream_state(stream_);
        if (!PA_STREAM_IS_GOOD(s)) {
          *error = pa_->strerror(pa_->context_errno(context_));
          return false;
        }
        if (s == PA_STREAM_READY) return true;
      }
      pa_->wait(loop_);
    }
  }

  // Under the loop's lock. PipeWire's pulse server (0.3.65) takes the
  // same stream, but after a stall it can lose one of its requests and ask
  // a graph cycle (256 frames, 5.3 ms) behind for good: a clock that
  // follows the requests was that far off, and notes came out 5.3 ms short
  // or long. There the clock follows the read index the server reports.
  bool AskServerName(std::string* error) {
    struct Ask {
      PulseOutput* self;
      std::string name;
    } ask{this, {}};
    pa_operation* op = pa_->server_info(
        context_,
        [](pa_context*, const pa_server_info* info, void* data) {
          auto* a = static_cast<Ask*>(data);
          if (info && info->server_name) a->name = info->server_name;
          a->self->pa_->signal(a->self->loop_, 0);
        },
        &ask);
    if (!op) {
      *error = pa_->strerror(pa_->context_errno(context_));
      return false;
    }
    while (pa_->operation_state(op) == PA_OPERATION_RUNNING &&
           !stopping_.load(std::memory_order_acquire)) {
      pa_->wait(loop_);
    }
    pa_->operation_unref(op);
    on_pipewire_ = ask.name.find("PipeWire") != std::string::npos;
    return true;
  }

  // Under the loop's lock.
  bool Connect(std::string* error) {
    pa_sample_spec format{};
    format.format = PA_SAMPLE_S16NE;
    format.rate = kRate;
    format.channels = 1;
    stream_ = pa_->stream_new(context_, "FM chip", &format, nullptr);
    if (!stream_) {
      *error = pa_->strerror(pa_->context_errno(context_));
      return false;
    }
    pa_->stream_set_state_callback(stream_, &PulseOutput::OnState<pa_stream>, this);
    pa_->set_write_callback(stream_, &PulseOutput::OnWritable, this);
    pa_->set_underflow_callback(stream_, &PulseOutput::OnUnderflow, this);
    pa_->set_moved_callback(stream_, &PulseOutput::OnMoved, this);
    sizer_.Started(SteadyNowNs());
    // Again after a reconnect: as long as the last stream had grown to.
    const pa_buffer_attr attr = Attr(sizer_.frames());
    // Early requests: the sink holds only one request, so a rewrite
    // reaches all but that. No prebuffering: the stream plays from the
    // start, and a dropout costs its own length of sound but never shifts
    // what follows.
    const auto flags = static_cast<pa_stream_flags_t>(
        PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_EARLY_REQUESTS);
    if (pa_->connect_playback(stream_, nullptr, &attr, flags, nullptr, nullptr) < 0) {
      *error = pa_->strerror(pa_->context_errno(context_));
      return false;
    }
    held_frames_ = sizer_.frames();
    CountersFor().held_frames.store(held_frames_, std::memory_order_relaxed);
    CountersFor().delay_frames.store(static_cast<int>(delay_), std::memory_order_relaxed);
    CountersFor().period_frames.store(static_cast<int>(UsToFrames(kRequestUs)),
                                      std::memory_order_relaxed);
    CountersFor().rate.store(kRate, std::memory_order_relaxed);
    return true;
  }

  static pa_buffer_attr Attr(int held_frames) {
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = static_cast<uint32_t>(held_frames * sizeof(int16_t));
    attr.prebuf = 0;
    attr.minreq = static_cast<uint32_t>(UsToFrames(kRequestUs) * sizeof(int16_t));
    attr.fragsize = static_cast<uint32_t>(-1);
    return attr;
  }

  // Under the loop's lock.
  void SetHeld(int frames) {
    const pa_buffer_attr attr = Attr(frames);
    if (pa_operation* op = pa_->set_buffer_attr(stream_, &attr, nullptr, nullptr)) {
      pa_->operation_unref(op);
    }
    held_frames_ = frames;
    CountersFor().held_frames.store(frames, std::memory_order_relaxed);
    CountersFor().resizes.fetch_add(1, std::memory_order_relaxed);
  }

  // On the keeper thread, or after it has been joined.
  void Close() {
    if (!loop_) return;
    pa_->lock(loop_);
    if (wake_event_) {
      pa_->get_api(loop_)->io_free(wake_event_);
      wake_event_ = nullptr;
    }
    if (look_event_) {
      wake_.StopLooking();
      pa_->get_api(loop_)->io_free(look_event_);
      look_event_ = nullptr;
    }
    if (stream_) {
      pa_->set_write_callback(stream_, nullptr, nullptr);
      pa_->set_underflow_callback(stream_, nullptr, nullptr);
      pa_->set_moved_callback(stream_, nullptr, nullptr);
      pa_->stream_set_state_callback(stream_, nullptr, nullptr);
      pa_->stream_disconnect(stream_);
      pa_->stream_unref(stream_);
      stream_ = nullptr;
    }
    if (context_) {
      pa_->context_set_state_callback(context_, nullptr, nullptr);
      pa_->context_disconnect(context_);
      pa_->context_unref(context_);
      context_ = nullptr;
    }
    pa_->unlock(loop_);
    // The sound thread ends with the loop: no write may steer it after.
    wake_.Forget();
    pa_->mainloop_stop(loop_);
    std::lock_guard<std::mutex> lock(mu_);
    pa_->mainloop_free(loop_);
    loop_ = nullptr;
  }

  // A context's or stream's state changed: wakes WaitReady, and the
  // keeper, which may be waiting for just that while the stream sleeps.
  template <typename T>
  static void OnState(T*, void* self) {
    auto* o = static_cast<PulseOutput*>(self);
    o->pa_->signal(o->loop_, 0);
    o->Poke();
  }
  // The server moved the stream to another sink (the user chose another
  // output, or the default one changed): the new sink asks on a timeline
  // of its own, so the clock takes its next request as it comes.
  static void OnMoved(pa_stream*, void* self) {
    auto* o = static_cast<PulseOutput*>(self);
    if (o->clock_) o->clock_->Resync();
    // The new sink takes the stream's request size as its own latency only
    // when asked again: without this, notes after a move during a held
    // note were heard 2.4 ms later (PulseAudio 16).
    o->SetHeld(o->held_frames_);
    CountersFor().moves.fetch_add(1, std::memory_order_relaxed);
  }
  static void OnCorked(pa_stream*, int success, void* self) {
    auto* o = static_cast<PulseOutput*>(self);
    if (!success || !o->asleep_) return;
    // Corked, the server takes nothing more: its read index is where the
    // stream goes on when it wakes.
    if (pa_operation* op = o->pa_->update_timing(o->stream_, &PulseOutput::OnSleepTiming, o)) {
      o->pa_->operation_unref(op);
    }
  }
  static void OnSleepTiming(pa_stream*, int success, void* self) {
    auto* o = static_cast<PulseOutput*>(self);
    if (!success || !o->asleep_) return;
    const pa_timing_info* ti = o->pa_->timing(o->stream_);
    if (!ti || ti->read_index_corrupt) return;
    // The server gives back what its sink had mixed but not played when the
    // stream was corked: the read index may be a little before where it
    // last asked.
    o->wake_at_ = ti->read_index / static_cast<int64_t>(sizeof(int16_t));
  }
  static void OnUnderflow(pa_stream*, void* self) {
    auto* o = static_cast<PulseOutput*>(self);
    ++o->dropouts_;
    CountersFor().dropouts.fetch_add(1, std::memory_order_relaxed);
  }
  static void OnWake(pa_mainloop_api*, pa_io_event*, int, pa_io_event_flags_t, void* self) {
    auto* o = static_cast<PulseOutput*>(self);
    o->wake_.Woken();
    const int64_t now = SteadyNowNs();
    if (!o->asleep_ && o->look_event_ && !o->wake_.looking()) o->wake_.StartLooking(now);
    if (o->asleep_) {
      // Corked, the server has taken nothing since: the writes that wake
      // it are in time, however late this thread woke.
      o->TakeWrites(now, o->WakeUp(now));
    } else {
      o->TakeWrites(now);
    }
    if (o->uncork_) {
      // After the rewrite, so that the server finds the write's sound
      // there when it plays on.
      o->uncork_ = false;
      // The server plays on no sooner than it hears of this: until the
      // clock follows it again, it is at least that far behind the clock
      // (nothing, where no writes went in early).
      o->wake_lag_ = std::min(o->wake_lead_, UsToFrames((SteadyNowNs() - o->wake_from_ns_) / 1000));
      o->await_first_take_ = o->on_pipewire_;
      if (pa_operation* op = o->pa_->cork(o->stream_, 0, nullptr, nullptr)) {
        o->pa_->operation_unref(op);
      }
    }
  }
  // The stream plays: the writes queued since the last look. A program
  // that has not written for a while is not looked for: its next write
  // wakes the thread, and the looks start again.
  static void OnLook(pa_mainloop_api*, pa_io_event*, int, pa_io_event_flags_t, void* self) {
    auto* o = static_cast<PulseOutput*>(self);
    const int64_t now = SteadyNowNs();
    o->wake_.Looked(now);
    if (o->asleep_) return;
    o->TakeWrites(now);
    if (now - o->last_write_ns_ > kLookForNs) o->StopLooking();
  }
  static void OnTiming(pa_stream*, int success, void* self) {
    auto* o = static_cast<PulseOutput*>(self);
    o->timing_asked_ = false;
    if (!success || !o->clock_ || o->asleep_) return;
    const pa_timing_info* ti = o->pa_->timing(o->stream_);
    if (!ti || ti->read_index_corrupt) return;
    // Taken in whole graph cycles, so a reply is never ahead of the server.
    const int64_t read = ti->read_index / static_cast<int64_t>(sizeof(int16_t));
    o->clock_->OnPeriod(SteadyNowNs(), read);
    // The cycle: the smallest step the read index takes.
    if (o->last_read_ >= 0 && read > o->last_read_) {
      const int64_t step = read - o->last_read_;
      if (o->cycle_ == 0 || step < o->cycle_) o->cycle_ = step;
    }
    o->last_read_ = read;
  }
  static void OnWritable(pa_stream*, size_t bytes, void* self) {
    auto* o = static_cast<PulseOutput*>(self);
    // A request that crossed the cork: the next one after waking asks for
    // this too.
    if (o->asleep_) return;
    o->Fill(bytes / sizeof(int16_t));
  }

  // Main loop thread: the chip has been quiet for a while. The stream is
  // corked, so that the server stops asking (and may suspend its sink);
  // nothing here runs until the next write.
  void Sleep() {
    pa_operation* op = pa_->cork(stream_, 1, &PulseOutput::OnCorked, this);
    if (!op) return;
    pa_->operation_unref(op);
    asleep_ = true;
    asleep_flag_.store(true, std::memory_order_release);
    // Where the server was when it last asked; the read index it reports
    // once corked replaces it.
    wake_at_ = last_next_taken_;
    CountersFor().sleeps.fetch_add(1, std::memory_order_relaxed);
    StopLooking();
  }

  // Main loop thread: from now on a write wakes this thread; one that came
  // meanwhile, counting on a look, does so here.
  void StopLooking() {
    wake_.StopLooking();
    if (queue_.Front()) wake_.Raise();
  }

  // Main loop thread: a write came while the stream slept. The server goes
  // on from the sample it had not taken, which is now: the clock starts
  // again from there, so that the write is rendered into what the server
  // already holds and is heard as soon as during play. Then the stream is
  // uncorked.
  // Returns the first sample the server will take.
  int64_t WakeUp(int64_t now) {
    asleep_ = false;
    asleep_flag_.store(false, std::memory_order_release);
    quiet_from_ = -1;
    if (clock_) {
      clock_->Resync();
      // From the first write's stamp, not from when this thread woke: the
      // writes keep their distances from each other.
      int64_t from = now;
      if (const TimedWrite* w = queue_.Front()) from = std::min(from, w->stamp_ns);
      wake_from_ns_ = from;
      // PipeWire takes a whole cycle at once as soon as the stream runs
      // again, a cycle before it plays it; during play its clock follows
      // those takings too. It takes at its graph's next cycle, whose phase
      // cannot be seen while corked: up to a cycle after it hears of the
      // uncork. So the clock starts back by as much as it surely takes
      // later than the stamp (the least it has been seen to), at most a
      // quarter cycle: the first note comes nearer the time of one during
      // play, and the server is never ahead of the clock, which would move
      // it under the note.
      int64_t at_stamp = wake_at_;
      if (on_pipewire_) {
        int64_t back = cycle_ / 4;
        if (least_first_take_ >= 0) back = std::min(back, least_first_take_);
        at_stamp += cycle_ - back;
      }
      clock_->OnPeriod(from, at_stamp);
      last_read_ = -1;
      // The server plays on a little after this (PulseAudio resumes its
      // sink, PipeWire waits for its next graph cycle: 0.5-1 ms and up to
      // 5.3 ms here). The notes that wake it keep their lengths: the clock
      // follows that lag only once they have ended.
      clock_->HoldLate(true);
      hold_since_ns_ = now;
      keys_at_wake_ = ahead_->keys_down();
      // The margin a rewrite needs is already there: these writes reach
      // the server before the uncork does, and it plays on later than the
      // clock says by the time that takes. So they go in that much
      // earlier, all alike, until the clock follows the server again.
      wake_lead_ = delay_;
      wake_lag_ = 0;
    }
    ahead_->Forget(wake_at_);
    last_at_ = std::min(last_at_, wake_at_);
    uncork_ = true;
    if (look_event_) wake_.StartLooking(now);
    Poke();
    return wake_at_;
  }

  // Main loop thread: the queued writes into the rendering, and what they
  // change sent again.
  // reachable: the first sample the server may take, where known better
  // than the clock knows it.
  void TakeWrites(int64_t now, int64_t reachable = -1) {
    if (!stream_) return;
    // The server may take any sample from here on at once.
    if (reachable < 0) reachable = clock_ ? clock_->ToSample(now) - wake_lag_ : 0;
    int64_t earliest = std::numeric_limits<int64_t>::max();
    while (const TimedWrite* w = queue_.Front()) {
      int64_t at = ahead_->end();
      if (clock_) {
        at = clock_->ToSample(w->stamp_ns) + delay_ - wake_lead_;
        if (at < reachable) {
          at = reachable;
          // Writes from before the stream played go in at its start; a
          // later one came after its time, because this thread was held
          // up: a longer delay keeps the next notes' lengths.
          if (w->stamp_ns >= clock_start_ns_) {
            CountersFor().late_writes.fetch_add(1, std::memory_order_relaxed);
            if (delay_sizer_.OnDropout(now)) SetDelay(delay_sizer_.frames());
          }
        }
      }
      // Never before an earlier write: the mapping may step back a little
      // when it follows the server, and the delay may shrink.
      at = std::max(at, last_at_);
      last_at_ = at;
      last_write_ns_ = now;
      ahead_->Add(at, w->reg, w->val);
      earliest = std::min(earliest, at);
      queue_.Pop();
    }
    if (earliest < ahead_->end()) {
      int64_t from = 0;
      if (ahead_->RenderAgain(earliest, &again_, &from) && !again_.empty()) {
        const size_t bytes = again_.size() * sizeof(int16_t);
        pa_->write(stream_, again_.data(), bytes, nullptr, -static_cast<int64_t>(bytes),
                   PA_SEEK_RELATIVE);
        CountersFor().rewrites.fetch_add(1, std::memory_order_relaxed);
      }
    }
  }

  void SetDelay(int frames) {
    delay_ = frames;
    CountersFor().delay_frames.store(frames, std::memory_order_relaxed);
  }

  // Main loop thread: the server asks for n more samples.
  void Fill(size_t n) {
    if (!priority_asked_) {
      priority_asked_ = true;
      wake_.Adopt();
      // Where the process may not set it itself, the keeper asks rtkit.
      if (!AskRealtimeForThisThread()) sound_tid_.store(gettid(), std::memory_order_release);
    }
    const int64_t now = SteadyNowNs();
    // The server asks for what it took since it last asked, so its queue
    // holds its target length less n: the first sample it has not taken
    // is that far before the end. Asking comes after taking, never before,
    // so the clock follows the earliest requests (as it follows a device's
    // periods).
    const pa_buffer_attr* attr = pa_->get_buffer_attr(stream_);
    const int64_t target = attr ? attr->tlength / sizeof(int16_t) : held_frames_;
    int64_t next_taken = ahead_->end() + static_cast<int64_t>(n) - target;
    const bool first = !clock_;
    if (await_first_take_) {
      // The server's first request after the uncork follows its first
      // taking: how soon after the stamp it could be.
      await_first_take_ = false;
      const int64_t took = UsToFrames((now - wake_from_ns_) / 1000);
      least_first_take_ = least_first_take_ < 0 ? took : std::min(least_first_take_, took);
    }
    if (first) {
      clock_ = std::make_unique<SampleClock>(kRate, 0, UsToFrames(kRequestUs));
      clock_start_ns_ = now;
      delay_sizer_.Started(now);
    }
    // Through PipeWire only the first request anchors the clock.
    if (first || !on_pipewire_) clock_->OnPeriod(now, next_taken);
    if (on_pipewire_) {
      // PipeWire's pulse server can lose a request after a stall, and then
      // asks a graph cycle behind for good; its read index, asked for
      // often, is what it really took.
      next_taken = std::min(next_taken, clock_->ToSample(now));
      if (!timing_asked_) {
        if (pa_operation* op = pa_->update_timing(stream_, &PulseOutput::OnTiming, this)) {
          pa_->operation_unref(op);
          timing_asked_ = true;
        }
      }
    }
    last_next_taken_ = next_taken;
    TakeWrites(now);
    if (hold_since_ns_ != 0 &&
        ((ahead_->keys_down() & ~keys_at_wake_) == 0 || now - hold_since_ns_ > kMaxHoldNs)) {
      // The notes keyed since waking have ended: the clock follows the
      // server again.
      clock_->HoldLate(false);
      hold_since_ns_ = 0;
      wake_lead_ = 0;
      wake_lag_ = 0;
    }
    // Back to a shorter delay only while nothing sounds or is being played.
    if (ahead_->keys_down() == 0 && now - last_write_ns_ > kDelayShrinkQuietNs &&
        delay_sizer_.OnTick(now)) {
      SetDelay(delay_sizer_.frames());
    }
    fill_.resize(n);
    ahead_->Render(fill_.data(), static_cast<int64_t>(n));
    pa_->write(stream_, fill_.data(), n * sizeof(int16_t), nullptr, 0, PA_SEEK_RELATIVE);
    // What the server has taken is not rendered again.
    ahead_->Forget(next_taken);
    // Quiet long enough: sleep. The chip's own state decides, not the time
    // since a write: a held note never sleeps, a released one does once
    // its envelope is at rest.
    if (!ahead_->Quiet()) {
      quiet_from_ = -1;
    } else if (quiet_from_ < 0) {
      quiet_from_ = ahead_->end();
    } else if (ahead_->end() - quiet_from_ >= kQuietBeforeSleep && queue_.Front() == nullptr) {
      Sleep();
    }
  }

  const std::string core_name_;
  const PulseApi* pa_ = nullptr;
  SpscQueue<TimedWrite> queue_{Renderer::kQueueCapacity};
  SoundWake wake_;  // made on the first writer's thread: its cores are the sound thread's
  std::atomic<bool> silent_{false};
  std::mutex write_mu_;                   // the queue's producer side and fallback_
  std::unique_ptr<ChipOutput> fallback_;  // SDL's, when the server did not take us
  // Set up by the keeper before the main loop runs our callbacks; then the
  // main loop's own.
  std::unique_ptr<RenderAhead> ahead_;
  // From a write's stamp to the sample it goes in at, beyond the first one
  // the server has not taken: time for a rewrite to reach it. Longer after
  // a write came too late, and short again after 20 s without one.
  int64_t delay_ = UsToFrames(kMarginUs);
  StreamSizer delay_sizer_{StreamSizer::Settings{static_cast<int>(UsToFrames(kMarginUs)),
                                                 static_cast<int>(UsToFrames(kMaxDelayUs))}};
  int64_t last_at_ = 0;
  int64_t last_write_ns_ = 0;
  bool on_pipewire_ = false;     // PipeWire's pulse server: clock from its read index
  int64_t quiet_from_ = -1;      // rendered quiet from this sample on; -1 while not
  bool asleep_ = false;          // corked, until the next write
  bool uncork_ = false;          // woken: uncork after the rewrite
  int64_t wake_at_ = 0;          // asleep: the first sample the server has not taken
  int64_t last_next_taken_ = 0;  // the same, at the last request
  int64_t hold_since_ns_ = 0;    // woken: the clock holds until these keys end
  int64_t wake_lead_ = 0;        // meanwhile, how much earlier than delay_ writes go in
  int64_t wake_lag_ = 0;         // and how far the server is at least behind the clock
  int64_t wake_from_ns_ = 0;     // the stamp the clock started again from
  unsigned keys_at_wake_ = 0;
  int64_t last_read_ = -1;                // PipeWire: the read index it last reported
  int64_t cycle_ = 0;                     // and the smallest step it took
  bool await_first_take_ = false;         // PipeWire, uncorked: its first request is next
  int64_t least_first_take_ = -1;         // the least time from stamp to that, in frames
  std::atomic<bool> asleep_flag_{false};  // asleep_, for the keeper
  bool timing_asked_ = false;             // a timing update is on its way
  std::unique_ptr<SampleClock> clock_;    // from the first request on
  int64_t clock_start_ns_ = 0;
  std::vector<int16_t> fill_, again_;
  bool priority_asked_ = false;
  std::atomic<pid_t> sound_tid_{0};  // the sound thread, once it needs rtkit
  uint32_t dropouts_ = 0;            // under the loop's lock
  uint32_t seen_dropouts_ = 0;       // the keeper's
  int held_frames_ = 0;
  StreamSizer sizer_{StreamSizer::Settings{kBaseHeld, kBaseHeld* kMaxGrowth}};
  pa_threaded_mainloop* loop_ = nullptr;  // made and freed under mu_
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  pa_io_event* wake_event_ = nullptr;
  pa_io_event* look_event_ = nullptr;  // the timer the stream's looks at the queue follow
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  // The keeper waits on these alone, so that a callback may wake it while
  // the keeper holds the loop's lock.
  std::mutex poke_mu_;
  std::condition_variable poke_;
  bool poked_ = false;
  WritePause pause_;    // the keeper connects once the writes pause
  std::thread keeper_;  // last: starts once the rest exists
};

}  // namespace

std::unique_ptr<ChipOutput> OpenSoundOutput(const std::string& core_name) {
  // Rendering again needs a chip whose state can be saved.
  if (core_name == "nuked" && PulseServerInReach()) {
    // Should SDL take over (a server that refuses the card), it sets this
    // from the keeper thread: made now, on the caller's thread, the variable
    // then only changes its value. Empty, libpulse ignores it.
    if (!std::getenv("PULSE_LATENCY_MSEC")) setenv("PULSE_LATENCY_MSEC", "", 1);
    return std::make_unique<PulseOutput>(core_name);
  }
  return OpenSdlOutput(core_name);
}

}  // namespace inpout
