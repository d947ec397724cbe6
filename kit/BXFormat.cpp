// The kit's one formatter, so every bounded print goes the same way.
#include <cstdio>

#include "BXPlat.h"

int BXVsnprintf(char *buf, size_t size, const char *format, va_list args) {
  return vsnprintf(buf, size, format, args);
}

