#ifndef CORVANE_DEVICE_DEVICEAMBIODER_H
#define CORVANE_DEVICE_DEVICEAMBIODER_H

#include "device/DeviceRs232.h"

// The "ambioder" controller: the first three channels go out as one 8-byte
// frame of 4-bit pieces together with the PWM precision they are scaled to.
// SetPrecision is for the configuration builder; everything else but Sync
// runs on the device thread.
class CDeviceAmbioder : public CDeviceRS232
{
  public:
    explicit CDeviceAmbioder(CMainLoop& mainloop);
    ~CDeviceAmbioder();

    // 15 to 255; anything else is refused and logged, the precision stays.
    bool SetPrecision(int precision);

    bool SetupDevice() override;
    bool WriteOutput() override;
    void CloseDevice() override;

    int m_precision; // the largest value a colour component is scaled to
};

#endif
