#ifndef CORVANE_TESTS_WHOLEPROGRAM_H
#define CORVANE_TESTS_WHOLEPROGRAM_H

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/Child.h"
#include "support/Wait.h"

// What the tests of the whole program share: the command line that starts a
// binary, waiting on the running program, and searching what it wrote.

// The argument vector that runs binary with args, under the emulator in the
// cross build.
inline std::vector<std::string> Command(const std::string& binary, const std::vector<std::string>& args)
{
  std::vector<std::string> argv;
  if (kEmulated)
    argv.push_back("qemu-mipsel");
  argv.push_back(binary);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

#ifdef CORVANE_BINARY
// The same for the daemon itself.
inline std::vector<std::string> Command(const std::vector<std::string>& args)
{
  return Command(CORVANE_BINARY, args);
}
#endif

// Generous: the daemon may run under an emulator or a sanitizer on a busy
// machine.
const int64_t kProgramPatience = 20000000;

// Polls until done holds (true) or usecs have passed (false); done is not
// called again once it has held, so it may act, such as send a message.
inline bool WaitFor(const std::function<bool()>& done, int64_t usecs = kProgramPatience)
{
  return WaitUntil(done, usecs);
}

inline bool Has(const std::string& text, const std::string& what)
{
  return text.find(what) != std::string::npos;
}

// How often what stands in text, counting from the end of each find.
inline size_t Occurrences(const std::string& text, const std::string& what)
{
  size_t found = 0;
  for (size_t pos = 0; (pos = text.find(what, pos)) != std::string::npos; pos += what.size())
    found++;
  return found;
}

// How many of the texts (such as log messages) are text itself.
inline size_t Count(const std::vector<std::string>& texts, const std::string& text)
{
  return static_cast<size_t>(std::count(texts.begin(), texts.end(), text));
}

#endif
