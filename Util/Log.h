#ifndef CORVANE_UTIL_LOG_H
#define CORVANE_UTIL_LOG_H

#include <fstream>
#include <string>

#include "Util/Mutex.h"

// The program's one log: every line goes to standard error and, with the time
// of day in front, to "corvane.log" under $HOME/.corvane/. Lines logged before
// the file is open are kept and written into it first. Any thread may log.

extern bool          logtostderr;    // copy every line to standard error
extern bool          printlogtofile; // lines are meant for the file; cleared for good when it cannot be opened
extern CMutex        g_logmutex;     // guards the log's state and the formatting of a line
extern std::ofstream g_logfile;      // opened once by SetLogFile, closed at exit; under g_logmutex

// Formats a line printf-style and tags it with the function name taken from
// the caller's pretty-function signature. Use the LogInfo and LogError macros.
void PrintLog(const char* format, const char* function, bool error, ...) __attribute__((format(printf, 1, 4)));

#define LogInfo(fmt, ...) PrintLog(fmt, __PRETTY_FUNCTION__, false, ##__VA_ARGS__)
#define LogError(fmt, ...) PrintLog(fmt, __PRETTY_FUNCTION__, true, ##__VA_ARGS__)
// For the lines a helper writes for the function whose step it carries out:
// the tag names that function, given by its signature.
#define LogInfoAs(signature, fmt, ...) PrintLog(fmt, signature, false, ##__VA_ARGS__)
#define LogErrorAs(signature, fmt, ...) PrintLog(fmt, signature, true, ##__VA_ARGS__)

// Opens the log file name in the log directory once; later calls while it is
// open do nothing. On failure the program goes on logging to standard error.
void SetLogFile(std::string name);

// Creates the log directory, moves the earlier logs one number up (the five
// newest are kept) and opens file. True when file is open.
bool InitLog(std::string name, std::ofstream& file);

// Local time of day with microseconds, "HH:MM:SS.uuuuuu".
std::string GetStrTime();

// The function name in a pretty-function signature: the word between the last
// blank before the first "(" and that "(". Signatures without a return type
// (constructors, destructors) are kept whole.
std::string PruneFunction(std::string signature);

// "ERROR: " and text on standard error only; no lock, not in the log file.
void PrintError(const std::string& text);

#endif
