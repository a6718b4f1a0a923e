/*
 * Sends each channel to a serial controller as three bytes: 0xFF, a colour letter and the value
 * scaled to 255. Set-up has to succeed before the first update, since it opens the port and sizes
 * the one buffer that updates refill and close frees.
 */
#include "device/DeviceDioder.h"

#include "Util/Log.h"
#include "Util/TimeUtils.h"
#include "server/MainLoop.h"

CDeviceDioder::CDeviceDioder(CMainLoop& mainloop) : CDeviceRS232(mainloop)
{
}

CDeviceDioder::~CDeviceDioder()
{
  StopThread();
}

bool CDeviceDioder::SetupDevice()
{
  m_timer.SetInterval(m_interval);

  if (!OpenSerialPort())
    return false;

  if (m_delayafteropen > 0)
    USleep(m_delayafteropen, &m_stop);

  unsigned char start = '0';
  if (m_port.Write(&start, 1) != 1)
  {
    LogError("%s: %s", m_name.c_str(), m_port.GetError().c_str());
    return false;
  }

  m_framesize = 3 * static_cast<int>(m_channels.size());
  m_frame.reset(new unsigned char[m_framesize]);
  return true;
}

bool CDeviceDioder::WriteOutput()
{
  static const unsigned char kLetters[3] = {'r', 'g', 'b'};

  int64_t now = GetTimeMicros();
  m_mainloop.FillChannels(m_channels, now, this);

  unsigned char* group = m_frame.get();
  for (size_t i = 0; i < m_channels.size(); i++)
  {
    group[0] = 0xFF;
    // The letter follows the place in the channel list: channels 0, 1 and 2 give r, g and b,
    // channel 3 starts again with r.
    group[1] = kLetters[i % 3];
    group[2] = static_cast<unsigned char>(ScaleSingle(m_channels[i].GetValue(now), 255));
    group += 3;
  }

  if (m_port.Write(m_frame.get(), m_framesize) != m_framesize)
  {
    LogError("%s: %s", m_name.c_str(), m_port.GetError().c_str());
    return false;
  }

  m_timer.Wait();
  return true;
}

void CDeviceDioder::CloseDevice()
{
  m_frame.reset();
  m_framesize = 0;

  unsigned char off = 'o';
  // The result is not looked at: the port is closed either way.
  m_port.Write(&off, 1);
  m_port.Close();
}
