#include "Util/Log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <sys/time.h>
#include <vector>

bool          logtostderr    = true;
bool          printlogtofile = true;
CMutex        g_logmutex;
std::ofstream g_logfile;

namespace
{
const size_t kTagWidth = 32;

// What PrintLog keeps between calls, all under g_logmutex.
struct LogState
{
    std::vector<char>        buff = std::vector<char>(128); // formatting buffer; grows, never shrinks
    std::vector<std::string> queued;                        // file lines logged before the file was open
};

// Created on the first line and never freed, so that a thread still logging
// while the process exits does not find it gone.
LogState& State()
{
  static LogState* state = new LogState;
  return *state;
}

// Formats into the shared buffer; a text that does not fit makes the buffer
// grow to its length and is formatted again from a copy of the values.
std::string FormatText(std::vector<char>& buff, const char* format, va_list args)
{
  va_list again;
  va_copy(again, args);
  int needed = vsnprintf(buff.data(), buff.size(), format, args);
  if (needed >= 0 && static_cast<size_t>(needed) >= buff.size())
  {
    buff.resize(static_cast<size_t>(needed) + 1);
    vsnprintf(buff.data(), buff.size(), format, again);
  }
  va_end(again);
  if (needed < 0)
    return std::string(); // an encoding error leaves nothing worth printing
  return std::string(buff.data(), static_cast<size_t>(needed));
}

std::string MakeTag(const char* function)
{
  std::string tag = "[" + PruneFunction(function ? function : "") + "]";
  if (tag.size() < kTagWidth)
    tag.append(kTagWidth - tag.size(), ' ');
  return tag;
}

void WriteToFile(const std::string& line)
{
  g_logfile.clear(); // a full disk once must not silence the log for the rest of the run
  g_logfile.write(line.data(), static_cast<std::streamsize>(line.size()));
  g_logfile.flush();
}

void WriteToStderr(const std::string& text)
{
  fwrite(text.data(), 1, text.size(), stderr);
  fflush(stderr);
}

std::string OldLogName(const std::string& path, int number)
{
  return path + ".old." + std::to_string(number);
}

// Moves the earlier logs one number up; missing files are the normal case.
void RotateLogs(const std::string& path)
{
  for (int number = 4; number >= 1; number--)
    rename(OldLogName(path, number).c_str(), OldLogName(path, number + 1).c_str());
  rename(path.c_str(), OldLogName(path, 1).c_str());
}
} // namespace

void PrintLog(const char* format, const char* function, bool error, ...)
{
  CLock     lock(g_logmutex);
  LogState& state = State();

  va_list args;
  // The bool before the values is formally a promoted type for va_start;
  // the compilers' builtin finds the values by position and copes with it.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
#endif
  va_start(args, error);
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
  std::string message = FormatText(state.buff, format, args);
  va_end(args);
  if (error)
    message.insert(0, "ERROR: ");

  std::string tag = MakeTag(function);

  if (printlogtofile)
  {
    std::string line = GetStrTime() + " " + tag + " " + message + "\n";
    if (g_logfile.is_open())
    {
      for (const std::string& queued : state.queued)
        WriteToFile(queued);
      state.queued.clear();
      WriteToFile(line);
    }
    else
    {
      state.queued.push_back(line);
    }
  }

  if (logtostderr)
    WriteToStderr(tag + message + "\n");
}

void SetLogFile(std::string name)
{
  CLock lock(g_logmutex);
  if (!g_logfile.is_open() && !InitLog(name, g_logfile))
    printlogtofile = false;
}

bool InitLog(std::string name, std::ofstream& file)
{
  const char* home = getenv("HOME");
  if (!home)
  {
    PrintError("$HOME is not set");
    return false;
  }

  std::string directory = std::string(home) + "/.corvane/";
  std::string path      = directory + name;

  if (mkdir(directory.c_str(), 0755) == -1 && errno != EEXIST)
  {
    int err = errno;
    PrintError("unable to make directory " + directory + ":\n" + strerror(err));
    return false;
  }

  RotateLogs(path);

  file.open(path.c_str(), std::ios::out | std::ios::trunc);
  if (!file.is_open())
  {
    int err = errno;
    PrintError("unable to open " + path + ":\n" + strerror(err));
    return false;
  }

  LogInfo("start of log %s", path.c_str());
  return true;
}

std::string GetStrTime()
{
  timeval now;
  gettimeofday(&now, nullptr);
  time_t seconds = now.tv_sec;
  tm     local   = tm();
  localtime_r(&seconds, &local);

  char text[64];
  snprintf(text, sizeof(text), "%02i:%02i:%02i.%06i", local.tm_hour, local.tm_min, local.tm_sec,
           static_cast<int>(now.tv_usec));
  return text;
}

std::string PruneFunction(std::string signature)
{
  size_t bracket = signature.find('(');
  if (bracket == std::string::npos)
    return signature;

  size_t blank = signature.rfind(' ', bracket);
  if (blank == std::string::npos)
    return signature;

  return signature.substr(blank + 1, bracket - blank - 1);
}

void PrintError(const std::string& text)
{
  WriteToStderr("ERROR: " + text + "\n");
}
