/*
 * Hands libusb's results and error codes back unchanged, so callers check them as they would
 * libusb's own. The order of calls is libusb's too: Init first, then a device list, Open, claims
 * and transfers, and at the end release, Close and Exit.
 */
#include "device/UsbBus.h"

// Built on first use, which C++ makes safe when several device threads arrive at once; they all
// share this one object.
CUsbBus& CUsbBus::Real()
{
  static CUsbBus bus;
  return bus;
}

int CUsbBus::Init(libusb_context** context)
{
  return libusb_init(context);
}

void CUsbBus::Exit(libusb_context* context)
{
  libusb_exit(context);
}

void CUsbBus::SetDebug(libusb_context* context, int level)
{
  // libusb_set_debug is deprecated in favour of this, which it calls.
  libusb_set_option(context, LIBUSB_OPTION_LOG_LEVEL, level);
}

ssize_t CUsbBus::GetDeviceList(libusb_context* context, libusb_device*** list)
{
  return libusb_get_device_list(context, list);
}

// A nonzero unrefdevices also drops the list's reference to each device. An open handle holds a
// reference of its own, so its device outlives the list.
void CUsbBus::FreeDeviceList(libusb_device** list, int unrefdevices)
{
  libusb_free_device_list(list, unrefdevices);
}

int CUsbBus::GetDeviceDescriptor(libusb_device* device, libusb_device_descriptor* descriptor)
{
  return libusb_get_device_descriptor(device, descriptor);
}

uint8_t CUsbBus::GetBusNumber(libusb_device* device)
{
  return libusb_get_bus_number(device);
}

uint8_t CUsbBus::GetDeviceAddress(libusb_device* device)
{
  return libusb_get_device_address(device);
}

int CUsbBus::Open(libusb_device* device, libusb_device_handle** handle)
{
  return libusb_open(device, handle);
}

void CUsbBus::Close(libusb_device_handle* handle)
{
  libusb_close(handle);
}

int CUsbBus::ClaimInterface(libusb_device_handle* handle, int interface)
{
  return libusb_claim_interface(handle, interface);
}

int CUsbBus::ReleaseInterface(libusb_device_handle* handle, int interface)
{
  return libusb_release_interface(handle, interface);
}

// A kernel driver bound to the interface makes ClaimInterface fail, so detaching comes before the
// claim, and attaching again after the release.
int CUsbBus::DetachKernelDriver(libusb_device_handle* handle, int interface)
{
  return libusb_detach_kernel_driver(handle, interface);
}

int CUsbBus::AttachKernelDriver(libusb_device_handle* handle, int interface)
{
  return libusb_attach_kernel_driver(handle, interface);
}

int CUsbBus::GetStringDescriptorAscii(libusb_device_handle* handle, uint8_t index, unsigned char* data, int length)
{
  return libusb_get_string_descriptor_ascii(handle, index, data, length);
}

// Zero means success, with the byte count in transferred. After a timeout some bytes may still
// have moved, so transferred counts then too.
int CUsbBus::BulkTransfer(libusb_device_handle* handle, unsigned char endpoint, unsigned char* data, int length,
                          int* transferred, unsigned int timeout)
{
  return libusb_bulk_transfer(handle, endpoint, data, length, transferred, timeout);
}

// Unlike BulkTransfer, success is the number of bytes moved, not zero; errors are negative.
int CUsbBus::ControlTransfer(libusb_device_handle* handle, uint8_t requesttype, uint8_t request, uint16_t value,
                             uint16_t index, unsigned char* data, uint16_t length, unsigned int timeout)
{
  return libusb_control_transfer(handle, requesttype, request, value, index, data, length, timeout);
}
