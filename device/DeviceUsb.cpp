#include "device/DeviceUsb.h"

#include "Util/Log.h"

CDeviceUsb::CDeviceUsb(CMainLoop& mainloop, CUsbBus* bus)
  : CDevice(mainloop), m_bus(-1), m_address(-1), m_serial(), m_usb(bus ? *bus : CUsbBus::Real()), m_timer(nullptr),
    m_usbcontext(nullptr), m_usbhandle(nullptr)
{
}

void CDeviceUsb::Sync()
{
  if (m_allowsync)
    m_timer.Signal();
}

const char* CDeviceUsb::UsbErrorName(int)
{
  return "";
}

bool CDeviceUsb::OpenContext(const char* caller)
{
  int error = m_usb.Init(&m_usbcontext);
  if (error != LIBUSB_SUCCESS)
  {
    LogErrorAs(caller, "%s: error setting up usb context, error:%i %s", m_name.c_str(), error, UsbErrorName(error));
    m_usbcontext = nullptr;
    return false;
  }
  if (m_debug)
    m_usb.SetDebug(m_usbcontext, 3);
  return true;
}

bool CDeviceUsb::ReadDescriptor(const char* caller, libusb_device** devices, ssize_t i,
                                libusb_device_descriptor& descriptor)
{
  int error = m_usb.GetDeviceDescriptor(devices[i], &descriptor);
  if (error != LIBUSB_SUCCESS)
  {
    LogErrorAs(caller, "%s: error getting device descriptor for device %zi, error %i %s", m_name.c_str(), i, error,
               UsbErrorName(error));
    return false;
  }
  return true;
}

void CDeviceUsb::CloseContext()
{
  if (m_usbcontext)
  {
    m_usb.Exit(m_usbcontext);
    m_usbcontext = nullptr;
  }
}
