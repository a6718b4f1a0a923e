#ifndef CORVANE_TESTS_DEVICE_USBRIG_H
#define CORVANE_TESTS_DEVICE_USBRIG_H

#include <gtest/gtest.h>

#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

#include "FakeUsbBus.h"
#include "FlagManager.h"
#include "Util/Mutex.h"
#include "Util/TimeUtils.h"
#include "client/Corvane.h"
#include "grabber/GuiSocket.h"
#include "server/MainLoop.h"
#include "support/Lights.h"
#include "support/LogLines.h"

// Each test file has its own copy: support/Pty.h has a Hex of another format.
namespace
{
typedef std::vector<unsigned char> Bytes;

const int kLights = 100; // 300 bound channels

// One text a line, indented, so that a failed comparison shows both lists.
inline std::string Join(const Texts& texts)
{
  std::string joined;
  for (const std::string& text : texts)
    joined += "  " + text + "\n";
  return joined;
}

// The parts one after the other.
inline Texts Concat(std::initializer_list<Texts> parts)
{
  Texts all;
  for (const Texts& part : parts)
    all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Every byte as "%02x ", as the drivers' debug dump prints it.
inline std::string Hex(const Bytes& bytes)
{
  std::string text;
  for (unsigned char byte : bytes)
  {
    char hex[4];
    snprintf(hex, sizeof(hex), "%02x ", byte);
    text += hex;
  }
  return text;
}

// The light pattern for a controller whose channels go from 0 to full:
// light 0 at full, half of it rounded up, and 0; the other bound channels
// at values spread by step and offset; unbound channels at 0.
inline unsigned int PatternLevel(size_t channel, unsigned int full, unsigned int step, unsigned int offset)
{
  if (channel >= 3 * kLights)
    return 0; // unbound
  const unsigned int first[3] = {full, (full + 1) / 2, 0};
  if (channel < 3)
    return first[channel];
  return static_cast<unsigned int>((channel * step + offset) % (full + 1));
}

} // namespace

// A main loop with 100 RGB lights and one client supplying them, and a USB
// light driver whose channels show the lights' colours in order, on a bus of
// the test's making that starts out empty.
template <class Device>
struct UsbRig
{
    UsbRig(const std::string& name, size_t channels)
      : gui(&corvane), mainloop(lights, flags, &corvane, gui), device(mainloop, &bus)
    {
      for (int i = 0; i < kLights; i++)
      {
        char light[4];
        snprintf(light, sizeof(light), "%03d", i);
        lights.push_back(MakeRgbLight(light));
      }
      client = new CClient;
      mainloop.AddClient(client);

      device.m_name     = name;
      device.m_interval = 20000;
      device.m_channels.resize(channels);
      for (size_t i = 0; i < channels && i < 3 * kLights; i++)
      {
        device.m_channels[i].m_light = static_cast<int>(i / 3);
        device.m_channels[i].m_color = static_cast<int>(i % 3);
      }
    }
    ~UsbRig()
    {
      device.StopThread();
      mainloop.RemoveClient(client);
    }

    void SetRgb(int light, float r, float g, float b)
    {
      CLock lock(mainloop.m_mutex);
      float rgb[3] = {r, g, b};
      client->m_lights[light].SetRgb(rgb, GetTimeMicros());
    }

    // Light 0 at 1, 0.5 and 0, the others at pattern(channel) / full for
    // each of their channels.
    template <class Pattern>
    void SetPattern(Pattern pattern, float full)
    {
      SetRgb(0, 1.0f, 0.5f, 0.0f);
      for (int light = 1; light < kLights; light++)
        SetRgb(light, pattern(3 * light) / full, pattern(3 * light + 1) / full, pattern(3 * light + 2) / full);
    }

    // Runs the device thread until counter() reaches count, then stops it.
    template <class Counter>
    void RunUntil(Counter counter, size_t count, const char* what)
    {
      device.StartThread();
      EXPECT_TRUE(bus.WaitFor([&] { return counter() >= count; })) << what << ": " << counter();
      device.StopThread();
    }

    // Runs the device thread until its first set-up has ended, then stops it.
    void RunOneSetup()
    {
      device.StartThread();
      EXPECT_TRUE(WaitForAnyLog({device.m_name + ": setup succeeded", device.m_name + ": setting up failed"}));
      device.StopThread();
    }

    FakeUsbBus          bus;
    std::vector<CLight> lights;
    CFlagManager        flags;
    CCorvane            corvane;
    CGuiSocket          gui;
    CMainLoop           mainloop;
    CClient*            client;
    Device              device;
};

#endif
