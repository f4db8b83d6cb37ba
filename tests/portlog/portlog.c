/* A stand-in port library for tests: it records every port access, one
 * line each, to the file named by KLANGVIK_PORTLOG ("O 0388 0020" for a
 * write, "I 0388" for a read), unbuffered so that nothing is lost when the
 * program ends abruptly. Status reads return 0. Built once with and once
 * without Inp32, to test a library that lacks a function. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#define EXPORT __attribute__((visibility("default")))

static int log_fd = -2;

static void record(const char* line, int len) {
  if (log_fd == -2) {
    const char* path = getenv("KLANGVIK_PORTLOG");
    log_fd = path ? open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644) : -1;
  }
  if (log_fd >= 0 && write(log_fd, line, (size_t)len) != len) {
    /* A test reading the log will see the gap. */
  }
}

EXPORT void Out32(short port, short value) {
  char line[32];
  int len = snprintf(line, sizeof line, "O %04X %04X\n", (unsigned)(unsigned short)port,
                     (unsigned)(unsigned short)value);
  record(line, len);
}

#ifndef PORTLOG_WITHOUT_INP32
EXPORT short Inp32(short port) {
  char line[16];
  int len = snprintf(line, sizeof line, "I %04X\n", (unsigned)(unsigned short)port);
  record(line, len);
  return 0;
}
#endif
