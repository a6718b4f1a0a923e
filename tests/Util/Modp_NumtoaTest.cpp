/*
 * Checks the number-to-text functions of Util/Modp_Numtoa.h. The modp functions run through
 * Convert, which supplies the buffer and insists on a terminator inside it, while
 * FormatFloatFixed6 returns a length and is compared with what printf writes for "%f". Tables fix
 * rounding, clamping, extreme values and the texts for infinity and NaN. Sweeps over pseudo-random
 * doubles and over float bit patterns then check an error bound or exact agreement.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "Util/Modp_Numtoa.h"
#include "support/Child.h"

namespace
{
// Callers promise 22 bytes; the heap buffer is exactly that, so a sanitizer
// build catches a write past it, and the copy behind it catches one anywhere.
template <typename F>
std::string Convert(F convert)
{
  // Filled with Z because a vector is zeroed by default, which would hide a missing terminator.
  // The longest table text, -2147483647.000000000, has 21 characters and fills all 22 bytes with
  // its terminator.
  std::vector<char> buf(22, 'Z');
  convert(buf.data());
  // Bounded by the buffer size, where strlen would read past the end if the terminator were
  // missing.
  const char* end = static_cast<const char*>(memchr(buf.data(), '\0', buf.size()));
  if (!end)
    return "<no terminator within 22 bytes>";
  return std::string(buf.data(), static_cast<size_t>(end - buf.data()));
}

std::string Dtoa(double value, int prec)
{
  return Convert([&](char* buf) { modp_dtoa(value, buf, prec); });
}

std::string Dtoa2(double value, int prec)
{
  return Convert([&](char* buf) { modp_dtoa2(value, buf, prec); });
}

struct DoubleCase
{
    double      value;
    int         prec;
    const char* text;
};

const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Deterministic values, the same on every platform.
std::vector<double> PseudoRandom(size_t count, double scale, uint32_t seed)
{
  std::vector<double> values;
  uint32_t            state = seed;
  for (size_t i = 0; i < count; i++)
  {
    // Unsigned arithmetic wraps modulo 2^32 by definition, so the sequence depends on the seed
    // alone.
    state = state * 1664525u + 1013904223u;
    // Dividing by 2^32 gives a value from 0 up to but not including 1, so results lie between 0
    // and scale, and a negative scale gives negative ones.
    values.push_back(scale * (state / 4294967296.0));
  }
  return values;
}
} // namespace

TEST(ModpDtoa, WritesFixedPointWithHalvesToEven)
{
  // Exact halves go to the even digit: 0.125 with 2 decimals is 12.5 hundredths and becomes 0.12,
  // 0.375 is 37.5 and becomes 0.38. The sign follows the value and not the digits, so -0.0000001
  // prints as -0.000000, but -0.0 is not below zero and prints without a minus. Above 2147483647
  // the precision no longer counts and six decimals with an exponent are written.
  const std::vector<DoubleCase> cases = {
    {1.0, 6, "1.000000"},
    {0.5, 6, "0.500000"},
    {0.1, 6, "0.100000"},
    {0.0, 6, "0.000000"},
    {0.0000005, 6, "0.000001"},
    {0.000005, 6, "0.000005"},
    {0.0000001, 6, "0.000000"},
    {0.9999995, 6, "1.000000"},
    {9.9999999, 6, "10.000000"},
    {-0.0000001, 6, "-0.000000"},
    {-0.0, 6, "0.000000"},
    {-1.25, 6, "-1.250000"},
    {0.125, 2, "0.12"},
    {0.375, 2, "0.38"},
    {123.456, 2, "123.46"},
    {0.0625, 3, "0.062"},
    {0.95, 1, "1.0"},
    {0.05, 1, "0.1"},
    {0.15, 1, "0.2"},
    {0.25, 1, "0.2"},
    {0.5, 0, "0"},
    {1.5, 0, "2"},
    {2.5, 0, "2"},
    {3.5, 0, "4"},
    {1.6, 0, "2"},
    {1.4, 0, "1"},
    {-1.5, 0, "-2"},
    {-0.4, 0, "-0"},
    {2147483647.0, 0, "2147483647"},
    {-2147483647.0, 0, "-2147483647"},
    {2147483646.5, 0, "2147483646"},
    {2147483647.0, 9, "2147483647.000000000"},
    {-2147483647.0, 9, "-2147483647.000000000"},
    {0.123456789, 9, "0.123456789"},
    {0.000000001, 9, "0.000000001"},
    // precision clamped to 0..9
    {0.5, 12, "0.500000000"},
    {0.123456789123, 100, "0.123456789"},
    {1.25, -3, "1"},
    {2.5, -1, "2"},
    {3.5, -2147483647 - 1, "4"},
    // beyond the 32-bit whole part, and the values that are no numbers
    {2147483647.5, 2, "2.147484e+09"},
    {1e10, 6, "1.000000e+10"},
    {-3e9, 6, "-3.000000e+09"},
    {-1.7976931348623157e308, 6, "-1.797693e+308"},
    {kInf, 6, "inf"},
    {-kInf, 6, "-inf"},
    {kNan, 6, "nan"},
    {-kNan, 0, "nan"},
  };
  // The message adds the hex form because the default six digits can hide on which side of a half
  // the double really lies.
  for (const DoubleCase& c : cases)
    EXPECT_EQ(Dtoa(c.value, c.prec), c.text) << "value " << c.value << " (" << std::hexfloat << c.value
                                             << std::defaultfloat << ") with " << c.prec << " decimals";
}

TEST(ModpDtoa, StaysWithinHalfAUnitOfTheLastDecimal)
{
  struct Range
  {
      double   scale;
      uint32_t seed;
  };
  const std::vector<int>  precs = {0, 1, 3, 6, 9};
  std::vector<std::regex> patterns;
  // One pattern per precision, at the same index as in precs. It demands exactly that many
  // decimals, no leading zeros and, with 0 decimals, no point.
  for (int prec : precs)
    patterns.emplace_back(prec ? "-?(0|[1-9][0-9]*)\\.[0-9]{" + std::to_string(prec) + "}" : "-?(0|[1-9][0-9]*)");

  // All four scales stay within 2147483647, so no value reaches the exponent form, which the
  // patterns would reject.
  for (const Range& range : {Range{1.0, 1}, Range{1000.0, 2}, Range{-2000000000.0, 3}, Range{-0.001, 4}})
  {
    for (double value : PseudoRandom(500, range.scale, range.seed))
    {
      for (size_t p = 0; p < precs.size(); p++)
      {
        int         prec = precs[p];
        std::string text = Dtoa(value, prec);
        ASSERT_TRUE(std::regex_match(text, patterns[p])) << value << " with " << prec << ": " << text;
        double back = strtod(text.c_str(), nullptr);
        double unit = std::pow(10.0, -prec);
        // Half a unit is 0.0005 with 3 decimals. The two small terms allow for rounding in double
        // arithmetic, one relative to the unit and one to the value, which matters near
        // 2000000000.
        ASSERT_LE(std::fabs(back - value), 0.5 * unit * (1 + 1e-9) + std::fabs(value) * 1e-15)
          << value << " with " << prec << ": " << text;
      }
    }
  }
}

TEST(ModpDtoa2, DropsTrailingZerosAndAnEmptyFraction)
{
  // Zeros are dropped after rounding: 0.9999995 first becomes 1.000000 and then 1. The precision
  // is clamped as in modp_dtoa, so 0.101 with 12 decimals is trimmed from nine, and a value that
  // rounds to nothing keeps its minus as -0.
  const std::vector<DoubleCase> cases = {
    {1.5, 6, "1.5"},
    {0.05, 6, "0.05"},
    {2.0, 6, "2"},
    {0.0, 6, "0"},
    {0.1, 6, "0.1"},
    {100.25, 6, "100.25"},
    {0.000001, 6, "0.000001"},
    {0.9999995, 6, "1"},
    {-0.0000001, 6, "-0"},
    {-2.75, 6, "-2.75"},
    {0.125, 2, "0.12"},
    {0.95, 1, "1"},
    {1.6, 0, "2"},
    {2.5, 0, "2"},
    {0.101, 12, "0.101"},
    {2147483647.5, 2, "2.147484e+09"},
    {kNan, 6, "nan"},
    {-kInf, 6, "-inf"},
  };
  for (const DoubleCase& c : cases)
    EXPECT_EQ(Dtoa2(c.value, c.prec), c.text) << "value " << c.value << " with " << c.prec << " decimals";
}

TEST(ModpItoa, WritesDecimalIntegersOfEveryWidth)
{
  struct Case
  {
      std::string got;
      const char* text;
  };
  // The lowest int and int64_t have no positive counterpart in their type, so plain negation would
  // overflow. The longest texts, INT64_MIN with its sign and UINT64_MAX, have 20 characters and
  // fit the 22 bytes of Convert.
  const std::vector<Case> cases = {
    {Convert([](char* b) { modp_itoa10(0, b); }), "0"},
    {Convert([](char* b) { modp_itoa10(7, b); }), "7"},
    {Convert([](char* b) { modp_itoa10(-7, b); }), "-7"},
    {Convert([](char* b) { modp_itoa10(100, b); }), "100"},
    {Convert([](char* b) { modp_itoa10(2147483647, b); }), "2147483647"},
    {Convert([](char* b) { modp_itoa10(-2147483647 - 1, b); }), "-2147483648"},
    {Convert([](char* b) { modp_uitoa10(0u, b); }), "0"},
    {Convert([](char* b) { modp_uitoa10(4294967295u, b); }), "4294967295"},
    {Convert([](char* b) { modp_litoa10(-10, b); }), "-10"},
    {Convert([](char* b) { modp_litoa10(INT64_MAX, b); }), "9223372036854775807"},
    {Convert([](char* b) { modp_litoa10(INT64_MIN, b); }), "-9223372036854775808"},
    {Convert([](char* b) { modp_litoa10(4294967296LL, b); }), "4294967296"},
    {Convert([](char* b) { modp_ulitoa10(0u, b); }), "0"},
    {Convert([](char* b) { modp_ulitoa10(UINT64_MAX, b); }), "18446744073709551615"},
  };
  for (size_t i = 0; i < cases.size(); i++)
    EXPECT_EQ(cases[i].got, cases[i].text) << "case " << i;
}

namespace
{
std::string PrintfFixed6(float value)
{
  char text[64];
  // Widening a float to double is exact, so printf rounds the same value that FormatFloatFixed6
  // gets.
  snprintf(text, sizeof(text), "%f", static_cast<double>(value));
  return text;
}

std::string OwnFixed6(float value)
{
  // The largest float has 39 digits before the point; with a sign, the point and 6 decimals that
  // makes 47 characters.
  char text[48];
  int  length = FormatFloatFixed6(value, text);
  return std::string(text, static_cast<size_t>(length)); // a wrong length shows as a wrong text
}

float FromBits(uint32_t bits)
{
  float value;
  // Copies the bit pattern as it is; a cast would convert the number instead.
  memcpy(&value, &bits, sizeof(value));
  return value;
}
} // namespace

TEST(FormatFloatFixed6, MatchesPrintfOnChosenValues)
{
  // The ties are exact in binary: 0.0078125 is 7812.5 millionths and goes down to the even 7812,
  // 0.0234375 is 23437.5 and goes up to 23438. 4294967040 is the last float below 2^32, so it and
  // 4294967296 stand on either side of the 32-bit limit.
  const float cases[] = {
    0.0f,
    -0.0f,
    1.0f,
    -1.0f,
    0.5f,
    0.1f,
    0.3f,
    0.999999f,
    0.9999995f,
    0.99999994f,
    -0.0000004f,
    -0.0000005f,
    0.0000005f,
    0.0000015f,
    0.0078125f /* a tie, to even */,
    0.0234375f /* a tie, up */,
    1.0f / 3,
    2.0f / 3,
    255.0f,
    65535.5f,
    1e-10f,
    -1e-10f,
    1e-45f /* subnormal */,
    1.17549435e-38f,
    4294967040.0f,
    4294967296.0f,
    -4294967040.0f,
    1e20f,
    -3.4e38f,
    INFINITY,
    -INFINITY,
    NAN,
    -NAN,
    12345.678f,
    1234567.9f,
  };
  // The bits go into the message because equal decimal text can stand for different floats. The
  // lambda runs only when a comparison fails.
  for (float value : cases)
    EXPECT_EQ(OwnFixed6(value), PrintfFixed6(value)) << "bits " << std::hex
                                                     << [&]
    {
      uint32_t bits;
      memcpy(&bits, &value, sizeof(bits));
      return bits;
    }();
}

// Every multiple of 1/128 up to 16 is a tie or exact; every such value and a
// stride through all bit patterns cover each exponent and rounding case.
TEST(FormatFloatFixed6, MatchesPrintfAcrossTheFloats)
{
  // 1/128 is 7812.5 millionths, so odd k gives a tie and even k an exact value, here from -16 to
  // 16.
  for (int k = -2048; k <= 2048; k++)
  {
    float value = static_cast<float>(k) / 128;
    ASSERT_EQ(OwnFixed6(value), PrintfFixed6(value)) << k << "/128";
  }
  // About a million values with 4099, or about 107000 with the wider stride used when kEmulated is
  // set.
  const uint32_t stride = kEmulated ? 40009 : 4099;
  // The counter has 64 bits because a 32-bit one would wrap around instead of passing 0xffffffff,
  // and the loop would not end.
  for (uint64_t bits = 0; bits <= 0xffffffffu; bits += stride)
  {
    float value = FromBits(static_cast<uint32_t>(bits));
    ASSERT_EQ(OwnFixed6(value), PrintfFixed6(value)) << "bits " << std::hex << bits;
  }
  // The values a light takes: densely through 0..1.
  for (uint32_t bits = 0x3c000000u; bits <= 0x3f800000u; bits += kEmulated ? 211 : 13)
  {
    // Positive floats grow with their bit pattern, so this climbs from 0x3c000000, which is
    // 0.0078125, to 0x3f800000, which is 1.
    float value = FromBits(bits);
    ASSERT_EQ(OwnFixed6(value), PrintfFixed6(value)) << "bits " << std::hex << bits;
  }
}
