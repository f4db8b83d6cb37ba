// One emulated chip's writes to two outputs: heard through the sound system
// and recorded at the same time, each at its own pace.
#include "common/card.h"
#include "outputs/outputs.h"

namespace inpout {
namespace {

class TeeOutput final : public ChipOutput {
 public:
  TeeOutput(std::unique_ptr<ChipOutput> first, std::unique_ptr<ChipOutput> second)
      : first_(std::move(first)), second_(std::move(second)) {}

  void BeginWrite() override {
    first_->BeginWrite();
    second_->BeginWrite();
  }

  void Write(const TimedWrite& w) override {
    first_->Write(w);
    second_->Write(w);
  }

  void Shutdown() override {
    first_->Shutdown();
    second_->Shutdown();
  }

 private:
  std::unique_ptr<ChipOutput> first_;
  std::unique_ptr<ChipOutput> second_;
};

}  // namespace

std::unique_ptr<ChipOutput> MakeTeeOutput(std::unique_ptr<ChipOutput> first,
                                          std::unique_ptr<ChipOutput> second) {
  return std::make_unique<TeeOutput>(std::move(first), std::move(second));
}

}  // namespace inpout
