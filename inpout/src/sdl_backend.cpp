// The emulated chip played through the sound system with SDL2.
#include <SDL.h>
#include <dlfcn.h>

#include <algorithm>
#include <atomic>

#include "card.h"

namespace inpout {
namespace {

std::atomic<OutputTap> g_tap{nullptr};
std::atomic<void*> g_tap_ctx{nullptr};

constexpr int kPreferredRate = 48000;
constexpr int kMaxPeriod = 256;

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

class SdlOutput final : public ChipOutput {
 public:
  bool Open(const std::string& core_name, std::string* error) {
    QuietAlsa quiet;
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
      *error = SDL_GetError();
      return false;
    }
    sdl_inited_ = true;
    int rate = kPreferredRate;
    SDL_AudioSpec preferred{};
    if (SDL_GetDefaultAudioInfo(nullptr, &preferred, 0) == 0 && preferred.freq > 0) {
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
    device_ = SDL_OpenAudioDevice(nullptr, 0, &want, &have, SDL_AUDIO_ALLOW_FREQUENCY_CHANGE);
    if (device_ == 0) {
      *error = SDL_GetError();
      return false;
    }
    auto core = ChipCore::Create(core_name, have.freq);
    renderer_ = std::make_unique<Renderer>(std::move(core));
    // A write must be queued before the period holding its sample is
    // rendered: one period, plus a quarter millisecond for callback jitter.
    clock_ = std::make_unique<SampleClock>(have.freq, have.samples + have.freq / 4000);
    SDL_PauseAudioDevice(device_, 0);
    return true;
  }

  ~SdlOutput() override { Shutdown(); }

  void Write(const TimedWrite& w) override { renderer_->Push(w); }

  void Shutdown() override {
    if (device_ != 0) {
      SDL_CloseAudioDevice(device_);  // joins the audio thread
      device_ = 0;
    }
    if (sdl_inited_) {
      SDL_QuitSubSystem(SDL_INIT_AUDIO);
      sdl_inited_ = false;
    }
  }

 private:
  static void Callback(void* self, Uint8* stream, int len) {
    static_cast<SdlOutput*>(self)->Fill(reinterpret_cast<int16_t*>(stream),
                                        len / static_cast<int>(sizeof(int16_t)));
  }

  void Fill(int16_t* out, int n) {
    const int64_t now = SteadyNowNs();
    clock_->OnPeriod(now, renderer_->position());
    // The chip core saturates its own mix, so its samples go out as they are.
    renderer_->Render(out, n, [this](int64_t stamp) { return clock_->ToSample(stamp); });
    if (OutputTap tap = g_tap.load(std::memory_order_acquire)) {
      tap(g_tap_ctx.load(std::memory_order_relaxed), out, n, renderer_->rate(), now);
    }
  }

  SDL_AudioDeviceID device_ = 0;
  bool sdl_inited_ = false;
  std::unique_ptr<Renderer> renderer_;
  std::unique_ptr<SampleClock> clock_;
};

}  // namespace

void SetSdlOutputTap(OutputTap tap, void* ctx) {
  g_tap_ctx.store(ctx, std::memory_order_relaxed);
  g_tap.store(tap, std::memory_order_release);
}

std::unique_ptr<ChipOutput> OpenSdlOutput(const std::string& core_name) {
  auto out = std::make_unique<SdlOutput>();
  std::string error;
  if (!out->Open(core_name, &error)) {
    out->Shutdown();
    Warn("no sound, the emulated chip runs silently (" + error + ")");
    return nullptr;
  }
  return out;
}

}  // namespace inpout
