/*
 * Stands in for libusb with plain in-memory state, so that a driver can be run without hardware. A
 * test adds devices and failure rules, the driver calls the CUsbBus overrides, and the test then
 * reads back calls, transfers, leftovers and misuse. A typical override takes the mutex, looks up
 * the object behind the pointer, asks the rules for a chosen failure, applies the device's own
 * state and records the outcome. The libusb pointers handed out are addresses of this class's own
 * elements cast to libusb's opaque types. Contexts, devices and handles are marked dead or
 * unplugged but not erased, so a late use can still be recognised.
 */
#ifndef CORVANE_TESTS_DEVICE_FAKEUSBBUS_H
#define CORVANE_TESTS_DEVICE_FAKEUSBBUS_H

// A USB bus of the test's making behind the drivers' libusb seam: it lists
// the devices it was given, records every call with its parameters and
// result, keeps every transfer with its bytes, fails any chosen call with a
// chosen libusb result, and notices what a driver leaves open or uses after
// giving it back. Header-only, so that tests and benchmarks can both use it.
// Safe to call from the device thread while the test thread reads it.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Util/TimeUtils.h"
#include "device/UsbBus.h"

// Describes a device and how it answers. The result fields are permanent properties of the device,
// while Fail() makes a limited or open-ended run of calls fail whichever device they address. A
// failure chosen with Fail() comes first.
struct FakeUsbDevice
{
    uint16_t    vendor  = 0;
    uint16_t    product = 0;
    uint8_t     bus     = 1;
    uint8_t     address = 1;
    std::string serial;                   // the serial-number string
    uint8_t     serialindex      = 3;     // iSerialNumber; 0: the device has none
    int         serialresult     = 0;     // not 0: reading the serial string fails with it
    int         descriptorresult = 0;     // not 0: reading the descriptor fails with it
    int         openresult       = 0;     // not 0: opening fails with it
    bool        kerneldriver     = false; // a kernel driver holds interface 0
    // While false, the device is missing from new lists, and opening, claiming, reading strings
    // and transfers give LIBUSB_ERROR_NO_DEVICE. Its entry and its index stay.
    bool        plugged          = true;
};

inline FakeUsbDevice FakeIbelight(uint8_t bus, uint8_t address)
{
  FakeUsbDevice device;
  device.vendor  = 0x1506;
  device.product = 0x0020;
  device.bus     = bus;
  device.address = address;
  return device;
}

// The HID driver holds a Lightpack's interface until it is detached.
inline FakeUsbDevice FakeLightpack(uint8_t bus, uint8_t address, const std::string& serial, uint16_t vendor = 0x1D50,
                                   uint16_t product = 0x6022)
{
  FakeUsbDevice device;
  device.vendor       = vendor;
  device.product      = product;
  device.bus          = bus;
  device.address      = address;
  device.serial       = serial;
  // ClaimInterface() answers LIBUSB_ERROR_BUSY until DetachKernelDriver() has cleared this.
  device.kerneldriver = true;
  return device;
}

// One attempted transfer, whether it succeeded or not. Bulk and control transfers share the type;
// control tells which of the fields below apply.
struct FakeTransfer
{
    bool                       control = false;
    std::string                device;          // "bus-address" of the handle's device
    unsigned char              endpoint    = 0; // bulk
    uint8_t                    requesttype = 0; // control
    uint8_t                    request     = 0;
    uint16_t                   value       = 0;
    uint16_t                   index       = 0;
    int                        length      = 0;
    unsigned int               timeout     = 0;
    // All length bytes are kept even when the transfer failed or was reported short, so compare
    // result as well before taking them as sent.
    std::vector<unsigned char> data; // the length bytes handed over
    // As libusb returns it: a bulk transfer gives 0 on success, a control transfer the number of
    // bytes. Negative is an error in both.
    int                        result = 0;
    int64_t                    time   = 0;
};

// The public methods take m_mutex, directly or through a method they call, and the private helpers
// expect it to be held. The mutex is not recursive, so code that holds it must not call a public
// method.
class FakeUsbBus : public CUsbBus
{
  public:
    FakeUsbBus()                             = default;
    FakeUsbBus(const FakeUsbBus&)            = delete;
    FakeUsbBus& operator=(const FakeUsbBus&) = delete;

    // Set-up by the test.

    int AddDevice(const FakeUsbDevice& device)
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      // The braces are evaluated before the element is added, so number is the old size, which is
      // the new element's index. Tests pass that index to Unplug(), Plug() and
      // KernelDriverBound(), and it stays valid because devices are not removed.
      m_devices.push_back({device, static_cast<int>(m_devices.size()), 0});
      return static_cast<int>(m_devices.size()) - 1;
    }

    // The device leaves the bus: new lists lack it, its open handles fail.
    void Unplug(int device)
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      // Handles and references stay counted, so a driver still has to close and release after the
      // device is gone.
      m_devices[device].info.plugged = false;
    }

    // Back on the bus, maybe with a new address; its kernel driver binds anew.
    void Plug(int device, uint8_t address, bool kerneldriver)
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_devices[device].info.plugged      = true;
      // Names are made from the current address: texts recorded earlier keep the old one, while
      // Held() and later calls show the new one.
      m_devices[device].info.address      = address;
      m_devices[device].info.kerneldriver = kerneldriver;
    }

    // The next times calls of name (as in Calls(), e.g. "claim_interface")
    // after the next skip ones return result; times -1: all of them. For
    // transfers, name may add the first data byte in hex to pick only
    // those ("bulk_transfer 90").
    void Fail(const std::string& name, int result, int times = 1, int skip = 0)
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      // Rules for one name queue up and only the front one is looked at. Fail("open", r, 2, 1)
      // lets one open pass, makes the next two return r and is then dropped. A rule with times -1
      // is not dropped, so later rules for the same name are not reached.
      m_rules[name].push_back({skip, times, result});
    }

    // The next successful bulk transfer reports this many bytes transferred.
    void ShortBulk(int transferred)
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      // Waits for a bulk transfer that succeeds; failed ones leave it pending. 0 is a valid count,
      // and the number is not held to the length of the transfer.
      m_shortbulk = transferred;
    }

    // Off: calls and transfers are counted, not kept (for benchmarks).
    void SetRecording(bool on)
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      // While off, m_calls stands still, and with it Calls(), CallTimes() and CountCalls().
      // TransferCount(), TransferredBytes(), Held() and Misuse() go on. What was recorded before
      // is kept.
      m_recording = on;
    }

    // What the test reads.

    // One text per call, e.g. "open 1-2 -> 0", "bulk 1-2 ep 01 len 9 timeout 100 -> 0";
    // only those that begin with prefix.
    std::vector<std::string> Calls(const std::string& prefix = "")
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      std::vector<std::string>    texts;
      // A plain comparison of the first characters: an empty prefix matches every call, and "open
      // 1-1" also matches "open 1-10", so end the prefix with a space to pick one address.
      for (const Call& call : m_calls)
        if (call.text.compare(0, prefix.size(), prefix) == 0)
          texts.push_back(call.text);
      return texts;
    }

    // The times of the calls whose text begins with prefix.
    std::vector<int64_t> CallTimes(const std::string& prefix)
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      std::vector<int64_t>        times;
      // Uses the same match and order as Calls(), so with no calls in between, entry i here
      // belongs to entry i there.
      for (const Call& call : m_calls)
        if (call.text.compare(0, prefix.size(), prefix) == 0)
          times.push_back(call.time);
      return times;
    }

    // Takes no lock of its own: CallTimes() locks, and locking twice would deadlock.
    size_t CountCalls(const std::string& prefix) { return CallTimes(prefix).size(); }

    std::vector<FakeTransfer> Transfers()
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      // Returned by value, so the caller can go through the copy while the driver goes on adding
      // transfers.
      return m_transfers;
    }

    size_t TransferCount()
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      // Counts failed transfers too, also those on an unknown or closed handle, while
      // TransferredBytes() adds up successful ones only.
      return m_transfercount;
    }

    uint64_t TransferredBytes()
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      return m_transferredbytes;
    }

    // Everything a driver still holds: contexts, device lists, references,
    // handles and claimed interfaces; empty when it gave everything back.
    std::vector<std::string> Held()
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      std::vector<std::string>    held;
      for (const Context& context : m_contexts)
        if (context.alive)
          held.push_back("context");
      // Freed lists are erased from the map, so each entry left is a list still held.
      for (size_t i = 0; i < m_lists.size(); i++)
        held.push_back("device list");
      // An open handle counts as a reference as well. One open handle on 1-2 with its interface
      // claimed gives three lines: the reference, the handle and the interface.
      for (const Device& device : m_devices)
        if (device.refs != 0)
          held.push_back("reference to " + Name(device) + ": " + std::to_string(device.refs));
      for (const Handle& handle : m_handles)
      {
        if (handle.open)
          held.push_back("handle on " + Name(m_devices[handle.device]));
        if (handle.claimed)
          held.push_back("interface 0 of " + Name(m_devices[handle.device]));
      }
      return held;
    }

    // Calls a real libusb would not survive: objects used after they were
    // given back, interfaces used without being claimed, and the like.
    std::vector<std::string> Misuse()
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      return m_misuse;
    }

    bool KernelDriverBound(int device)
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      return m_devices[device].info.kerneldriver;
    }

    // Polls condition until it holds or usecs pass; woken at every call.
    bool WaitFor(const std::function<bool()>& condition, int64_t usecs = 10000000)
    {
      int64_t end = GetTimeMicros() + usecs;
      for (;;)
      {
        // Called without the mutex, because a condition will usually ask Calls() or
        // TransferCount(), which take it. It runs before the clock is looked at, so it is tried at
        // least once even with usecs 0.
        if (condition())
          return true;
        if (GetTimeMicros() >= end)
          return false;
        std::unique_lock<std::mutex> lock(m_mutex);
        // The short limit is needed: a call that comes between the check above and this wait has
        // already sent its notification, and a condition may depend on something that notifies
        // nobody.
        m_changed.wait_for(lock, std::chrono::milliseconds(2));
      }
    }

    // The seam.

    int Init(libusb_context** context) override
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      int                         result = NextResult("init");
      if (result == 0)
      {
        // Adding to the end of a deque leaves the addresses of its elements unchanged, so contexts
        // handed out earlier stay valid. On failure *context is left untouched.
        m_contexts.push_back({true});
        *context = reinterpret_cast<libusb_context*>(&m_contexts.back());
      }
      Record("init -> " + std::to_string(result));
      return result;
    }

    void Exit(libusb_context* context) override
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      Context*                    found = FindContext(context);
      // A null context matches no element and so counts as misuse too; libusb's default context is
      // not modelled. A second exit is caught because the dead entry remains.
      if (!found || !found->alive)
        m_misuse.push_back("exit of a context that is not alive");
      else
        found->alive = false;
      Record("exit");
    }

    void SetDebug(libusb_context* context, int level) override
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      Context*                    found = FindContext(context);
      if (!found || !found->alive)
        m_misuse.push_back("set_debug on a context that is not alive");
      Record("set_debug " + std::to_string(level));
    }

    ssize_t GetDeviceList(libusb_context* context, libusb_device*** list) override
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      Context*                    found = FindContext(context);
      if (!found || !found->alive)
        m_misuse.push_back("get_device_list on a context that is not alive");
      int result = NextResult("get_device_list");
      // A chosen failure returns before a reference is taken or *list is set, so the driver has
      // nothing to free.
      if (result != 0)
      {
        Record("get_device_list -> " + std::to_string(result));
        return result;
      }
      std::vector<libusb_device*> devices;
      for (Device& device : m_devices)
      {
        if (!device.info.plugged)
          continue;
        // Each listed device carries a reference for the list, which FreeDeviceList() gives back
        // when asked to.
        device.refs++;
        devices.push_back(Pointer(device));
      }
      // One place more for the closing null pointer, as in libusb; the returned count leaves it
      // out. An empty bus still gives an array that has to be freed.
      libusb_device** array = new libusb_device*[devices.size() + 1];
      std::copy(devices.begin(), devices.end(), array);
      array[devices.size()] = nullptr;
      // Keeps its own copy of the pointers, so the references are given back correctly even if the
      // driver changes the array.
      m_lists[array]        = devices;
      *list                 = array;
      Record("get_device_list -> " + std::to_string(devices.size()));
      return static_cast<ssize_t>(devices.size());
    }

    void FreeDeviceList(libusb_device** list, int unrefdevices) override
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      auto                        found = m_lists.find(list);
      if (found == m_lists.end())
      {
        m_misuse.push_back("free_device_list of a list that is not held");
      }
      else
      {
        // With 0 the references stay counted, and Held() goes on listing them. A device that was
        // opened from the list survives the release through its handle's own reference.
        if (unrefdevices)
          for (libusb_device* pointer : found->second)
            FindDevice(pointer)->refs--;
        // The key is the array itself, so it has to be deleted before erase() makes the iterator
        // invalid.
        delete[] found->first;
        m_lists.erase(found);
      }
      Record("free_device_list unref " + std::to_string(unrefdevices));
    }

    int GetDeviceDescriptor(libusb_device* pointer, libusb_device_descriptor* descriptor) override
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      Device*                     device = UsedDevice(pointer, "get_device_descriptor");
      int                         result = device ? NextResult("get_device_descriptor") : LIBUSB_ERROR_INVALID_PARAM;
      // The rule set with Fail() wins; the device's own result counts only when no rule applied.
      // An unplugged device still gives its descriptor.
      if (result == 0 && device)
        result = device->info.descriptorresult;
      if (result == 0 && device)
      {
        // Fields that are not set below, such as the device class, read as 0.
        memset(descriptor, 0, sizeof(*descriptor));
        descriptor->bLength            = LIBUSB_DT_DEVICE_SIZE;
        descriptor->bDescriptorType    = LIBUSB_DT_DEVICE;
        descriptor->idVendor           = device->info.vendor;
        descriptor->idProduct          = device->info.product;
        descriptor->iSerialNumber      = device->info.serialindex;
        descriptor->bNumConfigurations = 1;
      }
      Record("get_device_descriptor " + Name(device) + " -> " + std::to_string(result));
      return result;
    }

    uint8_t GetBusNumber(libusb_device* pointer) override
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      Device*                     device = UsedDevice(pointer, "get_bus_number");
      Record("get_bus_number " + Name(device));
      // An unknown pointer gives bus 0, a misuse entry and "?" in the recorded text.
      return device ? device->info.bus : 0;
    }

    uint8_t GetDeviceAddress(libusb_device* pointer) override
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      Device*                     device = UsedDevice(pointer, "get_device_address");
      Record("get_device_address " + Name(device));
      return device ? device->info.address : 0;
    }

    int Open(libusb_device* pointer, libusb_device_handle** handle) override
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      Device*                     device = UsedDevice(pointer, "open");
      int                         result = device ? NextResult("open") : LIBUSB_ERROR_INVALID_PARAM;
      // Checked in the order rule, plugged, openresult, so an unplugged device gives
      // LIBUSB_ERROR_NO_DEVICE whatever openresult says. A kernel driver does not prevent opening.
      if (result == 0 && device)
        result = device->info.plugged ? device->info.openresult : LIBUSB_ERROR_NO_DEVICE;
      if (result == 0 && device)
      {
        device->refs++;
        // The fields are device index, open and claimed; a new handle has not claimed the
        // interface.
        m_handles.push_back({device->number, true, false});
        *handle = reinterpret_cast<libusb_device_handle*>(&m_handles.back());
      }
      Record("open " + Name(device) + " -> " + std::to_string(result));
      return result;
    }

    void Close(libusb_device_handle* pointer) override
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      Handle*                     handle = UsedHandle(pointer, "close");
      // UsedHandle() gives null for a handle closed before, so a second close is noted as misuse
      // and does not lower the reference count again. Closing does not bind the kernel driver
      // again; that takes AttachKernelDriver().
      if (handle)
      {
        handle->open    = false;
        handle->claimed = false; // the system lets go of it with the handle
        m_devices[handle->device].refs--;
      }
      Record("close " + HandleName(handle));
    }

    int ClaimInterface(libusb_device_handle* pointer, int interface) override
    {
      return InterfaceCall(pointer, interface, "claim_interface",
                           [&](Handle& handle, Device& device) -> int
                           {
                             if (!device.info.plugged)
                               return LIBUSB_ERROR_NO_DEVICE;
                             if (interface != 0)
                               return LIBUSB_ERROR_NOT_FOUND;
                             // ClaimedElsewhere() leaves out this handle, so claiming again on the
                             // same handle succeeds, while another open handle with the claim
                             // makes the device busy.
                             if (device.info.kerneldriver || ClaimedElsewhere(&handle))
                               return LIBUSB_ERROR_BUSY;
                             handle.claimed = true;
                             return 0;
                           });
    }

    int ReleaseInterface(libusb_device_handle* pointer, int interface) override
    {
      return InterfaceCall(pointer, interface, "release_interface",
                           [&](Handle& handle, Device& device) -> int
                           {
                             // Releasing twice, or without a claim, is an error result here and
                             // not a misuse entry.
                             if (interface != 0 || !handle.claimed)
                               return LIBUSB_ERROR_NOT_FOUND;
                             handle.claimed = false; // let go even when the device is gone
                             return device.info.plugged ? 0 : LIBUSB_ERROR_NO_DEVICE;
                           });
    }

    int DetachKernelDriver(libusb_device_handle* pointer, int interface) override
    {
      return InterfaceCall(pointer, interface, "detach_kernel_driver",
                           [&](Handle&, Device& device) -> int
                           {
                             if (!device.info.plugged)
                               return LIBUSB_ERROR_NO_DEVICE;
                             // Needs an open handle but no claim. A second detach finds no driver
                             // and gives LIBUSB_ERROR_NOT_FOUND.
                             if (interface != 0 || !device.info.kerneldriver)
                               return LIBUSB_ERROR_NOT_FOUND;
                             device.info.kerneldriver = false;
                             return 0;
                           });
    }

    int AttachKernelDriver(libusb_device_handle* pointer, int interface) override
    {
      return InterfaceCall(pointer, interface, "attach_kernel_driver",
                           [&](Handle& handle, Device& device) -> int
                           {
                             if (!device.info.plugged)
                               return LIBUSB_ERROR_NO_DEVICE;
                             if (interface != 0)
                               return LIBUSB_ERROR_NOT_FOUND;
                             // The driver has to release the interface before it attaches the
                             // kernel driver again; with the claim still held the result is
                             // LIBUSB_ERROR_BUSY.
                             if (device.info.kerneldriver || handle.claimed || ClaimedElsewhere(&handle))
                               return LIBUSB_ERROR_BUSY;
                             device.info.kerneldriver = true;
                             return 0;
                           });
    }

    int GetStringDescriptorAscii(libusb_device_handle* pointer, uint8_t index, unsigned char* data, int length) override
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      Handle*                     handle = UsedHandle(pointer, "get_string_descriptor_ascii");
      int result = handle ? NextResult("get_string_descriptor_ascii") : LIBUSB_ERROR_INVALID_PARAM;
      // Needs the device on the bus but no claimed interface, so a serial number can be read
      // before claiming.
      if (result == 0 && handle)
      {
        const FakeUsbDevice& info = m_devices[handle->device].info;
        if (!info.plugged)
          result = LIBUSB_ERROR_NO_DEVICE;
        else if (index == 0 || length <= 0)
          result = LIBUSB_ERROR_INVALID_PARAM; // as libusb: index 0 is the language table
        else if (index != info.serialindex)
          result = LIBUSB_ERROR_PIPE;
        else if (info.serialresult != 0)
          result = info.serialresult;
        else
        {
          // As libusb: at most length - 1 characters and a terminating 0.
          int count = std::min(static_cast<int>(info.serial.size()), length - 1);
          memcpy(data, info.serial.data(), static_cast<size_t>(count));
          data[count] = 0;
          result      = count;
        }
      }
      Record("get_string_descriptor_ascii " + HandleName(handle) + " " + std::to_string(index) + " len " +
             std::to_string(length) + " -> " + std::to_string(result));
      return result;
    }

    int BulkTransfer(libusb_device_handle* pointer, unsigned char endpoint, unsigned char* data, int length,
                     int* transferred, unsigned int timeout) override
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      Handle*                     handle = UsedHandle(pointer, "bulk_transfer");
      // Without a usable handle no rule is asked, so a stray call does not use up a failure meant
      // for a real one.
      int result   = handle ? NextTransferResult("bulk_transfer", data, length) : LIBUSB_ERROR_INVALID_PARAM;
      *transferred = 0;
      if (result == 0 && handle)
        result = Usable(handle, "bulk_transfer");
      // Result 0 implies a handle, as a missing one has set an error above. The buffer is only
      // read, so a transfer from the device reports its length but brings no data.
      if (result == 0)
      {
        *transferred = m_shortbulk >= 0 ? m_shortbulk : length;
        m_shortbulk  = -1;
      }

      FakeTransfer transfer;
      // With recording off no text is built, which keeps string work out of what a benchmark
      // measures.
      if (m_recording)
        transfer.device = HandleName(handle);
      transfer.endpoint = endpoint;
      transfer.length   = length;
      transfer.timeout  = timeout;
      transfer.result   = result;
      AddTransfer(transfer, data, length, result == 0 ? *transferred : 0);

      if (m_recording)
      {
        char text[96];
        snprintf(text, sizeof(text), " ep %02x len %i timeout %u -> %i", endpoint, length, timeout, result);
        // Gives for example "bulk_transfer 1-2 ep 01 len 9 timeout 100 -> 0", the text Calls()
        // matches against.
        Record("bulk_transfer " + transfer.device + text);
      }
      // Record() notifies too but is skipped when recording is off; this wakes a WaitFor() on
      // TransferCount() in that case.
      m_changed.notify_all();
      return result;
    }

    int ControlTransfer(libusb_device_handle* pointer, uint8_t requesttype, uint8_t request, uint16_t value,
                        uint16_t index, unsigned char* data, uint16_t length, unsigned int timeout) override
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      Handle*                     handle = UsedHandle(pointer, "control_transfer");
      int result = handle ? NextTransferResult("control_transfer", data, length) : LIBUSB_ERROR_INVALID_PARAM;
      if (result == 0 && handle)
        result = Usable(handle, "control_transfer");
      // As in libusb, success is the number of bytes, so an 8-byte transfer is recorded with "->
      // 8" and one without data with "-> 0". The buffer is not filled for requests that read from
      // the device.
      if (result == 0)
        result = length;

      FakeTransfer transfer;
      transfer.control = true;
      if (m_recording)
        transfer.device = HandleName(handle);
      transfer.requesttype = requesttype;
      transfer.request     = request;
      transfer.value       = value;
      transfer.index       = index;
      transfer.length      = length;
      transfer.timeout     = timeout;
      transfer.result      = result;
      // Errors are negative and must not reach the byte count, where the cast to unsigned would
      // turn them into huge numbers.
      AddTransfer(transfer, data, length, result > 0 ? result : 0);

      if (m_recording)
      {
        char text[128];
        snprintf(text, sizeof(text), " %02x %02x %04x %04x len %u timeout %u -> %i", requesttype, request, value, index,
                 length, timeout, result);
        Record("control_transfer " + transfer.device + text);
      }
      m_changed.notify_all();
      return result;
    }

  private:
    struct Context
    {
        bool alive;
    };
    // Handles refer to a device by its index, lists by the address of this element.
    struct Device
    {
        FakeUsbDevice info;
        int           number; // its index in m_devices
        int           refs;   // list entries and open handles that hold it
    };
    struct Handle
    {
        int  device;
        bool open;
        bool claimed; // interface 0
    };
    struct FailRule
    {
        // Both counters run down as calls come in; see NextResult().
        int skip;
        int times;
        int result;
    };
    struct Call
    {
        std::string text;
        int64_t     time;
    };

    // The interface calls alike: the handle checked, a failure the test
    // chose, else what the call does to a handle in use; then the record.
    template <class Action>
    int InterfaceCall(libusb_device_handle* pointer, int interface, const char* name, Action action)
    {
      // Locks for the whole call, so action runs with the mutex held and may use the private
      // helpers only. It is not run when the handle is unusable or a rule chose a failure. The
      // same name selects the rule and begins the recorded text.
      std::lock_guard<std::mutex> lock(m_mutex);
      Handle*                     handle = UsedHandle(pointer, name);
      int                         result = handle ? NextResult(name) : LIBUSB_ERROR_INVALID_PARAM;
      if (result == 0 && handle)
        result = action(*handle, m_devices[handle->device]);
      Record(std::string(name) + " " + HandleName(handle) + " " + std::to_string(interface) + " -> " +
             std::to_string(result));
      return result;
    }

    int NextResult(const std::string& name)
    {
      auto found = m_rules.find(name);
      if (found == m_rules.end() || found->second.empty())
        return 0;
      FailRule& rule = found->second.front();
      // A call let through uses up one skip and leaves times alone.
      if (rule.skip > 0)
      {
        rule.skip--;
        return 0;
      }
      int result = rule.result;
      // Only a positive times counts down; -1, and 0 as well, fails for good.
      if (rule.times > 0 && --rule.times == 0)
        found->second.pop_front();
      return result;
    }

    int NextTransferResult(const std::string& name, const unsigned char* data, int length)
    {
      // Spares the formatting and lookups below on a bus without rules.
      if (m_rules.empty())
        return 0;
      if (data && length > 0)
      {
        char key[8];
        snprintf(key, sizeof(key), " %02x", data[0]);
        // The rule for the first byte is asked first, for example "bulk_transfer 90" for data that
        // begins with 0x90. If it fails the transfer, the plain rule is not asked and its counters
        // stay as they are; otherwise the plain rule counts this transfer too.
        if (int result = NextResult(name + key))
          return result;
      }
      return NextResult(name);
    }

    void Record(const std::string& text)
    {
      // Called at the end of an operation, so the time is when it finished and the order is that
      // in which calls held the mutex.
      if (m_recording)
        m_calls.push_back({text, GetTimeMicros()});
      m_changed.notify_all();
    }

    void AddTransfer(FakeTransfer& transfer, const unsigned char* data, int length, int transferred)
    {
      // The counters come before the recording check, so they also work when nothing is kept.
      m_transfercount++;
      m_transferredbytes += static_cast<uint64_t>(transferred);
      if (!m_recording)
        return;
      transfer.time = GetTimeMicros();
      if (data && length > 0)
        transfer.data.assign(data, data + length);
      m_transfers.push_back(transfer);
    }

    // The result serves as an identity only; the class compares such addresses and does not read
    // through the libusb type.
    static libusb_device* Pointer(Device& device) { return reinterpret_cast<libusb_device*>(&device); }

    Context* FindContext(libusb_context* pointer)
    {
      // Compares addresses without following the pointer, so a stale or foreign one simply finds
      // nothing.
      for (Context& context : m_contexts)
        if (reinterpret_cast<libusb_context*>(&context) == pointer)
          return &context;
      return nullptr;
    }

    Device* FindDevice(libusb_device* pointer)
    {
      for (Device& device : m_devices)
        if (Pointer(device) == pointer)
          return &device;
      return nullptr;
    }

    // A device the caller may use: one it holds a reference to.
    Device* UsedDevice(libusb_device* pointer, const char* call)
    {
      // Only an unknown pointer gives null. A device without a reference is noted as misuse, but
      // the call goes on with it.
      Device* device = FindDevice(pointer);
      if (!device)
        m_misuse.push_back(std::string(call) + " of an unknown device");
      else if (device->refs <= 0)
        m_misuse.push_back(std::string(call) + " of " + Name(*device) + " without a reference");
      return device;
    }

    Handle* UsedHandle(libusb_device_handle* pointer, const char* call)
    {
      for (Handle& handle : m_handles)
      {
        if (reinterpret_cast<libusb_device_handle*>(&handle) == pointer)
        {
          // Stricter than UsedDevice(): a closed handle gives null, and the calls that return a
          // result then answer LIBUSB_ERROR_INVALID_PARAM.
          if (!handle.open)
            m_misuse.push_back(std::string(call) + " on a closed handle");
          return handle.open ? &handle : nullptr;
        }
      }
      m_misuse.push_back(std::string(call) + " on an unknown handle");
      return nullptr;
    }

    // Transfers need the device on the bus and its interface claimed.
    int Usable(Handle* handle, const char* call)
    {
      if (!m_devices[handle->device].info.plugged)
        return LIBUSB_ERROR_NO_DEVICE;
      // A missing claim is noted as misuse but does not fail the transfer, so a test has to look
      // at Misuse() to notice it.
      if (!handle->claimed)
        m_misuse.push_back(std::string(call) + " without a claimed interface");
      return 0;
    }

    bool ClaimedElsewhere(const Handle* handle)
    {
      // Handles on the same device are told apart by address, and handle itself is left out.
      for (const Handle& other : m_handles)
        if (&other != handle && other.open && other.claimed && other.device == handle->device)
          return true;
      return false;
    }

    std::string Name(const Device& device)
    {
      return std::to_string(device.info.bus) + "-" + std::to_string(device.info.address);
    }
    std::string Name(const Device* device) { return device ? Name(*device) : "?"; }
    std::string HandleName(const Handle* handle) { return handle ? Name(m_devices[handle->device]) : "?"; }

    // Guards all the members below, which the device thread and the test thread both reach.
    std::mutex                                             m_mutex;
    std::condition_variable                                m_changed;
    // Deques: the drivers hold pointers to their elements.
    std::deque<Device>                                     m_devices;
    std::deque<Context>                                    m_contexts;
    std::deque<Handle>                                     m_handles;
    // Keyed by the array handed out; the value holds the devices whose references the list
    // carries.
    std::map<libusb_device**, std::vector<libusb_device*>> m_lists;
    std::map<std::string, std::deque<FailRule>>            m_rules;
    std::vector<Call>                                      m_calls;
    std::vector<FakeTransfer>                              m_transfers;
    std::vector<std::string>                               m_misuse;
    size_t                                                 m_transfercount    = 0;
    uint64_t                                               m_transferredbytes = 0;
    // -1 means that the next successful bulk transfer reports its full length.
    int                                                    m_shortbulk        = -1;
    bool                                                   m_recording        = true;
};

#endif
