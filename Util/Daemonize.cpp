#include "Util/Daemonize.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace
{
// dup2 rather than close-and-open: should /dev/null fail to open, or a
// standard descriptor be closed already, descriptors 1 and 2 must still not
// end up on whatever file the program opens next.
void DiscardStdoutAndStderr()
{
  int null = open("/dev/null", O_WRONLY);
  if (null == -1)
    return;
  dup2(null, STDOUT_FILENO);
  dup2(null, STDERR_FILENO);
  if (null != STDOUT_FILENO && null != STDERR_FILENO)
    close(null);
}
} // namespace

void Daemonize()
{
  pid_t pid = fork();
  if (pid == -1)
    fprintf(stderr, "fork(): %s", strerror(errno));
  else if (pid > 0)
    exit(0);

  if (setsid() == -1)
    fprintf(stderr, "setsid(): %s", strerror(errno));

  DiscardStdoutAndStderr();
}
