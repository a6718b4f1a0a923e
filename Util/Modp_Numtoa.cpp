#include "Util/Modp_Numtoa.h"

#include <cstdio>
#include <cstring>

namespace
{
const double pow10a[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000};

// Above this the whole part no longer fits the 32-bit integer arithmetic.
const double kFixedMax = 2147483647.0;

// Longest "%e" text plus terminator fits well within the 22 bytes callers give.
const size_t kBufSize = 22;

// Digits are produced least significant first; this turns them around.
void strreverse(char* begin, char* end)
{
  while (end > begin)
  {
    char aux = *end;
    *end--   = *begin;
    *begin++ = aux;
  }
}

template <typename U>
char* WriteDigits(U value, char* out)
{
  do
    *out++ = static_cast<char>('0' + value % 10);
  while (value /= 10);
  return out;
}

// Exactly count digits, the fraction's leading zeros included, then the point.
char* WriteFraction(uint32_t frac, int count, char* out)
{
  for (int i = 0; i < count; i++)
  {
    *out++ = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  *out++ = '.';
  return out;
}

// Steps shared by both double conversions: writes "nan" or the "%e" form and
// returns false, or fills whole and frac (rounded to prec decimals, halves to
// even) and returns true.
inline bool SplitDouble(double value, char* buf, int& prec, bool& neg, uint32_t& whole, uint32_t& frac)
{
  if (value != value)
  {
    buf[0] = 'n';
    buf[1] = 'a';
    buf[2] = 'n';
    buf[3] = '\0';
    return false;
  }

  if (prec < 0)
    prec = 0;
  else if (prec > 9)
    prec = 9;

  neg              = value < 0;
  double magnitude = neg ? -value : value;

  if (magnitude > kFixedMax)
  {
    snprintf(buf, kBufSize, "%e", neg ? -magnitude : magnitude);
    return false;
  }

  whole         = static_cast<uint32_t>(magnitude);
  double scaled = (magnitude - whole) * pow10a[prec];
  frac          = static_cast<uint32_t>(scaled);
  double diff   = scaled - frac;

  if (diff > 0.5)
    ++frac;
  else if (diff == 0.5 && (frac == 0 || (frac & 1)))
    ++frac;

  if (prec >= 1 && frac >= pow10a[prec])
  {
    frac = 0;
    ++whole;
  }

  if (prec == 0)
  {
    diff = magnitude - whole;
    if (diff > 0.5)
      ++whole;
    else if (diff == 0.5 && (whole & 1))
      ++whole;
  }
  return true;
}

// Writes the whole digits and the sign behind what out already holds
// (a fraction written backwards from buf), ends the text and turns it around.
// Gives the text's length.
template <typename U>
int FinishText(char* buf, char* out, U whole, bool neg)
{
  out = WriteDigits(whole, out);
  if (neg)
    *out++ = '-';
  *out = '\0';
  strreverse(buf, out - 1);
  return static_cast<int>(out - buf);
}

// Both double conversions; dropzeros leaves out the fraction's trailing
// zeros, and the point with them when the rounded fraction is 0.
void WriteDouble(double value, char* buf, int prec, bool dropzeros)
{
  bool     neg;
  uint32_t whole, frac;
  if (!SplitDouble(value, buf, prec, neg, whole, frac))
    return;

  int digits = prec;
  if (dropzeros)
  {
    if (frac == 0)
      digits = 0;
    for (; digits > 0 && frac % 10 == 0; --digits)
      frac /= 10;
  }

  char* out = buf;
  if (digits > 0)
    out = WriteFraction(frac, digits, out);
  FinishText(buf, out, whole, neg);
}
} // namespace

void modp_dtoa(double value, char* buf, int prec)
{
  WriteDouble(value, buf, prec, false);
}

void modp_dtoa2(double value, char* buf, int prec)
{
  WriteDouble(value, buf, prec, true);
}

int FormatFloatFixed6(float value, char* buf)
{
  // A float is m * 2^e with m below 2^24, so value * 10^6 is m * 10^6
  // (below 2^44) shifted by e: integer arithmetic rounds it exactly, with
  // halves to even like the C library.
  uint32_t bits;
  memcpy(&bits, &value, sizeof(bits));
  bool     neg      = (bits >> 31) != 0;
  int      exponent = static_cast<int>((bits >> 23) & 0xff);
  uint64_t mantissa = bits & 0x7fffff;
  if (exponent == 0xff || exponent >= 127 + 32)
  {
    // Infinities, not-a-number and magnitudes of 2^32 and more: rare enough.
    return snprintf(buf, 48, "%f", static_cast<double>(value));
  }
  if (exponent == 0)
    exponent = 1; // subnormal: no implicit bit
  else
    mantissa |= 0x800000;
  int shift = exponent - 127 - 23;

  uint64_t scaled = mantissa * 1000000u;
  uint64_t micros;
  if (shift >= 0)
    micros = scaled << shift;
  else if (shift <= -45)
    micros = 0; // below 2^44 / 2^45: less than half a millionth
  else
  {
    int      right = -shift;
    uint64_t rest  = scaled & ((uint64_t(1) << right) - 1);
    uint64_t half  = uint64_t(1) << (right - 1);
    micros         = scaled >> right;
    if (rest > half || (rest == half && (micros & 1)))
      micros++;
  }

  // The whole part is below 2^32; one 64-bit division at most, and none
  // for the usual channel values (32-bit targets divide 64 bits in software).
  uint32_t whole, frac;
  if (micros <= UINT32_MAX)
  {
    uint32_t small = static_cast<uint32_t>(micros);
    whole          = small / 1000000u;
    frac           = small % 1000000u;
  }
  else
  {
    whole = static_cast<uint32_t>(micros / 1000000u);
    frac  = static_cast<uint32_t>(micros - uint64_t(whole) * 1000000u);
  }
  return FinishText(buf, WriteFraction(frac, 6, buf), whole, neg);
}

void modp_itoa10(int32_t value, char* buf)
{
  uint32_t magnitude = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
  FinishText(buf, buf, magnitude, value < 0);
}

void modp_uitoa10(uint32_t value, char* buf)
{
  FinishText(buf, buf, value, false);
}

void modp_litoa10(int64_t value, char* buf)
{
  uint64_t magnitude = value < 0 ? 0u - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  FinishText(buf, buf, magnitude, value < 0);
}

void modp_ulitoa10(uint64_t value, char* buf)
{
  FinishText(buf, buf, value, false);
}
