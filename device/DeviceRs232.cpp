#include "device/DeviceRs232.h"

#include <cmath>
#include <cstring>

#include "Util/Log.h"
#include "Util/TimeUtils.h"
#include "server/MainLoop.h"

namespace
{
// value × full, rounded half away from zero and held to 0..full. Out-of-range
// and not-a-number results are settled before llround, which has no defined
// answer for them.
int64_t Scale(float value, int64_t full)
{
  double fullscale = static_cast<double>(full);
  double scaled    = static_cast<double>(value) * fullscale;
  if (!(scaled < fullscale))
    return full;
  if (!(scaled > 0.0))
    return 0;
  return llround(scaled);
}
} // namespace

CDeviceRS232::CDeviceRS232(CMainLoop& mainloop)
  : CDevice(mainloop), m_timer(&m_stop), m_port(&m_stop), m_framesize(0), m_max(255), m_bytes(1)
{
  m_type = -1;
}

CDeviceRS232::~CDeviceRS232()
{
  // The thread calls into this object: it must end before the members go.
  StopThread();
}

void CDeviceRS232::SetType(int type)
{
  m_type              = type;
  unsigned char count = static_cast<unsigned char>(m_channels.size() % 256);

  if (type == kTypeAtmo)
  {
    m_prefix.insert(m_prefix.end(), {0xFF, 0x00, 0x00, count});
  }
  else if (type == kTypeKarate)
  {
    m_prefix.insert(m_prefix.end(), {0xAA, 0x12, 0x00, count});
  }
  else if (type == kTypeSedu)
  {
    m_prefix.insert(m_prefix.end(), {0xA5, 0x5A});
    m_postfix.push_back(0xA1);
  }
  // "momo" (1) takes its bytes from the configuration; the derived drivers
  // have none.
}

bool CDeviceRS232::OpenSerialPort()
{
  bool opened = m_port.Open(m_output, m_rate, 8, 1, 0);
  if (m_port.HasError())
  {
    LogError("%s: %s", m_name.c_str(), m_port.GetError().c_str());
    if (opened)
      LogInfo("%s: %s had a non fatal error, it might still work, continuing", m_name.c_str(), m_output.c_str());
  }
  m_port.m_debug = m_debug;
  return opened;
}

bool CDeviceRS232::SetupDevice()
{
  m_timer.SetInterval(m_interval);

  if (!OpenSerialPort())
    return false;

  if (m_delayafteropen > 0)
    USleep(m_delayafteropen, &m_stop);

  // Eight bytes hold any full scale; 256^8 itself would not fit the rounding.
  m_bytes = 1;
  while (m_bytes < 8 && llround(pow(256.0, m_bytes)) <= m_max)
    m_bytes++;

  int prefixsize = static_cast<int>(m_prefix.size());
  int valuesize  = static_cast<int>(m_channels.size()) * m_bytes;
  m_framesize    = prefixsize + valuesize + static_cast<int>(m_postfix.size());
  m_frame.reset(new unsigned char[m_framesize]);
  unsigned char* frame = m_frame.get();
  if (!m_prefix.empty())
    memcpy(frame, m_prefix.data(), m_prefix.size());
  memset(frame + prefixsize, 0, static_cast<size_t>(valuesize));
  if (!m_postfix.empty())
    memcpy(frame + prefixsize + valuesize, m_postfix.data(), m_postfix.size());
  PutChecksum();

  for (int i = 0; i < 2; i++)
  {
    if (m_port.Write(frame, m_framesize) != m_framesize)
    {
      LogError("%s: %s", m_name.c_str(), m_port.GetError().c_str());
      return false;
    }
  }
  return true;
}

bool CDeviceRS232::WriteOutput()
{
  int64_t now = GetTimeMicros();
  m_mainloop.FillChannels(m_channels, now, this);

  unsigned char* out = m_frame.get() + m_prefix.size();
  for (CChannel& channel : m_channels)
  {
    uint64_t value = static_cast<uint64_t>(Scale(channel.GetValue(now), m_max));
    for (int b = m_bytes - 1; b >= 0; b--)
    {
      out[b] = static_cast<unsigned char>(value & 0xFF);
      value >>= 8;
    }
    out += m_bytes;
  }

  PutChecksum();

  if (m_port.Write(m_frame.get(), m_framesize) != m_framesize)
  {
    LogError("%s: %s", m_name.c_str(), m_port.GetError().c_str());
    return false;
  }

  m_timer.Wait();
  return true;
}

void CDeviceRS232::CloseDevice()
{
  if (m_frame)
  {
    size_t valuesize = static_cast<size_t>(m_framesize) - m_prefix.size() - m_postfix.size();
    memset(m_frame.get() + m_prefix.size(), 0, valuesize);
    PutChecksum();
    m_port.Write(m_frame.get(), m_framesize);
    m_frame.reset();
    m_framesize = 0;
  }
  m_port.Close();
}

// A "karate" controller drops every frame whose byte 2 is not the XOR of all
// its other bytes, the lights-off frame at close included.
void CDeviceRS232::PutChecksum()
{
  if (m_type != kTypeKarate || m_framesize <= 2)
    return;
  unsigned char* frame = m_frame.get();
  unsigned char  check = frame[0] ^ frame[1];
  for (int i = 3; i < m_framesize; i++)
    check ^= frame[i];
  frame[2] = check;
}

void CDeviceRS232::Sync()
{
  if (m_allowsync)
    m_timer.Signal();
}
