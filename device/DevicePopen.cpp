#include "device/DevicePopen.h"

#include <cerrno>
#include <cstring>

#include "Util/Log.h"
#include "Util/TimeUtils.h"
#include "server/MainLoop.h"

CDevicePopen::CDevicePopen(CMainLoop& mainloop) : CDevice(mainloop), m_timer(&m_stop), m_pipe(nullptr)
{
}

bool CDevicePopen::SetupDevice()
{
  m_timer.SetInterval(m_interval);

  // Close-on-exec: other commands the program starts must not hold this
  // pipe open, or this command would never see its input end.
  m_pipe = popen(m_output.c_str(), "we");
  if (!m_pipe)
  {
    LogError("%s: popen() %s", m_output.c_str(), strerror(errno));
    return false;
  }

  if (m_delayafteropen > 0)
    USleep(m_delayafteropen, &m_stop);
  return true;
}

bool CDevicePopen::WriteOutput()
{
  int64_t now = GetTimeMicros();
  m_mainloop.FillChannels(m_channels, now, this);

  if (m_debug)
    printf("%s:", m_name.c_str());

  bool written = true;
  for (CChannel& channel : m_channels)
  {
    double value = channel.GetValue(now);
    if (fprintf(m_pipe, "%f ", value) < 0)
    {
      written = false;
      break;
    }
    if (m_debug)
      printf(" %f", value);
  }

  if (written)
  {
    if (m_debug)
    {
      printf("\n");
      fflush(stdout);
    }
    written = fprintf(m_pipe, "\n") >= 0 && fflush(m_pipe) == 0;
  }

  if (!written)
  {
    LogError("%s: fprintf() %s %s", m_name.c_str(), m_output.c_str(), strerror(errno));
    return false;
  }

  m_timer.Wait();
  return true;
}

void CDevicePopen::CloseDevice()
{
  if (m_pipe)
  {
    pclose(m_pipe);
    m_pipe = nullptr;
  }
}

void CDevicePopen::Sync()
{
  if (m_allowsync)
    m_timer.Signal();
}
