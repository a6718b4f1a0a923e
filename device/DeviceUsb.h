#ifndef CORVANE_DEVICE_DEVICEUSB_H
#define CORVANE_DEVICE_DEVICEUSB_H

#include <sys/types.h>

#include "Util/SignalTimer.h"
#include "device/UsbBus.h"
#include "server/Device.h"

// Common base of the USB light drivers: which controller to take when
// several are plugged in, and the steps of a set-up and close they share.
// The builder fills the filters before the device thread starts; the thread
// only reads them. Everything but Sync runs on the device thread.
class CDeviceUsb : public CDevice
{
  public:
    // Every libusb call of the driver goes through bus (null: the real one).
    CDeviceUsb(CMainLoop& mainloop, CUsbBus* bus);

    void        Sync() override;
    const char* UsbErrorName(int code);

    int  m_bus;         // USB bus number, -1 any
    int  m_address;     // USB device address, -1 any
    char m_serial[256]; // serial-number filter, zero-terminated; empty: any

  protected:
    // The helpers log for the driver's function named by caller, its
    // __PRETTY_FUNCTION__, so that the lines read as that function's own.

    // A new libusb context, with libusb's logging on in debug mode; false,
    // logged, when there is none.
    bool OpenContext(const char* caller);
    // The descriptor of devices[i]; false, logged, when it cannot be read.
    bool ReadDescriptor(const char* caller, libusb_device** devices, ssize_t i, libusb_device_descriptor& descriptor);
    void CloseContext();

    CUsbBus&              m_usb;
    // No stop flag: a stop request waits for the current interval to end.
    CSignalTimer          m_timer;
    libusb_context*       m_usbcontext;
    libusb_device_handle* m_usbhandle;
};

#endif
