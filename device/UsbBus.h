#ifndef CORVANE_DEVICE_USBBUS_H
#define CORVANE_DEVICE_USBBUS_H

#include <cstdint>
#include <sys/types.h>

#include <libusb.h>

// The handful of libusb-1.0 calls the USB light drivers make, each passed
// straight through, so that tests can put a bus of their own behind the
// drivers. No logic of its own: every operation is the libusb call of the
// same name. Called from the device threads only; holds no state.
class CUsbBus
{
  public:
    // The one that talks to the real libusb-1.0.
    static CUsbBus& Real();
    virtual ~CUsbBus() = default;

    virtual int     Init(libusb_context** context);
    virtual void    Exit(libusb_context* context);
    virtual void    SetDebug(libusb_context* context, int level);
    virtual ssize_t GetDeviceList(libusb_context* context, libusb_device*** list);
    virtual void    FreeDeviceList(libusb_device** list, int unrefdevices);
    virtual int     GetDeviceDescriptor(libusb_device* device, libusb_device_descriptor* descriptor);
    virtual uint8_t GetBusNumber(libusb_device* device);
    virtual uint8_t GetDeviceAddress(libusb_device* device);
    virtual int     Open(libusb_device* device, libusb_device_handle** handle);
    virtual void    Close(libusb_device_handle* handle);
    virtual int     ClaimInterface(libusb_device_handle* handle, int interface);
    virtual int     ReleaseInterface(libusb_device_handle* handle, int interface);
    virtual int     DetachKernelDriver(libusb_device_handle* handle, int interface);
    virtual int     AttachKernelDriver(libusb_device_handle* handle, int interface);
    virtual int GetStringDescriptorAscii(libusb_device_handle* handle, uint8_t index, unsigned char* data, int length);
    virtual int BulkTransfer(libusb_device_handle* handle, unsigned char endpoint, unsigned char* data, int length,
                             int* transferred, unsigned int timeout);
    virtual int ControlTransfer(libusb_device_handle* handle, uint8_t requesttype, uint8_t request, uint16_t value,
                                uint16_t index, unsigned char* data, uint16_t length, unsigned int timeout);
};

#endif
