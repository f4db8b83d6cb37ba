// The emulated chip recorded to a WAV file on the wall-clock timeline,
// starting at the first access. The header is rewritten with every block,
// so the file is complete whenever the process happens to end.
#include <sndfile.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "card.h"
#include "runtime_library.h"

namespace inpout {
namespace {

constexpr int kWavRate = 48000;
// Rendering stays this far behind now, so that a write stamped just before
// a render pass is never too late for it.
constexpr int64_t kRenderLagNs = 20'000'000;
constexpr auto kRenderEvery = std::chrono::milliseconds(5);

// The libsndfile functions the recorder calls. libsndfile is not linked: it
// is loaded only when a recording is asked for.
struct SndfileApi {
  decltype(&sf_open) open = nullptr;
  decltype(&sf_command) command = nullptr;
  decltype(&sf_write_short) write_short = nullptr;
  decltype(&sf_close) close = nullptr;
  decltype(&sf_strerror) strerror = nullptr;
};

// Loaded once per process and never freed, like the library itself.
const SndfileApi* LoadSndfile(std::string* error) {
  static std::mutex mu;
  static const SndfileApi* api = nullptr;
  std::lock_guard lock(mu);
  if (api) return api;
  void* lib = OpenRuntimeLibrary("libsndfile.so.1", error);
  SndfileApi a;
  if (!lib || !Resolve(lib, "sf_open", a.open, error) ||
      !Resolve(lib, "sf_command", a.command, error) ||
      !Resolve(lib, "sf_write_short", a.write_short, error) ||
      !Resolve(lib, "sf_close", a.close, error) ||
      !Resolve(lib, "sf_strerror", a.strerror, error)) {
    return nullptr;
  }
  api = new SndfileApi(a);
  return api;
}

class WavOutput final : public ChipOutput {
 public:
  WavOutput(const SndfileApi& sf, SNDFILE* file, std::unique_ptr<ChipCore> core)
      : sf_(sf), file_(file), renderer_(std::move(core)), origin_ns_(SteadyNowNs()) {
    block_.resize(ChipCore::kMaxChunk * 8);
    thread_ = std::thread([this] { Run(); });
  }

  ~WavOutput() override { Shutdown(); }

  void Write(const TimedWrite& w) override { renderer_.Push(w); }

  void Shutdown() override {
    {
      std::lock_guard lock(mu_);
      if (stop_) return;
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
    RenderUntil(SteadyNowNs());
    sf_.close(file_);
    file_ = nullptr;
  }

 private:
  int64_t ToSample(int64_t stamp_ns) const {
    const __int128 ns = stamp_ns - origin_ns_;
    return static_cast<int64_t>((ns * kWavRate + 500'000'000) / 1'000'000'000);
  }

  void RenderUntil(int64_t now_ns) {
    const int64_t target = ToSample(now_ns);
    while (renderer_.position() < target) {
      const int64_t n =
          std::min<int64_t>(target - renderer_.position(), static_cast<int64_t>(block_.size()));
      renderer_.Render(block_.data(), n, [this](int64_t s) { return ToSample(s); });
      sf_.write_short(file_, block_.data(), n);
    }
  }

  void Run() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      lock.unlock();
      RenderUntil(SteadyNowNs() - kRenderLagNs);
      lock.lock();
      cv_.wait_for(lock, kRenderEvery, [this] { return stop_; });
    }
  }

  const SndfileApi& sf_;
  SNDFILE* file_;
  Renderer renderer_;
  const int64_t origin_ns_;
  std::vector<int16_t> block_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<ChipOutput> OpenWavOutput(const std::string& path, const std::string& core_name) {
  std::string error;
  const SndfileApi* sf = LoadSndfile(&error);
  if (!sf) Fatal("cannot record to KLANGVIK_WAV=\"" + path + "\": " + error);
  SF_INFO info{};
  info.samplerate = kWavRate;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* file = sf->open(path.c_str(), SFM_WRITE, &info);
  if (!file) {
    Fatal("cannot record to KLANGVIK_WAV=\"" + path + "\": " + sf->strerror(nullptr));
  }
  sf->command(file, SFC_SET_UPDATE_HEADER_AUTO, nullptr, SF_TRUE);
  return std::make_unique<WavOutput>(*sf, file, ChipCore::Create(core_name, kWavRate));
}

}  // namespace inpout
