// The port library's whole interface: the two C functions of the classic
// port-access DLL, looked up by name at run time by the program (see
// platform/port_binding.h), and one of our own for the Wine bridge
// (inpout/wine). Each argument is taken from its low 16 bits only.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#define INPOUT32_EXPORT __attribute__((visibility("default")))

// Writes value to the I/O port.
INPOUT32_EXPORT void Out32(short port, short value);
// Reads the I/O port.
INPOUT32_EXPORT short Inp32(short port);
// Opens the card as the first Out32/Inp32 would, if it is not open yet.
// Returns 1 when it is open, 0 when a setting was refused: its line is then
// on stderr and, unlike a refusal at a first Out32/Inp32, the process goes
// on. A later Out32/Inp32 tries again. Not in the classic DLL: Windows
// programs ask IsInpOutDriverOpen before anything else and expect an
// answer, not the end of the process.
INPOUT32_EXPORT int KlangvikOpenCard(void);

#ifdef __cplusplus
}
#endif

// The file name the program loads through the dynamic loader's search.
#define INPOUT32_FILE_NAME "libinpout32.so"
