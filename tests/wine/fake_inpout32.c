/* Stands for the inpout32.dll a program ships beside itself: a native DLL
 * with the same exports whose answers are all wrong for the card (no
 * driver, every port 0x00), so that a test sees which one the program got. */
#include <windows.h>

#define EXPORT __attribute__((dllexport))

EXPORT void WINAPI Out32(short port, short value) { (void)port, (void)value; }
EXPORT short WINAPI Inp32(short port) { return (void)port, 0; }
EXPORT BOOL WINAPI IsInpOutDriverOpen(void) { return FALSE; }
EXPORT BOOL WINAPI IsXP64Bit(void) { return FALSE; }
EXPORT UCHAR WINAPI DlPortReadPortUchar(USHORT port) { return (void)port, 0; }
EXPORT void WINAPI DlPortWritePortUchar(USHORT port, UCHAR value) { (void)port, (void)value; }
EXPORT USHORT WINAPI DlPortReadPortUshort(USHORT port) { return (void)port, 0; }
EXPORT void WINAPI DlPortWritePortUshort(USHORT port, USHORT value) { (void)port, (void)value; }
EXPORT ULONG WINAPI DlPortReadPortUlong(ULONG port) { return (void)port, 0; }
EXPORT void WINAPI DlPortWritePortUlong(ULONG port, ULONG value) { (void)port, (void)value; }
EXPORT PBYTE WINAPI MapPhysToLin(PBYTE phys, DWORD size, HANDLE* handle) {
  return (void)phys, (void)size, (void)handle, NULL;
}
EXPORT BOOL WINAPI UnmapPhysicalMemory(HANDLE handle, PBYTE lin) {
  return (void)handle, (void)lin, TRUE;
}
EXPORT BOOL WINAPI GetPhysLong(PBYTE phys, PDWORD value) { return (void)phys, (void)value, TRUE; }
EXPORT BOOL WINAPI SetPhysLong(PBYTE phys, DWORD value) { return (void)phys, (void)value, TRUE; }
