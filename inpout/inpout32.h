// The port library's whole interface: two C functions, looked up by name at
// run time by the program (see platform/port_binding.h). Each argument is
// taken from its low 16 bits only.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#define INPOUT32_EXPORT __attribute__((visibility("default")))

// Writes value to the I/O port.
INPOUT32_EXPORT void Out32(short port, short value);
// Reads the I/O port.
INPOUT32_EXPORT short Inp32(short port);

#ifdef __cplusplus
}
#endif

// The file name the program loads through the dynamic loader's search.
#define INPOUT32_FILE_NAME "libinpout32.so"
