// The emulated chip played through the sound system with SDL2.
#include <SDL.h>
#include <dlfcn.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/card.h"
#include "common/clock.h"
#include "common/diagnostics.h"
#include "common/runtime_library.h"
#include "emulated/renderer.h"
#include "outputs/measurements.h"
#include "outputs/outputs.h"
#include "outputs/stream_sizer.h"

namespace inpout {
namespace {

std::atomic<OutputTap> g_tap{nullptr};
std::atomic<void*> g_tap_ctx{nullptr};

constexpr int kPreferredRate = 48000;
constexpr int kMaxPeriod = 256;
// A quiet machine's period, about 5 ms: a whole number of milliseconds at
// 48 kHz, which keeps timer-driven drivers (the dummy one) close to real
// time.
constexpr int kPeriodsPerSecond = 200;
// Under heavy load a period may grow to 64 times the quiet one, about
// 320 ms: on a kernel without preemption, an fsync-heavy load was seen to
// wake even a realtime thread 22-28 ms late, and only a stream of a few
// hundred milliseconds rode that out.
constexpr int kMaxGrowth = 64;
// The longest cycle PipeWire's graph runs by default (default.clock.max-quantum
// in its pipewire.conf).
constexpr int kPipeWireMaxQuantum = 2048;
// A period this late ran the stream dry whatever it held (the clock
// resynchronises after such a stall, so the detector would not see it),
// unless the server holds more than this.
constexpr int64_t kStallNs = 20'000'000;
// How long no key may have been down before the stream may shrink: 100 ms
// after the last one has been heard. A key-on is heard after the period
// rendered ahead and what the server holds; one more period is a margin.
constexpr int64_t kShrinkWhenSilentNs = 100'000'000;
// What a PulseAudio server holds for us, in quiet-machine periods. SDL asks
// the server to hold one period, so a wake-up of its audio thread one
// period late runs the stream dry; with two, only twice that does.
// Measured through a real server on a quiet 2-core machine: with one (5 ms)
// notes of 4.9 s had gaps, with two (10 ms) fewer, at about 5 ms more delay.
constexpr int kServerPeriods = 2;
// Given PULSE_LATENCY_MSEC, libpulse lets the server split what it holds in
// four: a quarter is the sink's own latency, three quarters wait in our
// stream's queue, and the server asks for more a quarter at a time. SDL's
// driver writes a period only once a whole period is free, so with a period
// of half what is held the queue is down to a quarter (2.5 ms of 10) when
// the audio thread is woken; with a period of a quarter it is still half
// full, and a key-on is heard a quarter sooner.
constexpr int kHeldPeriods = 4;
// libpulse reads this when a stream connects (SDL has no setting for it).
constexpr const char* kPulseLatencyVar = "PULSE_LATENCY_MSEC";
// How often the keeper thread looks at the device.
constexpr auto kKeeperTick = std::chrono::milliseconds(50);
// SDL's own PipeWire client (SDL 2.26, which it picks where PipeWire runs)
// does not report a server that went away: its audio thread just stops
// asking for sound, and the queue of writes would fill and wait for ever.
// A running device that has asked for nothing this long, far longer than
// the longest period (320 ms) or any wake-up seen under load, is gone.
constexpr int64_t kDeviceSilentNs = 2'000'000'000;
// A keeper tick this late means the whole process was held up (stopped,
// or a machine that froze); the audio thread gets its time again from then.
constexpr int64_t kProcessHeldNs = 500'000'000;

// The SDL2 functions the backend calls, resolved when the opener thread
// first needs them: SDL2 is not linked, so loading the card stays cheap.
struct SdlApi {
  decltype(&SDL_SetHint) SetHint = nullptr;
  decltype(&SDL_GetError) GetError = nullptr;
  decltype(&SDL_InitSubSystem) InitSubSystem = nullptr;
  decltype(&SDL_QuitSubSystem) QuitSubSystem = nullptr;
  decltype(&SDL_GetDefaultAudioInfo) GetDefaultAudioInfo = nullptr;
  decltype(&SDL_OpenAudioDevice) OpenAudioDevice = nullptr;
  decltype(&SDL_PauseAudioDevice) PauseAudioDevice = nullptr;
  decltype(&SDL_CloseAudioDevice) CloseAudioDevice = nullptr;
  decltype(&SDL_GetAudioDeviceStatus) GetAudioDeviceStatus = nullptr;
  decltype(&SDL_GetCurrentAudioDriver) GetCurrentAudioDriver = nullptr;
};

const SdlApi* LoadSdl(std::string* error) {
  return LoadRuntimeApi<SdlApi>(
      "libSDL2-2.0.so.0",
      [](void* lib, SdlApi& a, std::string* e) {
        return Resolve(lib, "SDL_SetHint", a.SetHint, e) &&
               Resolve(lib, "SDL_GetError", a.GetError, e) &&
               Resolve(lib, "SDL_InitSubSystem", a.InitSubSystem, e) &&
               Resolve(lib, "SDL_QuitSubSystem", a.QuitSubSystem, e) &&
               Resolve(lib, "SDL_GetDefaultAudioInfo", a.GetDefaultAudioInfo, e) &&
               Resolve(lib, "SDL_OpenAudioDevice", a.OpenAudioDevice, e) &&
               Resolve(lib, "SDL_PauseAudioDevice", a.PauseAudioDevice, e) &&
               Resolve(lib, "SDL_CloseAudioDevice", a.CloseAudioDevice, e) &&
               Resolve(lib, "SDL_GetAudioDeviceStatus", a.GetAudioDeviceStatus, e) &&
               Resolve(lib, "SDL_GetCurrentAudioDriver", a.GetCurrentAudioDriver, e);
      },
      error);
}

// ALSA prints several lines of its own when there is no card; our one line
// says it better. Silence it while SDL probes, if ALSA is loaded at all.
class QuietAlsa {
 public:
  QuietAlsa() {
    lib_ = dlopen("libasound.so.2", RTLD_LAZY | RTLD_NOLOAD);
    if (!lib_) lib_ = dlopen("libasound.so.2", RTLD_LAZY);
    if (lib_) set_ = reinterpret_cast<SetHandler>(dlsym(lib_, "snd_lib_error_set_handler"));
    if (set_) set_(reinterpret_cast<void*>(&Ignore));
  }
  ~QuietAlsa() {
    if (set_) set_(nullptr);
    if (lib_) dlclose(lib_);
  }

 private:
  using SetHandler = int (*)(void*);
  static void Ignore(const char*, int, const char*, int, const char*, ...) {}
  void* lib_ = nullptr;
  SetHandler set_ = nullptr;
};

// Opening the device (SDL's audio init, the sound system's probing) takes
// milliseconds, so it happens on a thread of its own, started at the first
// access: the caller goes on at once. Writes are stamped and queued from the
// start; the sample clock starts with the device's first period, so writes
// stamped before it go in at its first sample.
//
// That thread then keeps the device: it notices when the sound server or
// device goes away (one line, then the chip runs silently), and when the
// audio thread has seen the stream run dry it reopens the device with a
// longer stream (see StreamSizer), and a shorter one again once all is
// quiet. Through libpulse the stream grows by what the server holds, at the
// same short period: a key-on then waits for one period and what is held.
// Elsewhere (SDL's own PipeWire client, ALSA, or a latency the user set)
// the period itself grows, and a key-on waits for about three of them. A
// reopen opens the new device before closing the old one, so the switch
// costs only what the old stream still held.
class SdlOutput final : public ChipOutput {
 public:
  explicit SdlOutput(std::string core_name)
      : core_name_(std::move(core_name)),
        set_pulse_latency_(ClaimPulseLatency()),
        keeper_([this] { Keep(); }) {}

  ~SdlOutput() override { Shutdown(); }

  // Unless the user has set it, the variable is made here, on the caller's
  // thread before the keeper starts (or, where SDL takes over from the
  // card's own PulseAudio client, made empty before that started, which
  // libpulse ignores); the keeper only changes its value, which leaves the
  // environment's table as it is for other threads.
  static bool ClaimPulseLatency() {
    const char* set = std::getenv(kPulseLatencyVar);
    if (set != nullptr && *set != '\0') return false;
    setenv(kPulseLatencyVar, std::to_string(kServerPeriods * 1000 / kPeriodsPerSecond).c_str(), 1);
    return true;
  }

  void Write(const TimedWrite& w) override {
    pause_.Wrote(w.stamp_ns);
    // Waits while the queue is full, unless nothing will ever consume it.
    while (!renderer_.TryPush(w)) {
      if (silent_.load(std::memory_order_acquire)) return;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }

  void Shutdown() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_.store(true, std::memory_order_release);
    }
    wake_.notify_all();
    // The device is either open and running, failed, or not started after
    // all once the keeper is done.
    if (keeper_.joinable()) keeper_.join();
    CloseDevice();
  }

 private:
  void Keep() {
    pause_.Wait(stopping_);
    // The program's writes from here on fault no page of the queue in.
    renderer_.PopulateQueue();
    std::string error;
    if (!Open(&error)) {
      CloseDevice();
      silent_.store(true, std::memory_order_release);
      Warn("no sound, the emulated chip runs silently (" + error + ")");
      return;
    }
    uint32_t seen = dropouts_.load(std::memory_order_relaxed);
    int64_t last_tick = SteadyNowNs();
    std::unique_lock<std::mutex> lock(mutex_);
    while (!wake_.wait_for(lock, kKeeperTick,
                           [this] { return stopping_.load(std::memory_order_acquire); })) {
      const int64_t now = SteadyNowNs();
      if (now - last_tick > kProcessHeldNs) last_fill_ns_.store(now, std::memory_order_relaxed);
      last_tick = now;
      const bool stopped = sdl_->GetAudioDeviceStatus(device_) == SDL_AUDIO_STOPPED;
      const bool mute = !stopped && !paced_by_timer_ &&
                        now - last_fill_ns_.load(std::memory_order_relaxed) > kDeviceSilentNs;
      if (stopped || mute) {
        // SDL's audio thread goes on at the device's pace (or not at all),
        // discarding what it is given; writes that find the queue full are
        // dropped, so nothing waits.
        silent_.store(true, std::memory_order_release);
        std::string why =
            "no sound asked for in " + std::to_string(kDeviceSilentNs / 1'000'000'000) + " s";
        if (stopped) {
          const char* error = sdl_->GetError();
          why = error ? error : "";
        }
        Warn(std::string("the sound server or device went away during the run") +
             (why.empty() ? std::string() : " (" + why + ")") +
             "; the emulated chip goes on silently, restart the program to hear it again");
        return;
      }
      if (!sizer_) continue;
      const uint32_t dropouts = dropouts_.load(std::memory_order_relaxed);
      // Kept so that a size the device refuses is not taken for the one
      // in use.
      const StreamSizer before = *sizer_;
      bool resize = false;
      if (dropouts != seen) {
        seen = dropouts;
        resize = sizer_->OnDropout(now);
      } else if (now - last_key_down_ns_.load(std::memory_order_relaxed) >
                 kShrinkWhenSilentNs + in_flight_ns_.load(std::memory_order_relaxed)) {
        // A switch loses what the old stream still held: step down only
        // while no key is down (a released note's tail may be cut).
        resize = sizer_->OnTick(now);
      }
      if (resize && !Reopen()) *sizer_ = before;
    }
  }

  bool Open(std::string* error) {
    sdl_ = LoadSdl(error);
    if (!sdl_) return false;
    QuietAlsa quiet;
    // The card lives inside someone else's program: SIGINT and SIGTERM must
    // keep ending it, so SDL may not take them over.
    sdl_->SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    // SDL's audio thread asks for "time critical" priority; with this it
    // asks rtkit (over D-Bus) for the realtime class a desktop grants sound
    // threads. Where rtkit refuses or is absent, AskRealtimeForThisThread tries the
    // direct way; where neither is granted the thread runs on as it is.
    sdl_->SetHint(SDL_HINT_THREAD_FORCE_REALTIME_TIME_CRITICAL, "1");
    if (sdl_->InitSubSystem(SDL_INIT_AUDIO) != 0) {
      *error = sdl_->GetError();
      return false;
    }
    sdl_inited_ = true;
    int rate = kPreferredRate;
    SDL_AudioSpec preferred{};
    if (sdl_->GetDefaultAudioInfo(nullptr, &preferred, 0) == 0 && preferred.freq > 0) {
      rate = preferred.freq;
    }
    int base = std::min(kMaxPeriod, rate / kPeriodsPerSecond);
    // A driver that only paces itself by a timer never runs dry; only a
    // real stream needs to adapt.
    const char* driver = sdl_->GetCurrentAudioDriver();
    const bool sdl_pipewire = driver && std::strcmp(driver, "pipewire") == 0;
    if (sdl_pipewire) {
      // PipeWire runs its graph in cycles of a power of two, the asked
      // latency rounded down to one (clock.power-of-two-quantum in its
      // pipewire.conf), and SDL's client hands it one whole period per
      // buffer: periods of 240 in cycles of 128 split buffers across
      // cycles: the sink heard gaps in 8 of 60 notes, against 2 of 60 with
      // 256. A power of two makes one period one cycle, and doubling
      // keeps it so.
      base = static_cast<int>(std::bit_ceil(static_cast<unsigned>(base)));
    }
    paced_by_timer_ =
        driver && (std::strcmp(driver, "dummy") == 0 || std::strcmp(driver, "disk") == 0);
    grow_held_ = set_pulse_latency_ && driver && std::strcmp(driver, "pulseaudio") == 0;
    const int held = kServerPeriods * base;
    const int period = grow_held_ ? held / kHeldPeriods : base;
    SDL_AudioSpec have{};
    device_ = OpenDevice(rate, period, held, SDL_AUDIO_ALLOW_FREQUENCY_CHANGE, &have);
    if (device_ == 0) {
      *error = sdl_->GetError();
      return false;
    }
    base_frames_ = have.samples;
    auto core = ChipCore::Create(core_name_, have.freq, error);
    if (!core) return false;
    renderer_.AttachCore(std::move(core));
    if (!paced_by_timer_) {
      // Through libpulse what grows is what the server holds; elsewhere the
      // period.
      const int start = grow_held_ ? held : have.samples;
      // A period longer than PipeWire's longest cycle is split across cycles.
      const int most = sdl_pipewire ? std::max(start, kPipeWireMaxQuantum) : start * kMaxGrowth;
      sizer_.emplace(StreamSizer::Settings{start, most});
      sizer_->Started(SteadyNowNs());
    }
    // Starting the device hands the core and clock to the audio thread.
    if (!stopping_.load(std::memory_order_acquire)) Start(have, held);
    return true;
  }

  // frames: the period; held_frames: what a PulseAudio server is asked to
  // hold, unless the user set that.
  SDL_AudioDeviceID OpenDevice(int rate, int frames, int held_frames, int allowed_changes,
                               SDL_AudioSpec* have) {
    if (set_pulse_latency_) {
      // Whole milliseconds, rounded up; a value the user set is left alone.
      const int64_t ms = (int64_t{held_frames} * 1000 + rate - 1) / rate;
      setenv(kPulseLatencyVar, std::to_string(ms).c_str(), 1);
    }
    SDL_AudioSpec want{};
    want.freq = rate;
    want.format = AUDIO_S16SYS;
    want.channels = 1;
    want.samples = static_cast<Uint16>(frames);
    want.callback = &SdlOutput::Callback;
    want.userdata = this;
    return sdl_->OpenAudioDevice(nullptr, 0, &want, have, allowed_changes);
  }

  // The device is open and paused; its audio thread has not called us yet.
  // held_frames: as asked of OpenDevice.
  void Start(const SDL_AudioSpec& have, int held_frames) {
    const int64_t period_ns = int64_t{have.samples} * 1'000'000'000 / have.freq;
    // Where we do not set it, assume the server holds two periods.
    if (!set_pulse_latency_) held_frames = 0;
    const int assumed_held = held_frames ? held_frames : kServerPeriods * have.samples;
    const int64_t held_ns = int64_t{assumed_held} * 1'000'000'000 / have.freq;
    in_flight_ns_.store(2 * period_ns + held_ns, std::memory_order_relaxed);
    // What the server holds is known only where we ask for it. The server
    // may ask for all of it at once, so a callback that late is not yet a
    // stall; nor is one a period late where periods are 20 ms or longer.
    stall_ns_ = std::max(kStallNs, held_ns + period_ns);
    // A write must be queued before the period holding its sample is
    // rendered: one period, plus a quarter millisecond for callback jitter.
    clock_ = std::make_unique<SampleClock>(have.freq, have.samples + have.freq / 4000, have.samples,
                                           paced_by_timer_, stall_ns_);
    // Judged once the stream has played through what it holds, with two
    // periods to spare.
    detector_ =
        std::make_unique<DropoutDetector>(have.freq, have.samples, assumed_held + 2 * have.samples);
    priority_asked_ = false;
    last_fill_ns_.store(SteadyNowNs(), std::memory_order_relaxed);
    CountersFor().period_frames.store(have.samples, std::memory_order_relaxed);
    CountersFor().held_frames.store(held_frames, std::memory_order_relaxed);
    CountersFor().rate.store(have.freq, std::memory_order_relaxed);
    sdl_->PauseAudioDevice(device_, 0);
  }

  // On the keeper thread: the same rate, the stream the sizer asks for. If
  // the new device cannot be had, the old one plays on (false).
  bool Reopen() {
    SDL_AudioSpec have{};
    const int size = sizer_->frames();
    const int held = grow_held_ ? size : kServerPeriods * size;
    const SDL_AudioDeviceID next =
        OpenDevice(renderer_.rate(), grow_held_ ? base_frames_ : size, held, 0, &have);
    if (next == 0) return false;
    sdl_->CloseAudioDevice(device_);  // joins the old audio thread
    device_ = next;
    Start(have, held);
    sizer_->Started(SteadyNowNs());
    CountersFor().resizes.fetch_add(1, std::memory_order_relaxed);
    return true;
  }

  // On the keeper thread, or after it has been joined.
  void CloseDevice() {
    if (device_ != 0) {
      sdl_->CloseAudioDevice(device_);  // joins the audio thread
      device_ = 0;
    }
    if (sdl_inited_) {
      sdl_->QuitSubSystem(SDL_INIT_AUDIO);
      sdl_inited_ = false;
    }
  }

  static void Callback(void* self, Uint8* stream, int len) {
    static_cast<SdlOutput*>(self)->Fill(reinterpret_cast<int16_t*>(stream),
                                        len / static_cast<int>(sizeof(int16_t)));
  }

  void Fill(int16_t* out, int n) {
    if (!priority_asked_) {
      priority_asked_ = true;
      AskRealtimeForThisThread();
    }
    const int64_t now = SteadyNowNs();
    last_fill_ns_.store(now, std::memory_order_relaxed);
    const int64_t late = clock_->OnPeriod(now, renderer_.position());
    const bool rose = detector_->OnPeriod(now, renderer_.position());
    if (rose || (detector_->settled() && late > stall_ns_)) {
      dropouts_.fetch_add(1, std::memory_order_relaxed);
      CountersFor().dropouts.fetch_add(1, std::memory_order_relaxed);
    }
    // The chip core saturates its own mix, so its samples go out as they are.
    renderer_.Render(out, n, [this](int64_t stamp) { return clock_->ToSample(stamp); });
    if (renderer_.keys_down() != 0) last_key_down_ns_.store(now, std::memory_order_relaxed);
    if (OutputTap tap = g_tap.load(std::memory_order_acquire)) {
      tap(g_tap_ctx.load(std::memory_order_relaxed), out, n, renderer_.rate(), now);
    }
  }

  const std::string core_name_;
  const bool set_pulse_latency_;  // the user has not set it
  Renderer renderer_{nullptr};    // its core is attached once the rate is known
  // Replaced only while no audio thread of ours runs.
  std::unique_ptr<SampleClock> clock_;
  std::unique_ptr<DropoutDetector> detector_;
  bool priority_asked_ = false;        // by this device's audio thread
  bool paced_by_timer_ = false;        // SDL's dummy or disk driver
  bool grow_held_ = false;             // the stream grows by what libpulse holds
  int base_frames_ = 0;                // the quiet-machine period
  int64_t stall_ns_ = kStallNs;        // a period this late ran the stream dry
  std::atomic<uint32_t> dropouts_{0};  // counted by the audio thread
  std::atomic<int64_t> last_key_down_ns_{0};
  std::atomic<int64_t> last_fill_ns_{0};  // the audio thread's last period
  std::atomic<int64_t> in_flight_ns_{0};  // from a write to its sound
  const SdlApi* sdl_ = nullptr;           // set by the keeper thread
  SDL_AudioDeviceID device_ = 0;
  bool sdl_inited_ = false;
  std::optional<StreamSizer> sizer_;   // only for streams that can run dry
  std::atomic<bool> silent_{false};    // no device, or it went away
  std::atomic<bool> stopping_{false};  // Shutdown has begun
  std::mutex mutex_;
  std::condition_variable wake_;
  WritePause pause_;    // the keeper opens the device once the writes pause
  std::thread keeper_;  // last: starts once the rest exists
};

}  // namespace

void SetSdlOutputTap(OutputTap tap, void* ctx) {
  g_tap_ctx.store(ctx, std::memory_order_relaxed);
  g_tap.store(tap, std::memory_order_release);
}

bool AskRealtimeThroughRtkit(int64_t tid) {
  std::string error;
  void* lib = OpenRuntimeLibrary("libSDL2-2.0.so.0", &error);
  decltype(&SDL_LinuxSetThreadPriorityAndPolicy) set = nullptr;
  if (!lib || !Resolve(lib, "SDL_LinuxSetThreadPriorityAndPolicy", set, &error)) return false;
  // As SDL's own audio thread asks with the hint in Open.
  return set(tid, SDL_THREAD_PRIORITY_TIME_CRITICAL, SCHED_RR) == 0;
}

std::unique_ptr<ChipOutput> OpenSdlOutput(const std::string& core_name) {
  return std::make_unique<SdlOutput>(core_name);
}

}  // namespace inpout
