#ifndef CORVANE_TESTS_DEVICE_SERIALFIXTURE_H
#define CORVANE_TESTS_DEVICE_SERIALFIXTURE_H

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "FlagManager.h"
#include "Util/Mutex.h"
#include "Util/TimeUtils.h"
#include "client/Corvane.h"
#include "grabber/GuiSocket.h"
#include "server/MainLoop.h"
#include "support/LogLines.h"
#include "support/Pty.h"
#include "support/TempDir.h"

inline bool Has(const std::string& text, const std::string& what)
{
  return text.find(what) != std::string::npos;
}

inline std::vector<uint8_t> Bytes(std::initializer_list<int> values)
{
  std::vector<uint8_t> bytes;
  for (int v : values)
    bytes.push_back(static_cast<uint8_t>(v));
  return bytes;
}

inline std::vector<uint8_t> Slice(const std::vector<uint8_t>& bytes, size_t from, size_t size)
{
  if (from >= bytes.size())
    return {};
  size_t end = from + size < bytes.size() ? from + size : bytes.size();
  return std::vector<uint8_t>(bytes.begin() + static_cast<long>(from), bytes.begin() + static_cast<long>(end));
}

// A serial driver on its own device thread against the slave side of a
// pseudo-terminal, with a main loop behind it: one light per channel (a
// single white colour), and one client that lights them all fully. Live
// adjust is off, so each colour's adjust becomes its channel's value exactly,
// which lets a test feed any value, above 1 and below 0 included, through
// the real merge.
template <class Device>
class SerialRig
{
  public:
    SerialRig(int channels, int type)
      : m_gui(&m_corvane), m_mainloop(m_lights, m_flags, &m_corvane, m_gui), m_client(nullptr), m_device(m_mainloop)
    {
      for (int i = 0; i < channels; i++)
      {
        CLight light;
        light.m_name = std::to_string(i);
        CColor white;
        white.m_name   = "white";
        white.m_rgb[0] = white.m_rgb[1] = white.m_rgb[2] = 1.0f;
        light.m_colors.push_back(white);
        m_lights.push_back(light);
      }
      int off[3] = {0, 0, 0};
      m_mainloop.SetAdjust(off);
      m_values.assign(static_cast<size_t>(channels), 0.0f);
      AddClient();

      m_device.m_name     = "dev";
      m_device.m_output   = m_pty.SlavePath();
      m_device.m_rate     = 115200;
      m_device.m_interval = 20000;
      m_device.m_channels.resize(static_cast<size_t>(channels));
      Bind(m_device);
      m_device.SetType(type);
    }

    ~SerialRig()
    {
      StopAndDrain();
      RemoveClient();
    }

    // Channel i shows values[i] from the next merge on.
    void SetValues(const std::vector<float>& values)
    {
      CLock lock(m_mainloop.m_mutex);
      m_values = values;
      if (m_client)
        Apply();
    }

    // The smoothing speed of the client's lights.
    void SetSpeed(float speed)
    {
      CLock lock(m_mainloop.m_mutex);
      m_speed = speed;
      if (m_client)
        Apply();
    }

    // A client connects and supplies every light.
    void AddClient()
    {
      CClient* client = new CClient;
      m_mainloop.AddClient(client);
      CLock lock(m_mainloop.m_mutex);
      m_client = client;
      Apply();
    }

    // The client leaves: no light is supplied any more.
    void RemoveClient()
    {
      if (m_client)
        m_mainloop.RemoveClient(m_client);
      m_client = nullptr;
    }

    void Start() { m_device.StartThread(); }

    // Channel i of device shows light i, like the rig's own device.
    static void Bind(CDevice& device)
    {
      for (size_t i = 0; i < device.m_channels.size(); i++)
      {
        device.m_channels[i].m_light = static_cast<int>(i);
        device.m_channels[i].m_color = 0;
      }
    }

    std::vector<uint8_t> Read(size_t size, int timeoutms = 10000) { return m_pty.Read(size, timeoutms); }

    // count frames of size bytes each, in arrival order; fewer on a time-out.
    std::vector<std::vector<uint8_t>> ReadFrames(size_t count, size_t size, int timeoutms = 10000)
    {
      return ReadFrames(m_pty, count, size, timeoutms);
    }
    static std::vector<std::vector<uint8_t>> ReadFrames(PtyPair& pty, size_t count, size_t size, int timeoutms = 10000)
    {
      std::vector<std::vector<uint8_t>> frames;
      for (size_t i = 0; i < count; i++)
      {
        std::vector<uint8_t> frame = pty.Read(size, timeoutms);
        if (frame.size() != size)
          break;
        frames.push_back(frame);
      }
      return frames;
    }

    // Stops the device thread while draining the line, so that a write that
    // is under way cannot block the stop; returns what arrived meanwhile.
    std::vector<uint8_t>        StopAndDrain() { return StopAndDrain(m_pty); }
    std::vector<uint8_t>        StopAndDrain(PtyPair& pty) { return StopAndDrain(pty, m_device); }
    static std::vector<uint8_t> StopAndDrain(PtyPair& pty, CDevice& device)
    {
      std::atomic<bool> done(false);
      std::thread       stopper(
        [&]
        {
          device.StopThread();
          done = true;
        });
      std::vector<uint8_t> bytes;
      while (!done)
      {
        std::vector<uint8_t> got = pty.Read(65536, 20);
        bytes.insert(bytes.end(), got.begin(), got.end());
      }
      stopper.join();
      std::vector<uint8_t> rest = pty.ReadAll(50);
      bytes.insert(bytes.end(), rest.begin(), rest.end());
      return bytes;
    }

    std::vector<CLight> m_lights;
    CFlagManager        m_flags;
    CCorvane            m_corvane;
    CGuiSocket          m_gui;
    CMainLoop           m_mainloop;
    CClient*            m_client;
    PtyPair             m_pty;
    Device              m_device;

  private:
    // Under the main-loop lock.
    void Apply()
    {
      for (size_t i = 0; i < m_values.size() && i < m_client->m_lights.size(); i++)
      {
        CLight& light              = m_client->m_lights[i];
        light.m_colors[0].m_adjust = m_values[i];
        light.m_speed              = m_speed;
        float rgb[3]               = {1.0f, 1.0f, 1.0f};
        light.SetRgb(rgb, GetTimeMicros());
      }
    }

    std::vector<float> m_values;
    float              m_speed = 100.0f;
};

#endif
