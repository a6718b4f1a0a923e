#ifndef CORVANE_GRABBER_PLATFORM_H
#define CORVANE_GRABBER_PLATFORM_H

#include <cstddef>
#include <cstdint>
#include <string>

// The receiver's memory device and kernel state files. On a receiver they are
// opened at their own paths; a build configured with CORVANE_PLATFORM_ROOT, or
// a test through SetPlatformRoot, opens them under a directory of stand-ins,
// where "dev/mem" is a regular file whose offsets are physical addresses.

const std::string& PlatformRoot();
// Tests only, before any other thread runs.
void               SetPlatformRoot(const std::string& root);
// The root followed by path ("/proc/fb" ...).
std::string        PlatformPath(const char* path);

// One shared mapping of physical memory through the memory device, followed
// by an inaccessible page, so that a read running off its end faults instead
// of reading whatever lies behind. Under AddressSanitizer the bytes between
// the requested length and the page end are poisoned as well. Main thread only.
class CPhysicalMap
{
  public:
    CPhysicalMap();
    ~CPhysicalMap();
    CPhysicalMap(const CPhysicalMap&)            = delete;
    CPhysicalMap& operator=(const CPhysicalMap&) = delete;

    // Maps length bytes at the page-aligned physical address, read-only or
    // read-write; false leaves nothing mapped.
    bool Map(int fd, uint32_t address, size_t length, bool writable);
    // Makes the first bytes (a multiple of the page size) inaccessible; the
    // rest stays where it is.
    void DropHead(size_t bytes);
    void Unmap();

    unsigned char* Data() const { return m_data; }
    size_t         Length() const { return m_length; }

  private:
    unsigned char* m_reserved; // start of the whole reservation, guard page included
    size_t         m_reservedlength;
    unsigned char* m_data;
    size_t         m_length;
};

#endif
