#include "device/DevicePopen.h"

#include <cerrno>
#include <cstring>

#include "Util/Log.h"
#include "Util/Modp_Numtoa.h"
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

  // Made whole and written at once, without printf: its "%f" was a fifth
  // of what an idle daemon costs. The text is byte for byte the same.
  m_line.clear();
  for (CChannel& channel : m_channels)
  {
    char text[48];
    m_line.append(text, static_cast<size_t>(FormatFloatFixed6(channel.GetValue(now), text)));
    m_line += ' ';
    if (m_debug)
      printf(" %s", text);
  }
  m_line += '\n';

  if (m_debug)
  {
    printf("\n");
    fflush(stdout);
  }
  bool written = fwrite(m_line.data(), 1, m_line.size(), m_pipe) == m_line.size() && fflush(m_pipe) == 0;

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
