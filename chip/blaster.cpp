#include "chip/blaster.h"

#include <cmath>

#include "platform/int16.h"

namespace klangvik {

void Blaster::Blasterwritereg(const int16_t& register_, const int16_t& nByte) {
  ports_.Out32(kAddressPort, register_);
  // The status reads only make the chip's waits: about 3.3 us after the
  // address and 23 us after the data.
  for (int16_t i = 1; i <= kAddressWaitReads; i = Add16(i, 1)) ports_.Inp32(kAddressPort);
  ports_.Out32(kDataPort, nByte);
  for (int16_t i = 1; i <= kDataWaitReads; i = Add16(i, 1)) ports_.Inp32(kAddressPort);
}

int16_t Blaster::Blastervoicetoreg(const int16_t& voice) {
  int16_t step;
  if (voice <= 3) {
    step = -1;
  } else if (voice <= 6) {
    step = 4;
  } else {
    step = 9;
  }
  return Add16(voice, step);
}

void Blaster::Blastersetupvoice(const int16_t& voice) {
  struct Setting {
    int16_t base;
    int16_t value;
  };
  // Modulator group by group, then the carrier; the modulator starts fully
  // attenuated, the carrier at full level.
  static constexpr Setting kSettings[] = {
      {0x20, 0x01}, {0x40, 0x3F}, {0x60, 0xF0}, {0x80, 0x77},
      {0x23, 0x01}, {0x43, 0x00}, {0x63, 0xF0}, {0x83, 0x77},
  };
  for (const Setting& s : kSettings) {
    const int16_t reg = Add16(s.base, Blastervoicetoreg(voice));
    Blasterwritereg(reg, s.value);
  }
}

void Blaster::Blastermodulate(const int16_t& voice, const int16_t& volume) {
  const int16_t offset = Blastervoicetoreg(voice);
  const int16_t level = Sub16(63, volume);
  const int16_t reg = Add16(0x40, offset);
  Blasterwritereg(reg, level);
}

void Blaster::Blastervolume(const int16_t& voice, const int16_t& volume) {
  const int16_t offset = Blastervoicetoreg(voice);
  const int16_t level = Sub16(63, volume);
  const int16_t reg = Add16(0x43, offset);
  Blasterwritereg(reg, level);
}

void Blaster::Blastervoiceoff(const int16_t& voice) {
  const int16_t reg = Add16(0xAF, voice);
  Blasterwritereg(reg, 0);
}

void Blaster::Blasterresetcard() {
  for (int16_t reg = 1; reg <= 245; reg = Add16(reg, 1)) Blasterwritereg(reg, 0);
}

void Blaster::BlasterInit() {
  for (int16_t voice = 1; voice <= 5; voice = Add16(voice, 1)) Blastersetupvoice(voice);
  Blastermodulate(1, 40);
  Blastermodulate(2, 45);
  Blastervolume(2, 45);
  Blastermodulate(3, 20);
  Blastervolume(3, 53);
  Blastervolume(4, 55);
  Blastermodulate(5, 63);
}

void Blaster::Blasterplaynote(const int16_t& voice, const int16_t& octave, const int16_t& note) {
  if (noteDepth_ >= kMaxNoteNesting) return;
  struct DepthGuard {
    int& depth;
    explicit DepthGuard(int& d) : depth(d) { ++depth; }
    ~DepthGuard() { --depth; }
  } guard(noteDepth_);

  // F-number low byte.
  const int16_t lowRegister = Add16(0x9F, voice);
  Blasterwritereg(lowRegister, static_cast<int16_t>(note & 0xFF));

  // Key-on byte: F-number bits 9 and 8, the block and the key-on bit.
  const float highQuotient = static_cast<float>(note & 0x300) / 256.0F;
  const int32_t highBits = static_cast<int32_t>(std::lrintf(highQuotient));
  const int32_t block = Mul16(octave, 4);
  const int16_t keyOn = Narrow16(highBits | block | 0x20);
  const int16_t highRegister = Add16(0xAF, voice);
  Blasterwritereg(highRegister, keyOn);

  // The note's own length: later changes of the time only affect later notes.
  const double Seconds = timeValue_ / 10.0;
  wait_.Sleep(Seconds);

  // voice is read again here, so a channel change during the wait moves the
  // key-off to the new channel.
  Blastervoiceoff(voice);
}

}  // namespace klangvik
