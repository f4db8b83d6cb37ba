#include "emulated/render_ahead.h"

#include <algorithm>

namespace inpout {

RenderAhead::RenderAhead(std::unique_ptr<ChipCore> core, int save_every)
    : core_(std::move(core)), save_every_(std::max(1, save_every)) {}

void RenderAhead::Apply(const Entry& e) {
  core_->Write(e.reg, e.val);
  if (e.reg >= 0xB0 && e.reg <= 0xB8) {
    const unsigned bit = 1u << (e.reg - 0xB0);
    keys_ = e.val & 0x20 ? keys_ | bit : keys_ & ~bit;
  }
}

void RenderAhead::Add(int64_t at, uint16_t reg, uint8_t val) {
  at = std::max(at, oldest());
  if (at < pos_) {
    // Already rendered: it waits for RenderAgain, or goes in late.
    late_.push_back(Entry{at, reg, val});
    return;
  }
  Insert(Entry{at, reg, val});
}

void RenderAhead::Insert(const Entry& e) {
  // After any write already at the same sample: they go in in order.
  auto it = std::upper_bound(log_.begin(), log_.end(), e.at,
                             [](int64_t a, const Entry& x) { return a < x.at; });
  log_.insert(it, e);
}

void RenderAhead::SaveHere() {
  std::unique_ptr<ChipCore::Saved> state;
  if (!spare_.empty()) {
    state = std::move(spare_.back());
    spare_.pop_back();
  } else {
    state = std::make_unique<ChipCore::Saved>();
  }
  if (!core_->Save(state.get())) {
    spare_.push_back(std::move(state));
    return;
  }
  saved_.push_back(Point{pos_, keys_, std::move(state)});
}

void RenderAhead::Render(int16_t* out, int64_t n) {
  // Writes for the past that were not rendered again go in now, late but
  // not lost.
  for (Entry e : late_) {
    e.at = pos_;
    Insert(e);
  }
  late_.clear();
  int64_t done = 0;
  while (done < n) {
    // A state is saved before the writes at its sample go in, so that
    // rendering again from it takes them again.
    if (pos_ % save_every_ == 0 && (saved_.empty() || saved_.back().pos != pos_)) SaveHere();
    while (next_ < log_.size() && log_[next_].at <= pos_) Apply(log_[next_++]);
    int64_t until = n - done;
    until = std::min<int64_t>(until, save_every_ - pos_ % save_every_);
    if (next_ < log_.size()) until = std::min(until, log_[next_].at - pos_);
    until = std::min<int64_t>(until, ChipCore::kMaxChunk);
    core_->Render(out + done, static_cast<int>(until));
    done += until;
    pos_ += until;
  }
}

bool RenderAhead::RenderAgain(int64_t from, std::vector<int16_t>* out, int64_t* used_from) {
  from = std::max(from, oldest());
  for (const Entry& e : late_) from = std::min(from, e.at);
  const int64_t end = pos_;
  if (from >= end) {
    out->clear();
    *used_from = end;
    return true;
  }
  // The last saved state at or before `from`.
  auto it = std::upper_bound(saved_.begin(), saved_.end(), from,
                             [](int64_t p, const Point& s) { return p < s.pos; });
  if (it == saved_.begin()) return false;
  --it;
  if (!core_->Restore(*it->state)) return false;
  for (const Entry& e : late_) Insert(e);
  late_.clear();
  pos_ = it->pos;
  keys_ = it->keys;
  // The states after it are retaken as the samples are made again.
  for (auto later = std::next(it); later != saved_.end(); ++later) {
    spare_.push_back(std::move(later->state));
  }
  saved_.erase(std::next(it), saved_.end());
  next_ = static_cast<size_t>(std::lower_bound(log_.begin(), log_.end(), pos_,
                                               [](const Entry& e, int64_t p) { return e.at < p; }) -
                              log_.begin());
  scratch_.resize(static_cast<size_t>(end - pos_));
  const int64_t start = pos_;
  Render(scratch_.data(), end - start);
  out->assign(scratch_.begin() + (from - start), scratch_.end());
  *used_from = from;
  return true;
}

void RenderAhead::Restart() {
  for (const Entry& e : late_) Insert(Entry{pos_, e.reg, e.val});
  late_.clear();
  while (next_ < log_.size()) Apply(log_[next_++]);
  log_.clear();
  next_ = 0;
  for (Point& p : saved_) spare_.push_back(std::move(p.state));
  saved_.clear();
  const size_t keep_spare = 4;
  if (spare_.size() > keep_spare) spare_.resize(keep_spare);
  pos_ = 0;
}

void RenderAhead::Forget(int64_t pos) {
  // Keep the last state at or before pos: rendering again may start there.
  while (saved_.size() >= 2 && saved_[1].pos <= pos) {
    spare_.push_back(std::move(saved_.front().state));
    saved_.pop_front();
  }
  // Keep a few spare states, not every one a long stream ever needed.
  const size_t keep_spare = 4;
  if (spare_.size() > keep_spare) spare_.resize(keep_spare);
  const int64_t keep_from = oldest();
  while (!log_.empty() && log_.front().at < keep_from && next_ > 0) {
    log_.pop_front();
    --next_;
  }
}

}  // namespace inpout
