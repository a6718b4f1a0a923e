#ifndef CORVANE_DEVICE_DEVICEIBELIGHT_H
#define CORVANE_DEVICE_DEVICEIBELIGHT_H

#include <cstddef>
#include <memory>
#include <string>

#include "Util/SignalTimer.h"
#include "device/DeviceUsb.h"

// The "ibelight" device: a USB controller that takes one byte per channel in
// bulk packets of up to 60 bytes and shows them on command.
// Everything but Sync runs on the device thread.
class CDeviceiBeLight : public CDeviceUsb
{
  public:
    explicit CDeviceiBeLight(CMainLoop& mainloop, CUsbBus* bus = nullptr);
    ~CDeviceiBeLight();

    void Sync() override;
    bool SetupDevice() override;
    bool WriteOutput() override;
    void CloseDevice() override;

    // libusb_bulk_transfer, with a hex dump on standard output in debug mode.
    int         BulkTransfer(libusb_device_handle* handle, unsigned char endpoint, unsigned char* data, int length,
                             int* transferred, unsigned int timeout);
    bool        SetPixelCount();
    bool        SetColors();
    const char* UsbErrorName(int code);

  private:
    std::string FilterText();

    // No stop flag: a stop request waits for the current interval to end.
    CSignalTimer                     m_timer;
    libusb_context*                  m_usbcontext;
    libusb_device_handle*            m_usbhandle;
    std::unique_ptr<unsigned char[]> m_colors;     // one byte per channel, from set-up to close
    size_t                           m_colorcount; // bytes in m_colors
};

#endif
