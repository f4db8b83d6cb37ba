// What one register write is on each board's wire. Pure functions of
// (address, value), kept apart from the file descriptors that carry them so
// the tests can check them and decode the far end on their own.
//
// `addr` is bank × 0x100 + register: bank 0 is what the program writes
// through 0x388/0x389, bank 1 (OPL3 only) is the chip's second register set.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace inpout {

// OPL2 Audio Board behind an Arduino with the serial pass-through sketch
// (DhrBaksteen/ArduinoOPL2, examples/OPL2AudioBoard/SerialPassthrough/
// SerialPassthrough.ino): the two bytes register, value, unframed.
std::array<uint8_t, 2> EncodeOpl2Board(uint8_t reg, uint8_t val);

// OPL3 Duo behind an Arduino with its pass-through sketch in the default
// (Nuke.YKT) encoding (DhrBaksteen/ArduinoOPL2, examples/OPL3Duo/
// SerialPassthrough/SerialPassthrough.ino; the same bytes as the maker's
// DOSBox build, DhrBaksteen/ArduinoOPL2.DosBox, src/hardware/opl3duoboard/
// opl3duoboard.cpp): 0x80 | addr >> 6, (addr & 0x3F) << 1 | val >> 7,
// val & 0x7F. Only the first byte has bit 7 set, which is how the sketch
// finds the start of a write.
std::array<uint8_t, 3> EncodeOpl3Duo(uint16_t addr, uint8_t val);

// RetroWave OPL3 (SudoMaker/RetroWave, RetroWaveLib). The host sends SPI
// transfers for the board's MCP23S17 port expanders over USB serial; each
// transfer is one frame (Protocol/Serial.c): 0x00, the payload as a stream
// of bits, most significant first, 7 to a byte in bits 7..1 with bit 0 set,
// then 0x02.
std::vector<uint8_t> RetroWaveFrame(const std::vector<uint8_t>& payload);
// One register write (Board/OPL3.c, retrowave_opl3_emit_port0/1): to the
// expander at 0x21 (0x42), GPIOA (0x12) onwards, the control lines and data
// bus for an address write, a data write, and back to idle:
// bank 0: 42 12 E1 reg E3 val FB val; bank 1: 42 12 E5 reg E7 val FB val.
std::vector<uint8_t> RetroWaveWritePayload(uint16_t addr, uint8_t val);
// What the maker's player sends before the first write (RetroWave.c,
// retrowave_io_init; Board/OPL3.c, retrowave_opl3_reset): a one-byte
// transfer that syncs chip select, each of the eight expanders set up
// (IOCON = HAEN | SEQOP, all pins outputs, all high), then the chip's reset
// line pulsed low and released.
std::vector<std::vector<uint8_t>> RetroWaveStartPayloads();

// OPL2LPT / OPL3LPT on a PC parallel port (pdewacht/adlipt: opl2test/
// OPL2.cpp writes through Linux ppdev, adlipt/res_opl2.c gives the OPL3
// bank-1 address lines). The control register's bits: 0x01 nStrobe
// (inverted: high = address line A0 low), 0x04 nInit (low = write strobe),
// 0x08 nSelectIn (inverted: high = A1 low, i.e. bank 0).
struct LptStep {
  enum Line : uint8_t { kData, kControl };
  Line line;
  uint8_t value;
  int32_t wait_after_ns;  // at least this long before the next step
};
inline constexpr int32_t kLptAddressWaitNs = 3'300;  // "usleep(4); // 3.3 us" in OPL2.cpp
inline constexpr int32_t kLptDataWaitNs = 23'000;    // "usleep(23)" in OPL2.cpp
// Data lines <- register, control 0x0D 0x09 0x0D (bank 1: 0x05 0x01 0x05),
// wait; data lines <- value, control 0x0C 0x08 0x0C, wait.
std::array<LptStep, 8> EncodeLpt(uint16_t addr, uint8_t val);

}  // namespace inpout
