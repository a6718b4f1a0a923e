#ifndef CORVANE_DEVICE_DEVICELTBL_H
#define CORVANE_DEVICE_DEVICELTBL_H

#include "device/DeviceRs232.h"

// The "ltbl" controller: opened with a handshake that reads its channel
// values back, fed 16-bit frames while a client supplies one of its lights,
// and closed again as soon as none does. Everything but Sync runs on the
// device thread.
class CDeviceLtbl : public CDeviceRS232
{
  public:
    explicit CDeviceLtbl(CMainLoop& mainloop);
    ~CDeviceLtbl();

    bool SetupDevice() override;
    bool WriteOutput() override;
    void CloseDevice() override;

    bool OpenController();
    bool CloseController();
    // Skips the reply up to and including 55 AA.
    bool WaitForPrefix();

    bool m_controlleropen; // between a successful open and the next close command
};

#endif
