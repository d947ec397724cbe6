// Size arithmetic that refuses to overflow, and 32-bit helpers.
#include "BXPlat.h"

// Returns false for a null out or an overflowing sum; the builtin still stores the wrapped result
// in *out, so callers must check the return value before using it.
bool BXSizeAdd(size_t a, size_t b, size_t *out) {
  if (!out) return false;
  return !__builtin_add_overflow(a, b, out);
}

bool BXSizeMultiply(size_t a, size_t b, size_t *out) {
  if (!out) return false;
  return !__builtin_mul_overflow(a, b, out);
}

uint32_t BXDWordShiftLeft(uint32_t value, unsigned n) { return n >= 32 ? 0 : value << n; }
uint32_t BXDWordShiftRight(uint32_t value, unsigned n) { return n >= 32 ? 0 : value >> n; }

// A zero divisor returns false and writes neither output; either output pointer may be null to
// skip it.
bool BXDWordDivide(uint32_t *quotient, uint32_t *remainder, uint32_t a, uint32_t b) {
  if (b == 0) return false;
  if (quotient) *quotient = a / b;
  if (remainder) *remainder = a % b;
  return true;
}

uint32_t BXDWordMultiply(uint32_t a, uint32_t b) { return a * b; }
