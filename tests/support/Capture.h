#ifndef CORVANE_TESTS_CAPTURE_H
#define CORVANE_TESTS_CAPTURE_H

#include <string>

// Redirects a standard descriptor (1 or 2) into a temporary file until Stop
// or destruction; Stop returns everything written meanwhile, through stdio,
// iostreams or the raw descriptor.
class CaptureFd
{
  public:
    explicit CaptureFd(int fd);
    ~CaptureFd();
    CaptureFd(const CaptureFd&)            = delete;
    CaptureFd& operator=(const CaptureFd&) = delete;

    std::string Stop();

  private:
    int         m_fd;
    int         m_saved;
    std::string m_path;
    std::string m_text;
};

#endif
