/* Stands for the inpout32.dll a program ships beside itself: a native DLL
 * with the same exports whose answers are all wrong for the card (no
 * driver, every port 0x00), so that a test sees which one the program got. */
#include <windows.h>

__declspec(dllexport) void WINAPI Out32(short port, short value) { (void)port, (void)value; }
__declspec(dllexport) short WINAPI Inp32(short port) { return (void)port, 0; }
__declspec(dllexport) BOOL WINAPI IsInpOutDriverOpen(void) { return FALSE; }
__declspec(dllexport) BOOL WINAPI IsXP64Bit(void) { return FALSE; }
__declspec(dllexport) UCHAR WINAPI DlPortReadPortUchar(USHORT port) { return (void)port, 0; }
__declspec(dllexport) void WINAPI DlPortWritePortUchar(USHORT port, UCHAR value) {
  (void)port, (void)value;
}
__declspec(dllexport) USHORT WINAPI DlPortReadPortUshort(USHORT port) { return (void)port, 0; }
__declspec(dllexport) void WINAPI DlPortWritePortUshort(USHORT port, USHORT value) {
  (void)port, (void)value;
}
__declspec(dllexport) ULONG WINAPI DlPortReadPortUlong(ULONG port) { return (void)port, 0; }
__declspec(dllexport) void WINAPI DlPortWritePortUlong(ULONG port, ULONG value) {
  (void)port, (void)value;
}
__declspec(dllexport) PBYTE WINAPI MapPhysToLin(PBYTE phys, DWORD size, HANDLE* handle) {
  return (void)phys, (void)size, (void)handle, NULL;
}
__declspec(dllexport) BOOL WINAPI UnmapPhysicalMemory(HANDLE handle, PBYTE lin) {
  return (void)handle, (void)lin, TRUE;
}
__declspec(dllexport) BOOL WINAPI GetPhysLong(PBYTE phys, PDWORD value) {
  return (void)phys, (void)value, TRUE;
}
__declspec(dllexport) BOOL WINAPI SetPhysLong(PBYTE phys, DWORD value) {
  return (void)phys, (void)value, TRUE;
}
