// An arbitrary command line, split into arguments at 0 bytes: the parser must
// never read outside its arguments, must parse afresh on every call whatever
// getopt was left with, and must either accept only values inside their
// ranges or throw one of its own texts.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FlagManager.h"

namespace
{
bool StartsWith(const std::string& text, const char* head)
{
  return text.compare(0, std::string(head).size(), head) == 0;
}

void Check(bool condition)
{
  if (!condition)
    __builtin_trap();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  std::vector<std::string> words = {"corvane", ""};
  for (size_t i = 0; i < size; i++)
  {
    if (data[i] == 0)
      words.emplace_back();
    else
      words.back() += static_cast<char>(data[i]);
  }
  std::vector<char*> argv;
  for (std::string& word : words)
    argv.push_back(&word[0]);
  argv.push_back(nullptr);

  CFlagManager flags;
  try
  {
    flags.ParseFlags(static_cast<int>(words.size()), argv.data());
  }
  catch (const std::string& error)
  {
    Check(StartsWith(error, "Wrong value ") || StartsWith(error, "wrong value ") ||
          StartsWith(error, "Wrong option ") || StartsWith(error, "-- Option ") ||
          StartsWith(error, "-- Unkown option "));
    return 0;
  }

  Check(flags.m_cluster >= 1 && flags.m_cluster <= 10);
  Check(flags.m_colorsequence >= 0 && flags.m_colorsequence <= 5);
  Check(flags.m_brightness >= 1 && flags.m_brightness <= 255);
  Check(flags.m_staticcolor <= 0xFFFFFF);
  Check(std::isfinite(flags.m_interval) && flags.m_interval > 0.0);
  Check(flags.m_remoteport >= -1 && flags.m_remoteport <= 65535);
  for (int32_t adjust : flags.m_adjust)
    Check(adjust >= 0 && adjust <= 255);
  Check(flags.m_delay >= 0);
  Check(flags.m_3dmode >= 1);
  Check(flags.m_mode >= 0);
  Check(!(flags.m_printhelp && flags.m_printoptions));
  return 0;
}
