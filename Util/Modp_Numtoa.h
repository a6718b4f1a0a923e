#ifndef CORVANE_UTIL_MODP_NUMTOA_H
#define CORVANE_UTIL_MODP_NUMTOA_H

#include <cstdint>

// Numbers to decimal text in the caller's buffer, without allocating and,
// for doubles up to 2147483647, without printf. Stateless; any thread.
// Buffers must hold 22 bytes (the longest text and its terminating zero).

// value with prec (clamped to 0..9) decimals in fixed point, halves to even;
// magnitudes above 2147483647 and infinities as "%e"; not-a-number as "nan".
void modp_dtoa(double value, char* buf, int prec);

// The same without trailing zeros, and without the point when nothing follows it.
void modp_dtoa2(double value, char* buf, int prec);

// Exactly the text of printf's "%f" for value (6 decimals, correctly
// rounded, "-0.000000" for negatives that round to zero), without printf
// for magnitudes below 2^32; gives the text's length. Buffers must hold 48 bytes.
int FormatFloatFixed6(float value, char* buf);

void modp_itoa10(int32_t value, char* buf);
void modp_uitoa10(uint32_t value, char* buf);
void modp_litoa10(int64_t value, char* buf);
void modp_ulitoa10(uint64_t value, char* buf);

#endif
