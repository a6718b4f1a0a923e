#ifndef CORVANE_DEVICE_DEVICEUSB_H
#define CORVANE_DEVICE_DEVICEUSB_H

#include "device/UsbBus.h"
#include "server/Device.h"

// Common base of the USB light drivers: which controller to take when
// several are plugged in. The builder fills the filters before the device
// thread starts; the thread only reads them.
class CDeviceUsb : public CDevice
{
  public:
    // Every libusb call of the driver goes through bus (null: the real one).
    CDeviceUsb(CMainLoop& mainloop, CUsbBus* bus);

    int  m_bus;         // USB bus number, -1 any
    int  m_address;     // USB device address, -1 any
    char m_serial[256]; // serial-number filter, zero-terminated; empty: any

  protected:
    CUsbBus& m_usb;
};

#endif
