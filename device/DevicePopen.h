#ifndef CORVANE_DEVICE_DEVICEPOPEN_H
#define CORVANE_DEVICE_DEVICEPOPEN_H

#include <cstdio>

#include "Util/SignalTimer.h"
#include "server/Device.h"

// The "popen" device: hands the channel values to a command of the user's
// choosing, one text line per interval on its standard input.
// Everything but Sync runs on the device thread.
class CDevicePopen : public CDevice
{
  public:
    explicit CDevicePopen(CMainLoop& mainloop);

    void Sync() override;
    bool SetupDevice() override;
    bool WriteOutput() override;
    void CloseDevice() override;

  private:
    CSignalTimer m_timer; // bound to the thread's stop flag, woken by Sync
    FILE*        m_pipe;  // the running command's standard input, or null
};

#endif
