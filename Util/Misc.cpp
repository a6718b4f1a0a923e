/*
 * Turns text into words, booleans and integers, and reads and writes small files. An integer is
 * read in two stages: ScanDigits yields a sign and a 64-bit magnitude whatever the target type,
 * then ScanInteger fits them to that type or refuses. StrToBool stands on GetWord and ScanInteger.
 * file_scanf_line reads through file_getline, so it overwrites the same static line buffer.
 * writeInfo asks InfoPath for its target on each call, so a path set earlier takes effect.
 */
#include "Util/Misc.h"

#include <cerrno>
#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <limits>
#include <malloc.h>
#include <sstream>
#include <unistd.h>

namespace
{
const char* const kWhiteSpace = " \t\n\r\v\f";
const size_t      kInfoMax    = 255;

// The locale's decimal point, read once. An empty decimal-point string would
// turn numbers into cut-off texts, so "." stands in for it.
char DecimalPoint()
{
  // Initialised on the first call only: a locale set after that no longer changes the result.
  static const char point = []
  {
    const lconv* conv = localeconv();
    return conv && conv->decimal_point && conv->decimal_point[0] ? conv->decimal_point[0] : '.';
  }();
  return point;
}

int DigitValue(char c)
{
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  // Above every radix in use, so any other character, the terminating zero included, ends the
  // digit loop.
  return 99;
}

// Sign and magnitude of the integer at the start of text; toobig when the
// digits do not fit 64 bits. False when no digit follows the sign.
bool ScanDigits(const char* text, IntBase base, bool& negative, uint64_t& magnitude, bool& toobig)
{
  const char* p = text;
  // strchr also finds the terminating zero, so without the *p test the loop would run past the end
  // of the text.
  while (*p && strchr(kWhiteSpace, *p))
    p++;
  negative = false;
  if (*p == '+' || *p == '-')
    negative = *p++ == '-';

  uint64_t radix = base == IntBase::kHex ? 16 : 10;
  // The prefix counts only with a hexadecimal digit behind it: "0x1F" gives 31, while "0xg" stops
  // at the x and gives 0.
  if (base != IntBase::kDecimal && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && DigitValue(p[2]) < 16)
  {
    radix = 16;
    p += 2;
  }
  else if (base == IntBase::kAny && p[0] == '0')
  {
    // The 0 is not skipped, so a lone "0" still counts as a digit; "08" gives 0 because 8 ends the
    // scan.
    radix = 8;
  }

  magnitude   = 0;
  toobig      = false;
  bool digits = false;
  for (int d; static_cast<uint64_t>(d = DigitValue(*p)) < radix; p++)
  {
    digits = true;
    // Tested before multiplying, since the product itself could wrap. Once toobig is set,
    // magnitude means nothing, but the flag stays.
    if (magnitude > (UINT64_MAX - static_cast<uint64_t>(d)) / radix)
      toobig = true;
    else
      magnitude = magnitude * radix + static_cast<uint64_t>(d);
  }
  return digits;
}
} // namespace

template <typename T>
bool ScanInteger(const char* text, T& value, IntBase base, IntOverflow overflow)
{
  bool     negative, toobig;
  uint64_t magnitude;
  if (!ScanDigits(text, base, negative, magnitude, toobig))
    return false;

  const bool     refuse = overflow == IntOverflow::kRefuse;
  const T        high   = std::numeric_limits<T>::max();
  // A negative signed number may reach one further: for int32_t the limit is 2147483647, or
  // 2147483648 after a minus sign.
  const uint64_t limit  = static_cast<uint64_t>(high) + (std::numeric_limits<T>::is_signed && negative ? 1 : 0);
  // "-0" passes even for an unsigned type, as its magnitude is 0.
  if (!std::numeric_limits<T>::is_signed && negative && magnitude != 0 && refuse)
    return false;
  if (toobig || magnitude > limit)
  {
    if (refuse)
      return false;
    // An unsigned type has no negative end, so a magnitude beyond it becomes the maximum even
    // after a minus sign.
    value = std::numeric_limits<T>::is_signed && negative ? std::numeric_limits<T>::min() : high;
    return true;
  }
  // Unsigned: the minus sign wraps, as the conversion to T does.
  value = negative ? static_cast<T>(static_cast<int64_t>(0 - magnitude)) : static_cast<T>(magnitude);
  return true;
}

// The template's body is visible only here, so another type needs its own line or it will not
// link.
template bool ScanInteger<int32_t>(const char*, int32_t&, IntBase, IntOverflow);
template bool ScanInteger<int64_t>(const char*, int64_t&, IntBase, IntOverflow);
template bool ScanInteger<uint32_t>(const char*, uint32_t&, IntBase, IntOverflow);

bool GetWord(std::string& data, std::string& word)
{
  size_t start = data.find_first_not_of(kWhiteSpace);
  if (start == std::string::npos)
  {
    data.clear();
    return false;
  }

  size_t end = data.find_first_of(kWhiteSpace, start);
  if (end == std::string::npos)
  {
    word = data.substr(start);
    data.clear();
    return true;
  }

  // Copied before data is cut: "  on  x" gives the word "on" and leaves "  x".
  word = data.substr(start, end - start);
  if (data.find_first_not_of(kWhiteSpace, end) == std::string::npos)
    data.clear();
  else
    data.erase(0, end);
  return true;
}

bool StrToBool(const std::string& data, bool& result)
{
  // GetWord consumes its input, so it works on a copy.
  std::string rest = data;
  std::string word;
  if (!GetWord(rest, word))
    return false;

  if (word == "1" || word == "true" || word == "on" || word == "yes")
  {
    result = true;
    return true;
  }
  if (word == "0" || word == "false" || word == "off" || word == "no")
  {
    result = false;
    return true;
  }

  // Held at its end, a number beyond the int range stays non-zero instead of
  // wrapping to 0 as a scan into an int may.
  int64_t value;
  if (!ScanInteger(word.c_str(), value, IntBase::kAny, IntOverflow::kSaturate))
    return false;
  result = value != 0;
  return true;
}

template <typename T>
std::string ToString(T value)
{
  std::ostringstream stream;
  stream << value;
  return stream.str();
}

template std::string ToString<float>(float);
template std::string ToString<bool>(bool);
template std::string ToString<int>(int);
template std::string ToString<unsigned int>(unsigned int);

void ConvertFloatLocale(std::string& text)
{
  char point = DecimalPoint();
  for (char& c : text)
  {
    if (c == ',' || c == '.')
      c = point;
  }
}

int hexFromFile(const char* path)
{
  FILE* file = fopen(path, "r");
  if (!file)
    return -1;

  unsigned int value = 0xffffffffu;
  if (fscanf(file, "%x", &value) != 1)
    value = 0xffffffffu;
  fclose(file);
  return static_cast<int>(value);
}

void writeInfo(const char* text)
{
  // Looks at no more than kInfoMax bytes; a null text leaves the file empty.
  size_t length = text ? strnlen(text, kInfoMax) : 0;

  int fd = open(InfoPath(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd == -1)
    return;
  size_t done = 0;
  while (done < length)
  {
    // write may take only part of the bytes, so the loop goes on from done; an interrupted call is
    // repeated, any other failure ends it.
    ssize_t written = write(fd, text + done, length - done);
    if (written < 0 && errno == EINTR)
      continue;
    if (written <= 0)
      break;
    done += static_cast<size_t>(written);
  }
  close(fd);
}

const char* file_getline(const char* path)
{
  static std::string line;

  std::ifstream file(path);
  if (!file.is_open())
  {
    perror(path);
    return nullptr;
  }

  line.clear();
  std::getline(file, line);
  // Also strips the carriage return of a CR LF file: for "abc\r" end is 2 and the erase starts at
  // 3.
  size_t end = line.find_last_not_of("\r\n");
  line.erase(end == std::string::npos ? 0 : end + 1);
  return line.c_str();
}

int file_scanf_line(const char* path, const char* format, ...)
{
  const char* line = file_getline(path);
  if (!line)
    return -1;

  va_list args;
  va_start(args, format);
  int fields = vsscanf(line, format, args);
  va_end(args);
  return fields < 0 ? 0 : fields; // an empty line converts nothing; -1 means the file could not be opened
}

namespace
{
std::string& InfoPathText()
{
  static std::string path = "/tmp/corvane.info";
  return path;
}
} // namespace

const char* InfoPath()
{
  // The pointer holds only until SetInfoPath changes the string.
  return InfoPathText().c_str();
}

void SetInfoPath(const std::string& path)
{
  InfoPathText() = path;
}

void KeepLargeBlocksMapped()
{
#ifdef M_MMAP_THRESHOLD
  // Setting the threshold explicitly, whatever the value, is what stops glibc from adjusting it.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
}
