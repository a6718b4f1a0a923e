/*
 * Finds a USB controller by vendor and product id, takes over its interface and keeps it showing
 * the channel values. Set-up announces the number of pixels and sends all-zero colours; each
 * update then turns the channels into bytes in m_colors, which SetColors sends in numbered packets
 * followed by a show command. These transfers go through BulkTransfer, which can dump them. The
 * context, the handle and m_colors are acquired in that order, and CloseDevice releases whichever
 * of them exist, so it also cleans up after a set-up that stopped halfway.
 */
#include "device/DeviceIbelight.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "Util/Log.h"
#include "Util/TimeUtils.h"
#include "server/MainLoop.h"

namespace
{
const uint16_t      kVendor    = 0x1506;
const uint16_t      kProduct   = 0x0020;
const int           kInterface = 0;
const unsigned char kEndpoint  = 0x01;
const unsigned int  kTimeout   = 100; // milliseconds, every transfer
// Two header bytes come on top, so a full transfer is 62 bytes long.
const size_t        kPacket    = 60;  // colour bytes per packet

unsigned char ToByte(float value)
{
  // A value of 0.5 gives 127.5 and rounds to 128. NaN fails the first test below and becomes 0.
  double scaled = static_cast<double>(value) * 255.0;
  // Clamped before rounding: llround of a huge or undefined value is not.
  if (!(scaled > 0.0))
    return 0;
  if (scaled >= 255.0)
    return 255;
  return static_cast<unsigned char>(llround(scaled));
}
} // namespace

CDeviceiBeLight::CDeviceiBeLight(CMainLoop& mainloop, CUsbBus* bus)
  : CDeviceUsb(mainloop, bus), m_timer(nullptr), m_usbcontext(nullptr), m_usbhandle(nullptr), m_colorcount(0)
{
}

CDeviceiBeLight::~CDeviceiBeLight()
{
  // The thread uses the members below: it must end before they go.
  StopThread();
  // CloseDevice nulls what it releases, so this does nothing when the device is closed already.
  CloseDevice();
}

const char* CDeviceiBeLight::UsbErrorName(int)
{
  return "";
}

int CDeviceiBeLight::BulkTransfer(libusb_device_handle* handle, unsigned char endpoint, unsigned char* data, int length,
                                  int* transferred, unsigned int timeout)
{
  int result = m_usb.BulkTransfer(handle, endpoint, data, length, transferred, timeout);
  if (m_debug)
  {
    // The count is printed even when the transfer failed, which is why callers start it at 0.
    printf((endpoint & LIBUSB_ENDPOINT_IN) ? "%s %i bytes read: " : "%s %i bytes written: ", m_name.c_str(),
           *transferred);
    // Keeps the dump inside the caller's buffer, whatever count was reported.
    int shown = std::min(length, *transferred);
    for (int i = 0; i < shown; i++)
      printf("%02x ", data[i]);
    printf("\n");
    fflush(stdout);
  }
  return result;
}

// The filters for the "no device" message: empty when there are none.
std::string CDeviceiBeLight::FilterText()
{
  std::string text;
  // -1 means no filter. With m_bus 2 and m_address -1 the text is " on bus 2".
  if (m_bus != -1 || m_address != -1)
  {
    text = " on";
    if (m_bus != -1)
      text += " bus " + std::to_string(m_bus);
    if (m_address != -1)
      text += " address " + std::to_string(m_address);
  }
  return text;
}

bool CDeviceiBeLight::SetupDevice()
{
  int error = m_usb.Init(&m_usbcontext);
  if (error != LIBUSB_SUCCESS)
  {
    LogError("%s: error setting up usb context, error:%i %s", m_name.c_str(), error, UsbErrorName(error));
    // Tells CloseDevice that there is no context to exit.
    m_usbcontext = nullptr;
    return false;
  }
  if (m_debug)
    m_usb.SetDebug(m_usbcontext, 3);

  // A fresh search every time: a controller plugged in again may have a new address.
  libusb_device** devices = nullptr;
  ssize_t         count   = m_usb.GetDeviceList(m_usbcontext, &devices);
  libusb_device*  chosen  = nullptr;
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
    if (descriptor.idVendor != kVendor || descriptor.idProduct != kProduct)
      continue;

    int  bus     = m_usb.GetBusNumber(devices[i]);
    int  address = m_usb.GetDeviceAddress(devices[i]);
    // The first match wins. The loop still runs to the end so that the log lists the other
    // controllers too, which helps in choosing a bus and address filter.
    bool use     = !chosen && (m_bus == -1 || m_bus == bus) && (m_address == -1 || m_address == address);
    if (use)
      chosen = devices[i];
    LogInfo("%s found iBeLight on bus %i address %i%s", m_name.c_str(), bus, address, use ? ", using" : "");
  }

  if (!chosen)
  {
    LogError("%s: no iBeLight device with vid %04x and pid %04x found%s", m_name.c_str(), kVendor, kProduct,
             FilterText().c_str());
    // A negative count is an error code and comes without a list to free.
    if (count >= 0)
      m_usb.FreeDeviceList(devices, 1);
    return false;
  }

  error = m_usb.Open(chosen, &m_usbhandle);
  // Only now may the list go: chosen points to one of its devices, and the open handle holds its
  // own reference from here on.
  m_usb.FreeDeviceList(devices, 1);
  if (error != LIBUSB_SUCCESS)
  {
    m_usbhandle = nullptr;
    LogError("%s: error opening device, error %i %s", m_name.c_str(), error, UsbErrorName(error));
    return false;
  }

  error = m_usb.ClaimInterface(m_usbhandle, kInterface);
  if (error != LIBUSB_SUCCESS)
  {
    LogError("%s: error claiming interface %i, error:%i %s", m_name.c_str(), kInterface, error, UsbErrorName(error));
    // The handle stays open here and in the failures below; CloseDevice closes it.
    return false;
  }

  m_colorcount = m_channels.size();
  m_colors.reset(new unsigned char[m_colorcount]);
  m_timer.SetInterval(m_interval);

  if (!SetPixelCount())
    return false;

  // The new buffer holds arbitrary bytes until this, and SetColors would show them.
  memset(m_colors.get(), 0, m_colorcount);
  return SetColors();
}

bool CDeviceiBeLight::SetPixelCount()
{
  // Rounded up, so that a last pixel with fewer than three channels counts: 4 channels make 2
  // pixels. The number goes out as four bytes, highest first.
  uint32_t      pixels      = static_cast<uint32_t>((m_colorcount + 2) / 3);
  unsigned char command[9]  = {0x80,
                               0xA0,
                               0x00,
                               0x70,
                               0x00,
                               static_cast<unsigned char>(pixels >> 24),
                               static_cast<unsigned char>(pixels >> 16),
                               static_cast<unsigned char>(pixels >> 8),
                               static_cast<unsigned char>(pixels)};
  int           transferred = 0;
  int           error       = BulkTransfer(m_usbhandle, kEndpoint, command, sizeof(command), &transferred, kTimeout);
  if (error != LIBUSB_SUCCESS)
  {
    LogError("%s: error setting pixel count, error:%i %s", m_name.c_str(), error, UsbErrorName(error));
    return false;
  }
  return true;
}

bool CDeviceiBeLight::SetColors()
{
  unsigned char packet[2 + kPacket];
  // 100 channels make (100 + 59) / 60 = 2 packets, the first with 60 colour bytes and the second,
  // from offset 60, with 40. Without channels there are no packets and just the show command is
  // sent.
  size_t        packets = (m_colorcount + kPacket - 1) / kPacket;
  for (size_t k = 0; k < packets; k++)
  {
    size_t offset = k * kPacket;
    size_t size   = std::min(kPacket, m_colorcount - offset);
    packet[0]     = 0x90;
    packet[1]     = static_cast<unsigned char>(k);
    memcpy(packet + 2, m_colors.get() + offset, size);

    int transferred = 0;
    int error       = BulkTransfer(m_usbhandle, kEndpoint, packet, static_cast<int>(size + 2), &transferred, kTimeout);
    if (error != LIBUSB_SUCCESS)
    {
      LogError("%s: error storing colors, error:%i %s", m_name.c_str(), error, UsbErrorName(error));
      return false;
    }
  }

  // The packets only store colours; this single byte makes the controller show them. It goes last,
  // after all packets got through, so a failure halfway returns without asking for a mix of old
  // and new colours.
  unsigned char show        = 0xA0;
  int           transferred = 0;
  int           error       = BulkTransfer(m_usbhandle, kEndpoint, &show, 1, &transferred, kTimeout);
  if (error != LIBUSB_SUCCESS)
  {
    LogError("%s: error setting output to stored color, error:%i %s", m_name.c_str(), error, UsbErrorName(error));
    return false;
  }
  return true;
}

bool CDeviceiBeLight::WriteOutput()
{
  int64_t now = GetTimeMicros();
  m_mainloop.FillChannels(m_channels, now, this);

  // m_colors was sized at set-up; the smaller count keeps the loop inside it should the channel
  // list differ by now.
  size_t count = std::min(m_channels.size(), m_colorcount);
  for (size_t i = 0; i < count; i++)
    m_colors[i] = ToByte(m_channels[i].GetValue(now));

  if (!SetColors())
    return false;

  m_timer.Wait();
  return true;
}

void CDeviceiBeLight::CloseDevice()
{
  // The members are tested one by one because set-up may have ended early. After a failed claim,
  // for example, m_colors is still null, so no colours are sent, but the handle is closed all the
  // same.
  if (m_usbhandle)
  {
    // Lights off on the way out; a controller that is gone just logs why not.
    if (m_colors)
    {
      memset(m_colors.get(), 0, m_colorcount);
      SetColors();
    }
    m_usb.ReleaseInterface(m_usbhandle, kInterface);
    m_usb.Close(m_usbhandle);
    m_usbhandle = nullptr;
  }
  m_colors.reset();
  m_colorcount = 0;

  if (m_usbcontext)
  {
    // The context goes last, after the handle that was opened in it.
    m_usb.Exit(m_usbcontext);
    m_usbcontext = nullptr;
  }
}

void CDeviceiBeLight::Sync()
{
  // Runs outside the device thread, so it touches nothing of the USB state, just the timer that
  // WriteOutput waits on.
  if (m_allowsync)
    m_timer.Signal();
}
