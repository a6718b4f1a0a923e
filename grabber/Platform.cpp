/*
 * Maps physical memory by reserving an inaccessible range, laying the device over its front and
 * leaving the last page as a guard. m_reserved keeps the start of the whole range for its release,
 * while m_data moves forward when the head is dropped. File paths are formed by putting one shared
 * root text in front.
 */
#include "grabber/Platform.h"

#include <sys/mman.h>
#include <unistd.h>

#ifndef CORVANE_PLATFORM_ROOT
#define CORVANE_PLATFORM_ROOT ""
#endif

#if defined(__SANITIZE_ADDRESS__)
#define CORVANE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CORVANE_ASAN 1
#endif
#endif
#ifdef CORVANE_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace
{
std::string& RootText()
{
  static std::string root = CORVANE_PLATFORM_ROOT;
  return root;
}

size_t PageSize()
{
  static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

size_t RoundToPages(size_t length)
{
  // Rounds up: with 4096-byte pages 5000 becomes 8192 and 0 stays 0. Near the top of size_t the
  // sum wraps to a small value, which Map detects as pages < length.
  return (length + PageSize() - 1) / PageSize() * PageSize();
}

void Poison(unsigned char* from, size_t length)
{
#ifdef CORVANE_ASAN
  ASAN_POISON_MEMORY_REGION(from, length);
#else
  (void)from;
  (void)length;
#endif
}

void Unpoison(unsigned char* from, size_t length)
{
#ifdef CORVANE_ASAN
  ASAN_UNPOISON_MEMORY_REGION(from, length);
#else
  (void)from;
  (void)length;
#endif
}
} // namespace

const std::string& PlatformRoot()
{
  return RootText();
}

void SetPlatformRoot(const std::string& root)
{
  RootText() = root;
}

std::string PlatformPath(const char* path)
{
  // No separator is added, so path has to bring its own leading slash.
  return RootText() + path;
}

CPhysicalMap::CPhysicalMap() : m_reserved(nullptr), m_reservedlength(0), m_data(nullptr), m_length(0)
{
}

CPhysicalMap::~CPhysicalMap()
{
  Unmap();
}

bool CPhysicalMap::Map(int fd, uint32_t address, size_t length, bool writable)
{
  Unmap();
  size_t pages = RoundToPages(length);
  if (length == 0 || pages < length || pages + PageSize() < pages)
    return false;

  // The reservation holds the mapping and the guard page behind it; the
  // memory device is then mapped over its front.
  size_t reserved = pages + PageSize();
  void*  area     = mmap(nullptr, reserved, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (area == MAP_FAILED)
    return false;
  int   prot   = writable ? PROT_READ | PROT_WRITE : PROT_READ;
  // MAP_FIXED replaces the front of the reservation in place; without it the device could land
  // elsewhere, with no guard page behind it.
  void* mapped = mmap(area, length, prot, MAP_SHARED | MAP_FIXED, fd, static_cast<off_t>(address));
  if (mapped == MAP_FAILED)
  {
    munmap(area, reserved);
    return false;
  }

  m_reserved       = static_cast<unsigned char*>(area);
  m_reservedlength = reserved;
  m_data           = m_reserved;
  m_length         = length;
  Poison(m_data + length, pages - length);
  return true;
}

void CPhysicalMap::DropHead(size_t bytes)
{
  // Rounds down, so with 4096-byte pages a request for 6000 drops 4096 bytes and one for 4000
  // drops nothing.
  bytes = bytes / PageSize() * PageSize();
  if (!m_data || bytes == 0 || bytes > m_length)
    return;
  // An anonymous inaccessible page in place of the head keeps the
  // reservation whole, so nothing else can be mapped into the gap.
  mmap(m_data, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0);
  m_data += bytes;
  m_length -= bytes;
}

void CPhysicalMap::Unmap()
{
  if (!m_reserved)
    return;
  // The poison marks belong to the addresses, not the mapping: left in place, they would raise
  // false reports for whatever is mapped here next.
  Unpoison(m_reserved, m_reservedlength);
  munmap(m_reserved, m_reservedlength);
  m_reserved       = nullptr;
  m_reservedlength = 0;
  m_data           = nullptr;
  m_length         = 0;
}
