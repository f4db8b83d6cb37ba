// The emulated chip played through the sound system with SDL2.
#include <SDL.h>
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "card.h"
#include "runtime_library.h"

namespace inpout {
namespace {

std::atomic<OutputTap> g_tap{nullptr};
std::atomic<void*> g_tap_ctx{nullptr};

constexpr int kPreferredRate = 48000;
constexpr int kMaxPeriod = 256;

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
};

struct SdlLoad {
  SdlApi api;
  bool ok = false;
  std::string error;
};

// Loaded once per process. Never freed, so that it stays valid for the
// library's own destructor at process end.
const SdlApi* LoadSdl(std::string* error) {
  static const SdlLoad* const load = [] {
    auto* l = new SdlLoad;
    void* lib = OpenRuntimeLibrary("libSDL2-2.0.so.0", &l->error);
    SdlApi& a = l->api;
    l->ok = lib && Resolve(lib, "SDL_SetHint", a.SetHint, &l->error) &&
            Resolve(lib, "SDL_GetError", a.GetError, &l->error) &&
            Resolve(lib, "SDL_InitSubSystem", a.InitSubSystem, &l->error) &&
            Resolve(lib, "SDL_QuitSubSystem", a.QuitSubSystem, &l->error) &&
            Resolve(lib, "SDL_GetDefaultAudioInfo", a.GetDefaultAudioInfo, &l->error) &&
            Resolve(lib, "SDL_OpenAudioDevice", a.OpenAudioDevice, &l->error) &&
            Resolve(lib, "SDL_PauseAudioDevice", a.PauseAudioDevice, &l->error) &&
            Resolve(lib, "SDL_CloseAudioDevice", a.CloseAudioDevice, &l->error);
    return l;
  }();
  if (!load->ok) {
    *error = load->error;
    return nullptr;
  }
  return &load->api;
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
class SdlOutput final : public ChipOutput {
 public:
  explicit SdlOutput(std::string core_name)
      : core_name_(std::move(core_name)), opener_([this] { OpenInBackground(); }) {}

  ~SdlOutput() override { Shutdown(); }

  void Write(const TimedWrite& w) override {
    // Waits while the queue is full, unless nothing will ever consume it.
    while (!renderer_.TryPush(w)) {
      if (silent_.load(std::memory_order_acquire)) return;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }

  void Shutdown() override {
    stopping_.store(true, std::memory_order_release);
    // The device is either open and running, failed, or not started after
    // all once the opener is done.
    if (opener_.joinable()) opener_.join();
    CloseDevice();
  }

 private:
  void OpenInBackground() {
    std::string error;
    if (!Open(&error)) {
      CloseDevice();
      silent_.store(true, std::memory_order_release);
      Warn("no sound, the emulated chip runs silently (" + error + ")");
    }
  }

  bool Open(std::string* error) {
    sdl_ = LoadSdl(error);
    if (!sdl_) return false;
    QuietAlsa quiet;
    // The card lives inside someone else's program: SIGINT and SIGTERM must
    // keep ending it, so SDL may not take them over.
    sdl_->SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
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
    SDL_AudioSpec want{};
    want.freq = rate;
    want.format = AUDIO_S16SYS;
    want.channels = 1;
    // About 5 ms: a whole number of milliseconds at 48 kHz, which keeps
    // timer-driven drivers (the dummy one) close to real time.
    want.samples = static_cast<Uint16>(std::min(kMaxPeriod, rate / 200));
    want.callback = &SdlOutput::Callback;
    want.userdata = this;
    SDL_AudioSpec have{};
    device_ = sdl_->OpenAudioDevice(nullptr, 0, &want, &have, SDL_AUDIO_ALLOW_FREQUENCY_CHANGE);
    if (device_ == 0) {
      *error = sdl_->GetError();
      return false;
    }
    renderer_.AttachCore(ChipCore::Create(core_name_, have.freq));
    // A write must be queued before the period holding its sample is
    // rendered: one period, plus a quarter millisecond for callback jitter.
    clock_ = std::make_unique<SampleClock>(have.freq, have.samples + have.freq / 4000);
    // Starting the device hands the core and clock to the audio thread.
    if (!stopping_.load(std::memory_order_acquire)) sdl_->PauseAudioDevice(device_, 0);
    return true;
  }

  // On the opener thread, or after it has been joined.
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
    const int64_t now = SteadyNowNs();
    clock_->OnPeriod(now, renderer_.position());
    // The chip core saturates its own mix, so its samples go out as they are.
    renderer_.Render(out, n, [this](int64_t stamp) { return clock_->ToSample(stamp); });
    if (OutputTap tap = g_tap.load(std::memory_order_acquire)) {
      tap(g_tap_ctx.load(std::memory_order_relaxed), out, n, renderer_.rate(), now);
    }
  }

  const std::string core_name_;
  Renderer renderer_{nullptr};  // its core is attached once the rate is known
  std::unique_ptr<SampleClock> clock_;
  const SdlApi* sdl_ = nullptr;  // set by the opener thread
  SDL_AudioDeviceID device_ = 0;
  bool sdl_inited_ = false;
  std::atomic<bool> silent_{false};    // the device could not be opened
  std::atomic<bool> stopping_{false};  // Shutdown has begun
  std::thread opener_;                 // last: starts once the rest exists
};

}  // namespace

void SetSdlOutputTap(OutputTap tap, void* ctx) {
  g_tap_ctx.store(ctx, std::memory_order_relaxed);
  g_tap.store(tap, std::memory_order_release);
}

std::unique_ptr<ChipOutput> OpenSdlOutput(const std::string& core_name) {
  return std::make_unique<SdlOutput>(core_name);
}

}  // namespace inpout
