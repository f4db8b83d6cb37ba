// Real chips: on I/O ports, or on boards behind the shared device card
// (device_card.h). Each opens its port or device at once and calls Fatal
// when it cannot.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/card.h"

namespace inpout {

// ports_backend.cpp: real I/O ports at base, base + 1 (the program's
// 0x388/0x389).
std::unique_ptr<Card> OpenPortsCard(uint16_t base);
// lpt_backend.cpp: OPL2LPT / OPL3LPT on a ppdev parallel port.
std::unique_ptr<Card> OpenLptCard(const std::string& device, bool opl3);
// opl2board_backend.cpp: the OPL2 Audio Board's Arduino on a serial port.
std::unique_ptr<Card> OpenOpl2BoardCard(const std::string& device);
// opl3duo_backend.cpp: the OPL3 Duo's Arduino on a serial port.
std::unique_ptr<Card> OpenOpl3DuoCard(const std::string& device);
// retrowave_backend.cpp: the RetroWave OPL3 on USB serial.
std::unique_ptr<Card> OpenRetroWaveCard(const std::string& device);

}  // namespace inpout
