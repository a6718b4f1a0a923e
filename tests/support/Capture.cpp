/*
 * Points a descriptor at a temporary file and keeps the original in m_saved until Stop restores
 * it, reads the file and deletes it. Stop then sets m_saved to -1, so later calls return the same
 * text.
 */
#include "support/Capture.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <iostream>
#include <stdexcept>
#include <unistd.h>

#include "support/TempDir.h"

static void FlushAll()
{
  std::cout.flush();
  std::cerr.flush();
  fflush(stdout);
  fflush(stderr);
}

CaptureFd::CaptureFd(int fd) : m_fd(fd)
{
  const char* base  = getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/corvane-capture-XXXXXX";
  int         file  = mkstemp(&templ[0]);
  if (file < 0)
    throw std::runtime_error("mkstemp failed");
  m_path = templ;
  // Text still buffered would otherwise end up in the capture.
  FlushAll();
  m_saved = dup(fd);
  dup2(file, fd);
  close(file);
}

std::string CaptureFd::Stop()
{
  if (m_saved >= 0)
  {
    FlushAll();
    dup2(m_saved, m_fd);
    close(m_saved);
    m_saved = -1;
    m_text  = ReadFile(m_path);
    unlink(m_path.c_str());
  }
  return m_text;
}

CaptureFd::~CaptureFd()
{
  Stop();
}
