#ifndef CORVANE_DEVICE_DEVICERS232_H
#define CORVANE_DEVICE_DEVICERS232_H

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "Util/SerialPort.h"
#include "Util/SignalTimer.h"
#include "server/Device.h"

// Serial controllers that take one fixed-layout frame per update ("momo",
// "atmo", "karate", "sedu"), and the base of the serial drivers with
// protocols of their own. Everything but Sync runs on the device thread.
class CDeviceRS232 : public CDevice
{
  public:
    explicit CDeviceRS232(CMainLoop& mainloop);
    ~CDeviceRS232();

    // Adds the type's fixed bytes; the channel list must have its final size.
    void SetType(int type) override;
    void Sync() override;
    bool SetupDevice() override;
    bool WriteOutput() override;
    void CloseDevice() override;

    // 8N1 at m_rate on m_output; true once the device file is open.
    bool OpenSerialPort();

  protected:
    // value × full in single precision, rounded half away from zero and held
    // to 0..full, for the drivers that scale in float. Out-of-range and
    // not-a-number results are settled before lroundf, whose 32-bit long
    // could not hold them.
    static long ScaleSingle(float value, long full)
    {
      float fullscale = static_cast<float>(full);
      float scaled    = value * fullscale;
      if (!(scaled < fullscale))
        return full;
      if (!(scaled > 0.0f))
        return 0;
      return lroundf(scaled);
    }

    CSignalTimer                     m_timer; // bound to the thread's stop flag, woken by Sync
    CSerialPort                      m_port;  // its writes give up when the thread is stopped
    std::unique_ptr<unsigned char[]> m_frame; // between set-up and close only
    int                              m_framesize;

  public:
    // Set by the configuration builder before the thread starts.
    std::vector<unsigned char> m_prefix;
    std::vector<unsigned char> m_postfix;
    int64_t                    m_max; // full scale of a channel value

  protected:
    int m_bytes; // bytes per channel value, from m_max at set-up

  private:
    // For "karate" only: byte 2 becomes the XOR of every other byte.
    void PutChecksum();
};

#endif
