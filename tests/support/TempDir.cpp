/*
 * Gives tests files and environment settings that are undone at scope end. A constructor makes the
 * change and the matching destructor reverts it, with the directory removed as a whole tree. The
 * file helpers report failure through their result, an unreadable file giving an empty string.
 */
#include "support/TempDir.h"

#include <cstdlib>
#include <fstream>
#include <ftw.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

TempDir::TempDir()
{
  const char* base  = getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/corvane-test-XXXXXX";
  // mkdtemp replaces the X's in place, so templ holds the real name afterwards.
  if (!mkdtemp(&templ[0]))
    throw std::runtime_error("mkdtemp failed for " + templ);
  m_path = templ;
}

static int RemoveEntry(const char* path, const struct stat*, int, struct FTW*)
{
  return remove(path);
}

TempDir::~TempDir()
{
  RemoveTree(m_path);
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : m_name(name), m_hadold(false)
{
  const char* old = getenv(name);
  if (old)
  {
    // Keeps a variable that was set but empty apart from one that was unset.
    m_hadold = true;
    m_old    = old;
  }
  if (value)
    setenv(name, value, 1);
  else
    unsetenv(name);
}

ScopedEnv::~ScopedEnv()
{
  if (m_hadold)
    setenv(m_name.c_str(), m_old.c_str(), 1);
  else
    unsetenv(m_name.c_str());
}

std::string ReadFile(const std::string& path)
{
  std::ifstream      in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool WriteFile(const std::string& path, const std::string& content)
{
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  return static_cast<bool>(out);
}

void RemoveTree(const std::string& path)
{
  // Contents must go before their directory, and symbolic links are removed, not followed.
  nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

bool FileExists(const std::string& path)
{
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}
