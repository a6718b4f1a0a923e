#include "device/DeviceLightpack.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <string>

#include "Util/Log.h"
#include "Util/TimeUtils.h"
#include "server/MainLoop.h"

namespace
{
const int          kInterface   = 0;
const unsigned int kTimeout     = 200; // milliseconds
const uint16_t     kReportSize  = 61;
const size_t       kMaxChannels = 30; // ten LEDs of three colours
const int          kAttempts    = 3;

// HID SET_REPORT: host to device, class request to interface 0, output report 0.
const uint8_t  kRequestType = LIBUSB_ENDPOINT_OUT | LIBUSB_REQUEST_TYPE_CLASS | LIBUSB_RECIPIENT_INTERFACE;
const uint8_t  kSetReport   = 0x09;
const uint16_t kReportValue = 0x0200;

bool IsLightpack(const libusb_device_descriptor& descriptor)
{
  return (descriptor.idVendor == 0x1D50 && descriptor.idProduct == 0x6022) ||
         (descriptor.idVendor == 0x03EB && descriptor.idProduct == 0x204F);
}

// 12 bits. Negative values light the colour fully (the serial drivers send 0).
unsigned int ToTwelveBits(float value)
{
  double scaled = static_cast<double>(value) * 4095.0;
  // Tested before rounding: llround of a huge or undefined value is not defined.
  if (!(scaled > -0.5) || scaled >= 4095.0)
    return 4095;
  return static_cast<unsigned int>(llround(scaled));
}
} // namespace

int get_serial_number(libusb_device* device, const libusb_device_descriptor& descriptor, char* buffer,
                      unsigned int length, CUsbBus& bus)
{
  libusb_device_handle* handle = nullptr;
  int                   result = bus.Open(device, &handle);
  if (result != LIBUSB_SUCCESS)
    return result;

  memset(buffer, 0, length);
  result = bus.GetStringDescriptorAscii(handle, descriptor.iSerialNumber, reinterpret_cast<unsigned char*>(buffer),
                                        static_cast<int>(std::min<unsigned int>(length, INT_MAX)));
  bus.Close(handle);
  // Whatever the library did, the caller gets a string it can print.
  if (length > 0)
    buffer[length - 1] = 0;
  return result;
}

CDeviceLightpack::CDeviceLightpack(CMainLoop& mainloop, CUsbBus* bus)
  : CDeviceUsb(mainloop, bus), m_timer(nullptr), m_usbcontext(nullptr), m_usbhandle(nullptr), m_report()
{
  memset(m_serial, 0, sizeof(m_serial));
}

CDeviceLightpack::~CDeviceLightpack()
{
  // The thread uses the members below: it must end before they go.
  StopThread();
  CloseDevice();
}

const char* CDeviceLightpack::UsbErrorName(int)
{
  return "";
}

int CDeviceLightpack::SetReport(unsigned char* data, uint16_t length)
{
  return m_usb.ControlTransfer(m_usbhandle, kRequestType, kSetReport, kReportValue, kInterface, data, length, kTimeout);
}

bool CDeviceLightpack::DisableSmoothness()
{
  unsigned char command[2] = {0x05, 0x00};
  return SetReport(command, sizeof(command)) == static_cast<int>(sizeof(command));
}

// The filter as a string, even should it fill the whole field.
std::string CDeviceLightpack::SerialFilter()
{
  return std::string(m_serial, strnlen(m_serial, sizeof(m_serial)));
}

bool CDeviceLightpack::SetupDevice()
{
  int error = m_usb.Init(&m_usbcontext);
  if (error != LIBUSB_SUCCESS)
  {
    LogError("%s: error setting up usb context, error:%i %s", m_name.c_str(), error, UsbErrorName(error));
    m_usbcontext = nullptr;
    return false;
  }
  if (m_debug)
    m_usb.SetDebug(m_usbcontext, 3);

  // A fresh search every time: a controller plugged in again may have a new address.
  libusb_device** devices   = nullptr;
  ssize_t         count     = m_usb.GetDeviceList(m_usbcontext, &devices);
  bool            useserial = m_serial[0] != 0;

  for (ssize_t i = 0; i < count; i++)
  {
    libusb_device_descriptor descriptor;
    error = m_usb.GetDeviceDescriptor(devices[i], &descriptor);
    if (error != LIBUSB_SUCCESS)
    {
      LogError("%s: error getting device descriptor for device %zi, error %i %s", m_name.c_str(), i, error,
               UsbErrorName(error));
      continue;
    }
    if (!IsLightpack(descriptor))
      continue;

    int  bus         = m_usb.GetBusNumber(devices[i]);
    int  address     = m_usb.GetDeviceAddress(devices[i]);
    char serial[256] = {};
    bool serialknown = get_serial_number(devices[i], descriptor, serial, sizeof(serial), m_usb) >= 1;
    if (serialknown)
      LogInfo("%s: probing Lightpack at bus %d address %d, serial is %s", m_name.c_str(), bus, address, serial);
    else
      LogInfo("%s: probing Lightpack at bus %d address %d. Couldn't get serial.", m_name.c_str(), bus, address);

    if (m_usbhandle)
      continue;
    if (useserial)
    {
      if (!serialknown || strncmp(m_serial, serial, sizeof(serial)) != 0)
        continue;
    }
    else if ((m_bus != -1 && m_bus != bus) || (m_address != -1 && m_address != address))
    {
      continue;
    }

    // Take it over from the kernel driver; on failure nothing of it stays open.
    libusb_device_handle* handle = nullptr;
    error                        = m_usb.Open(devices[i], &handle);
    if (error != LIBUSB_SUCCESS)
    {
      LogError("%s: error opening device, error %i %s", m_name.c_str(), error, UsbErrorName(error));
      handle = nullptr;
    }
    else if ((error = m_usb.DetachKernelDriver(handle, kInterface)) != LIBUSB_SUCCESS)
    {
      LogError("%s: error detaching interface %i, error:%i %s", m_name.c_str(), kInterface, error, UsbErrorName(error));
    }
    else if ((error = m_usb.ClaimInterface(handle, kInterface)) != LIBUSB_SUCCESS)
    {
      LogError("%s: error claiming interface %i, error:%i %s", m_name.c_str(), kInterface, error, UsbErrorName(error));
      // Give the interface back, or the next set-up finds no driver to
      // detach and fails until the controller is plugged in again.
      m_usb.AttachKernelDriver(handle, kInterface);
    }
    if (error != LIBUSB_SUCCESS)
    {
      if (handle)
        m_usb.Close(handle);
      m_usb.FreeDeviceList(devices, 1);
      return false;
    }

    m_usbhandle = handle;
    DisableSmoothness();
    LogInfo("%s: Lightpack is initialized, bus %d device address %d", m_name.c_str(), bus, address);
  }

  if (count >= 0)
    m_usb.FreeDeviceList(devices, 1);

  if (!m_usbhandle)
  {
    if (useserial)
      LogError("%s: no Lightpack device with serial number %s found", m_name.c_str(), SerialFilter().c_str());
    else if (m_bus != -1 && m_address != -1)
      LogError("%s: no Lightpack device found at bus %i, address %i", m_name.c_str(), m_bus, m_address);
    else
      LogError("%s: no Lightpack device found", m_name.c_str());
    return false;
  }

  m_timer.SetInterval(m_interval);
  return true;
}

bool CDeviceLightpack::WriteOutput()
{
  int64_t now = GetTimeMicros();
  m_mainloop.FillChannels(m_channels, now, this);

  // The report has room for ten LEDs: channels past the 30th are not shown,
  // and the colours of a last LED that lacks channels stay off.
  memset(m_report, 0, sizeof(m_report));
  m_report[0]     = 0x01;
  size_t channels = std::min(m_channels.size(), kMaxChannels);
  for (size_t i = 0; i < channels; i++)
  {
    unsigned int value = ToTwelveBits(m_channels[i].GetValue(now));
    size_t       led   = 1 + 6 * (i / 3) + i % 3;
    m_report[led]      = static_cast<unsigned char>(value >> 4);
    m_report[led + 3]  = static_cast<unsigned char>(value & 0x0F);
  }

  int result = 0;
  for (int attempt = 0; attempt < kAttempts; attempt++)
  {
    result = SetReport(m_report, kReportSize);
    if (result >= kReportSize)
      break;
  }

  m_timer.Wait();
  return result >= kReportSize;
}

void CDeviceLightpack::CloseDevice()
{
  // Nothing goes to the controller: the kernel driver gets it back as it is.
  if (m_usbhandle)
  {
    m_usb.ReleaseInterface(m_usbhandle, kInterface);
    m_usb.AttachKernelDriver(m_usbhandle, kInterface);
    m_usb.Close(m_usbhandle);
    m_usbhandle = nullptr;
  }

  if (m_usbcontext)
  {
    m_usb.Exit(m_usbcontext);
    m_usbcontext = nullptr;
  }
}

void CDeviceLightpack::Sync()
{
  if (m_allowsync)
    m_timer.Signal();
}
