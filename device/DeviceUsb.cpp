/*
 * Starts a USB driver with filters that match any controller.
 */
#include "device/DeviceUsb.h"

CDeviceUsb::CDeviceUsb(CMainLoop& mainloop, CUsbBus* bus)
  : CDevice(mainloop), m_bus(-1), m_address(-1), m_serial(), m_usb(bus ? *bus : CUsbBus::Real())
{
}
