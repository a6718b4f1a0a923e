#ifndef CORVANE_UTIL_MISC_H
#define CORVANE_UTIL_MISC_H

#include <cstdint>
#include <string>

// Text helpers shared by the parsers of the command line, the configuration,
// the light options and the light protocol, the writer of the status file,
// and the allocator setting that main makes first.
// All are reentrant except file_getline, whose buffer is shared.

// Takes the first word (ended by blank, tab, line feed, carriage return,
// vertical tab or form feed) off data. data keeps what follows with its
// leading white space, or becomes empty when nothing but white space is left.
// Without a word: false, data emptied, word untouched.
bool GetWord(std::string& data, std::string& word);

// Reads a boolean from the first word of data: 1 true on yes / 0 false off no
// (case-sensitive), else an integer ("%i": decimal, 0 octal, 0x hex), non-zero
// meaning true. On failure result is left as it was.
bool StrToBool(const std::string& data, bool& result);

// How ScanInteger takes the digits: as "%i" does (0x hexadecimal, a leading
// 0 octal, else decimal), decimal only (strtol base 10), or as "%x" does
// (hexadecimal after an optional 0x).
enum class IntBase
{
  kAny,
  kDecimal,
  kHex
};

// What a number beyond the target type becomes: refused, or held at the
// type's nearer end. For an unsigned type a minus sign negates the number
// modulo 2^N, as strtoul does; kRefuse refuses a negative number instead.
enum class IntOverflow
{
  kRefuse,
  kSaturate
};

// The integer at the start of text: blanks, an optional sign, then digits;
// what follows them is not looked at. False, with value untouched, when no
// digit follows (or, with kRefuse, the number does not fit). Written out
// rather than left to sscanf, where a number beyond the type is undefined and
// wraps on one platform and saturates on the other. Instantiated for
// int32_t, int64_t and uint32_t.
template <typename T>
bool ScanInteger(const char* text, T& value, IntBase base, IntOverflow overflow);

// The value as a default-formatted stream writes it (float: 6 significant
// digits). Instantiated for float, bool, int and unsigned int.
template <typename T>
std::string ToString(T value);

// Turns every decimal comma or point into the decimal point of the locale.
void ConvertFloatLocale(std::string& text);

// The hexadecimal number at the start of a file, or -1 when the file cannot
// be read or does not start with one. Values of 2^31 and more come back negative.
int hexFromFile(const char* path);

// The status file, "/tmp/corvane.info". Tests give each process a file of
// its own; SetInfoPath must come before any other thread runs.
const char* InfoPath();
void        SetInfoPath(const std::string& path);

// Replaces the status file "/tmp/corvane.info" with the first 255 characters
// of text, without a line end. Failures are silent. Main thread only.
void writeInfo(const char* text);

// The first line of a file without its line end, in a buffer reused by every
// call; null (and the error on standard error) when it cannot be opened.
const char* file_getline(const char* path);

// That first line scanned with format: the number of fields converted, or -1
// when the file cannot be opened.
int file_scanf_line(const char* path, const char* format, ...) __attribute__((format(scanf, 2, 3)));

// Keeps blocks from 128 KiB up (picture buffers) in mappings of their own, so
// that freeing them gives the memory back to the system. Without it the C
// library raises its threshold to the largest block freed and keeps every
// later buffer of that size in the heap, resident for the rest of the run.
void KeepLargeBlocksMapped();

#endif
