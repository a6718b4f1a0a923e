/*
 * Keeps a serial controller open only while at least one channel is in use. Opening is a
 * handshake: a fixed series of writes, a wait for the 55 AA prefix, then a channel range and its
 * current values, which are copied into the channels. Updates send a header and two bytes per
 * channel, and they open or close the controller as use begins or ends. m_controlleropen carries
 * that state between the methods, while the serial port itself stays open from set-up to
 * CloseDevice.
 */
#include "device/DeviceLTBL.h"

#include "Util/Log.h"
#include "Util/TimeUtils.h"
#include "server/MainLoop.h"

namespace
{
// Microseconds. It bounds the whole wait for the prefix, and after that each of the two reads
// separately.
const int64_t kReplyTimeout = 1000000;
} // namespace

CDeviceLtbl::CDeviceLtbl(CMainLoop& mainloop) : CDeviceRS232(mainloop), m_controlleropen(false)
{
}

CDeviceLtbl::~CDeviceLtbl()
{
  StopThread();
}

bool CDeviceLtbl::SetupDevice()
{
  m_timer.SetInterval(m_interval);

  if (!OpenSerialPort())
    return false;

  if (m_delayafteropen > 0)
    USleep(m_delayafteropen, &m_stop);

  if (!OpenController())
    return false;

  m_framesize = 2 * static_cast<int>(m_channels.size());
  m_frame.reset(new unsigned char[m_framesize]);
  return true;
}

bool CDeviceLtbl::OpenController()
{
  // Set-up and WriteOutput both call this. The flag is set only at the very end, so a handshake
  // that failed anywhere starts over from the burst.
  if (m_controlleropen)
    return true;

  unsigned char wirecount = static_cast<unsigned char>(m_channels.size() % 256);
  unsigned char burst[258];
  for (int i = 0; i < 255; i++)
    burst[i] = 0x55;
  burst[255] = burst[256] = burst[257] = 0xFF;
  unsigned char sync[2]                = {0x55, 0xAA};
  unsigned char command[2]             = {0x83, 0x00};
  unsigned char request[4]             = {0x81, 0x02, 0x00, wirecount};

  struct
  {
      unsigned char* data;
      int            size;
  } writes[] = {{burst, 258}, {sync, 2}, {command, 2}, {sync, 2}, {request, 4}};

  for (const auto& write : writes)
  {
    if (m_port.Write(write.data, write.size) != write.size)
    {
      LogError("%s: %s", m_name.c_str(), m_port.GetError().c_str());
      return false;
    }
  }

  if (!WaitForPrefix())
    return false;

  unsigned char range[2];
  if (m_port.Read(range, 2, kReplyTimeout) != 2)
  {
    LogError("%s: %s", m_name.c_str(), m_port.GetError().c_str());
    return false;
  }

  int start      = range[0];
  int nrchannels = range[1];
  // Keeps start + k below inside m_channels. With 30 channels, start 28 and a count of 2 pass,
  // while a count of 3 gives 31 and is refused.
  if (nrchannels == 0 || start + nrchannels > static_cast<int>(m_channels.size()))
  {
    LogError("%s: %s sent gibberish, startchannel: %i, nrchannels: %i", m_name.c_str(), m_output.c_str(), start,
             nrchannels);
    return false;
  }

  // Room for the largest count a single byte can name.
  unsigned char values[2 * 255];
  if (m_port.Read(values, 2 * nrchannels, kReplyTimeout) != 2 * nrchannels)
  {
    LogError("%s: %s", m_name.c_str(), m_port.GetError().c_str());
    return false;
  }

  // The next update smooths from what the controller shows now.
  for (int k = 0; k < nrchannels; k++)
  {
    // High byte first: 0x80 0x00 is 32768 and gives about 0.5.
    float value = static_cast<float>((values[2 * k] << 8) | values[2 * k + 1]) / 65535.0f;
    if (value >= 1.0f)
      value = 1.0f;
    else if (value <= 0.0f)
      value = 0.0f;
    CChannel& channel      = m_channels[start + k];
    channel.m_wantedvalue  = value;
    channel.m_currentvalue = value;
    channel.m_fallback     = value;
  }

  m_controlleropen = true;
  LogInfo("%s: controller opened", m_name.c_str());
  return true;
}

bool CDeviceLtbl::WaitForPrefix()
{
  // One deadline for the whole wait, so that a controller streaming bytes
  // without ever sending 55 AA cannot hold the thread; a stop request is
  // seen between bytes.
  int64_t       deadline = GetTimeMicros() + kReplyTimeout;
  unsigned char previous = 0;
  int           skipped  = 0;
  while (!m_stop)
  {
    int64_t left = deadline - GetTimeMicros();
    if (left <= 0)
    {
      LogError("%s: %s sent %i bytes but no 55 AA within a second", m_name.c_str(), m_output.c_str(), skipped);
      return false;
    }

    unsigned char byte;
    if (m_port.Read(&byte, 1, left) != 1)
    {
      LogError("%s: %s", m_name.c_str(), m_port.GetError().c_str());
      return false;
    }
    // Comparing with the byte just before finds the prefix at any offset, also in 55 55 AA, where
    // the second 55 counts as its start.
    if (previous == 0x55 && byte == 0xAA)
      return true;
    previous = byte;
    skipped++;
  }
  // A stop request ends up here and fails the handshake without a log line.
  return false;
}

bool CDeviceLtbl::WriteOutput()
{
  unsigned char header[4] = {0x55, 0xAA, 0x00, static_cast<unsigned char>(m_channels.size() % 256)};

  int64_t now = GetTimeMicros();
  m_mainloop.FillChannels(m_channels, now, this);

  // Every channel is evaluated, sent or not, so the smoothing goes on while
  // the controller is closed.
  bool           used  = false;
  unsigned char* frame = m_frame.get();
  for (CChannel& channel : m_channels)
  {
    used |= channel.m_isused;
    long value = ScaleSingle(channel.GetValue(now), 65535);
    // High byte first: 4660 (0x1234) goes out as 0x12 0x34.
    frame[0]   = static_cast<unsigned char>(value >> 8);
    frame[1]   = static_cast<unsigned char>(value & 0xFF);
    frame += 2;
  }

  if (used)
  {
    // The frame is already filled at this point, so values read back by the handshake take effect
    // from the next update on.
    if (!m_controlleropen && !OpenController())
      return false;
    if (m_port.Write(header, 4) != 4 || m_port.Write(m_frame.get(), m_framesize) != m_framesize)
    {
      LogError("%s: %s", m_name.c_str(), m_port.GetError().c_str());
      return false;
    }
  }
  else if (m_controlleropen && !CloseController())
  {
    return false;
  }

  m_timer.Wait();
  return true;
}

bool CDeviceLtbl::CloseController()
{
  if (!m_controlleropen)
    return true;

  // Closed even when the command does not get through.
  m_controlleropen = false;

  unsigned char sync[2]    = {0x55, 0xAA};
  unsigned char command[2] = {0x84, 0x00};
  if (m_port.Write(sync, 2) != 2 || m_port.Write(command, 2) != 2)
  {
    LogError("%s %s", m_name.c_str(), m_port.GetError().c_str());
    return false;
  }

  LogInfo("%s: controller closed", m_name.c_str());
  return true;
}

void CDeviceLtbl::CloseDevice()
{
  // Needs the port, so it comes before the port is closed. It also clears m_controlleropen; left
  // set, the flag would make the next set-up skip the handshake.
  CloseController();
  m_frame.reset();
  m_framesize = 0;
  m_port.Close();
}
