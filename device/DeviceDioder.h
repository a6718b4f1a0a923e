#ifndef CORVANE_DEVICE_DEVICEDIODER_H
#define CORVANE_DEVICE_DEVICEDIODER_H

#include "device/DeviceRs232.h"

// The "dioder" controller: every channel goes out as a marker, a colour
// letter and an 8-bit value. Everything but Sync runs on the device thread.
class CDeviceDioder : public CDeviceRS232
{
  public:
    explicit CDeviceDioder(CMainLoop& mainloop);
    ~CDeviceDioder();

    bool SetupDevice() override;
    bool WriteOutput() override;
    void CloseDevice() override;
};

#endif
