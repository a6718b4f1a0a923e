#ifndef CORVANE_DEVICE_DEVICELIGHTPACK_H
#define CORVANE_DEVICE_DEVICELIGHTPACK_H

#include <string>

#include "Util/SignalTimer.h"
#include "device/DeviceUsb.h"

// Reads the serial-number string of a USB device into buffer (zero-filled
// first, always terminated): the byte count, or a negative libusb error. A
// device that cannot be opened gives that error and leaves buffer untouched.
int get_serial_number(libusb_device* device, const libusb_device_descriptor& descriptor, char* buffer,
                      unsigned int length, CUsbBus& bus = CUsbBus::Real());

// The "lightpack" device: a USB HID controller of up to ten RGB LEDs (three
// channels each) that takes one 61-byte report of 12-bit values per update.
// Everything but Sync runs on the device thread.
class CDeviceLightpack : public CDeviceUsb
{
  public:
    explicit CDeviceLightpack(CMainLoop& mainloop, CUsbBus* bus = nullptr);
    ~CDeviceLightpack();

    void Sync() override;
    bool SetupDevice() override;
    bool WriteOutput() override;
    void CloseDevice() override;

    // Switches the controller's own smoothing off; true when it took it.
    bool        DisableSmoothness();
    const char* UsbErrorName(int code);

  private:
    std::string SerialFilter();
    int         SetReport(unsigned char* data, uint16_t length);

    // No stop flag: a stop request waits for the current interval to end.
    CSignalTimer          m_timer;
    libusb_context*       m_usbcontext;
    libusb_device_handle* m_usbhandle;
    unsigned char         m_report[64];
};

#endif
