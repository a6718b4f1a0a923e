/*
 * Drives a serial controller with fixed 8-byte frames: the high half of a byte is its position, 0
 * to 7, and the low half carries four bits of data. Set-up opens the port and sends a dark frame,
 * each update scales the first three channels to m_precision and sends them along with it, and
 * close sends the dark frame again before it closes the port. All of them build their frame in the
 * one buffer made by the constructor.
 */
#include "device/DeviceAmbioder.h"

#include <cmath>
#include <cstring>

#include "Util/Log.h"
#include "Util/TimeUtils.h"
#include "server/MainLoop.h"

namespace
{
// Precision 255 with all three components 0.
const unsigned char ambioder_off[8] = {0x0F, 0x1F, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70};
} // namespace

CDeviceAmbioder::CDeviceAmbioder(CMainLoop& mainloop) : CDeviceRS232(mainloop), m_precision(255)
{
  // One frame for the object's whole life: set-up and close reuse it.
  m_frame.reset(new unsigned char[8]);
  m_framesize = 8;
}

CDeviceAmbioder::~CDeviceAmbioder()
{
  // The thread writes through m_frame, so it has to end before the buffer goes.
  StopThread();
  m_frame.reset();
}

bool CDeviceAmbioder::SetPrecision(int precision)
{
  // Up to 255 the precision fits two 4-bit pieces; 256 would put 16 into the first and spill into
  // the position half of its byte.
  if (precision < 15 || precision > 255)
  {
    LogError("%s: invalid precision value: %d (valid range: 15~255)", m_name.c_str(), precision);
    return false;
  }
  m_precision = precision;
  return true;
}

bool CDeviceAmbioder::SetupDevice()
{
  m_timer.SetInterval(m_interval);

  if (!OpenSerialPort())
    return false;

  if (m_delayafteropen > 0)
    USleep(m_delayafteropen, &m_stop);

  memcpy(m_frame.get(), ambioder_off, 8);
  if (m_port.Write(m_frame.get(), 8) != 8)
  {
    LogError("%s: %s", m_name.c_str(), m_port.GetError().c_str());
    return false;
  }

  int   colors  = static_cast<int>(pow(m_precision + 1.0, 3.0));
  float refresh = 2000000.0f / static_cast<float>(35 * m_precision);
  LogInfo("%s: %d colors @ %.1fHz", m_name.c_str(), colors, static_cast<double>(refresh));
  return true;
}

bool CDeviceAmbioder::WriteOutput()
{
  int64_t now = GetTimeMicros();
  m_mainloop.FillChannels(m_channels, now, this);

  unsigned char* frame = m_frame.get();
  if (m_channels.size() >= 3)
  {
    frame[0] = static_cast<unsigned char>(m_precision >> 4);
    frame[1] = static_cast<unsigned char>(0x10 + (m_precision & 0x0F));
    for (int k = 0; k < 3; k++)
    {
      // With k = 0 a scaled value of 200 (0xC8) goes out as 0x2C 0x38, with k = 1 as 0x4C 0x58.
      int value        = static_cast<int>(ScaleSingle(m_channels[k].GetValue(now), m_precision));
      frame[2 + 2 * k] = static_cast<unsigned char>(0x20 + 0x20 * k + (value >> 4));
      frame[3 + 2 * k] = static_cast<unsigned char>(0x30 + 0x20 * k + (value & 0x0F));
    }
  }
  else
  {
    memcpy(frame, ambioder_off, 8);
  }

  if (m_port.Write(frame, 8) != 8)
  {
    LogError("%s: %s", m_name.c_str(), m_port.GetError().c_str());
    return false;
  }

  m_timer.Wait();
  return true;
}

void CDeviceAmbioder::CloseDevice()
{
  memcpy(m_frame.get(), ambioder_off, 8);
  if (m_port.Write(m_frame.get(), 8) != 8)
    LogError("%s: %s", m_name.c_str(), m_port.GetError().c_str());
  m_port.Write(m_frame.get(), 4);
  m_port.Close();
}
