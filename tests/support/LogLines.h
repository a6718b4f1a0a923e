#ifndef CORVANE_TESTS_LOGLINES_H
#define CORVANE_TESTS_LOGLINES_H

#include <algorithm>
#include <string>
#include <vector>

#include "Util/TimeUtils.h"
#include "support/TempDir.h"

// Reading what the program logs on standard error while a CaptureFd(2)
// holds it, for tests that wait on a device thread's log lines.

typedef std::vector<std::string> Texts;

// What standard error has taken so far.
inline std::string LoggedSoFar()
{
  return ReadFile("/proc/self/fd/2");
}

// Waits until one of the texts has been logged.
inline bool WaitForAnyLog(const Texts& texts, int64_t usecs = 10000000)
{
  int64_t end = GetTimeMicros() + usecs;
  for (;;)
  {
    std::string log = LoggedSoFar();
    for (const std::string& text : texts)
      if (log.find(text) != std::string::npos)
        return true;
    if (GetTimeMicros() >= end)
      return false;
    USleep(2000);
  }
}

// Waits until text has been logged count times.
inline bool WaitForLog(const std::string& text, int64_t usecs = 10000000, size_t count = 1)
{
  int64_t end = GetTimeMicros() + usecs;
  for (;;)
  {
    std::string log   = LoggedSoFar();
    size_t      found = 0;
    for (size_t pos = 0; (pos = log.find(text, pos)) != std::string::npos; pos += text.size())
      found++;
    if (found >= count)
      return true;
    if (GetTimeMicros() >= end)
      return false;
    USleep(2000);
  }
}

// The log's messages, one a line, without the function tag in front.
inline Texts Messages(const std::string& log)
{
  Texts  messages;
  size_t start = 0;
  for (size_t end; (end = log.find('\n', start)) != std::string::npos; start = end + 1)
  {
    std::string line = log.substr(start, end - start);
    size_t      tag  = line.find(']');
    size_t      from = tag == std::string::npos ? 0 : std::max<size_t>(32, tag + 1);
    messages.push_back(from < line.size() ? line.substr(from) : "");
  }
  return messages;
}

// The messages of a device's set-up attempt number attempt (from 1): from
// "setting up" to its outcome.
inline Texts SetupMessages(const std::string& device, const Texts& messages, int attempt = 1)
{
  Texts result;
  int   seen = 0;
  for (const std::string& message : messages)
  {
    if (message == device + ": setting up")
      seen++;
    if (seen == attempt)
    {
      result.push_back(message);
      if (message == device + ": setup succeeded" ||
          message == "ERROR: " + device + ": setting up failed, retrying in 10 seconds")
        break;
    }
  }
  return result;
}

#endif
