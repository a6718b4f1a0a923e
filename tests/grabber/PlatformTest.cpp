// The receiver's files under the platform root, and mappings of physical
// memory through a sparse memory file with the inaccessible page behind them.
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "grabber/Platform.h"
#include "support/TempDir.h"

namespace
{
// A multiple of 1 MiB and so a page boundary at the usual page sizes, as an mmap offset has to be;
// kAddress + 0x10 in the refused cases is not.
const uint32_t kAddress = 0x10100000;

// A sparse memory file with a marker at kAddress.
struct MemoryFile
{
    // dir is declared before fd, so the directory exists by the time open runs.
    MemoryFile() : fd(open(dir.File("mem").c_str(), O_RDWR | O_CREAT, 0600)), page(sysconf(_SC_PAGESIZE))
    {
      // The file reaches 1 MiB past kAddress, because touching a mapped page that lies wholly
      // beyond the end of its file raises SIGBUS.
      EXPECT_EQ(ftruncate(fd, kAddress + 0x100000), 0);
      EXPECT_EQ(pwrite(fd, "marker", 6, kAddress), 6);
    }
    ~MemoryFile() { close(fd); }

    TempDir dir;
    int     fd;
    long    page;
};

char ReadByteAt(const unsigned char* at)
{
  // volatile makes the compiler perform a read whose result is unused; without it the death tests
  // could lose the access that has to fault.
  return *reinterpret_cast<const volatile char*>(at);
}
} // namespace

TEST(Platform, PathsAreTheReceiversUnderTheRoot)
{
  EXPECT_EQ(PlatformRoot(), "") << "a build without a root opens the receiver's own files";
  EXPECT_EQ(PlatformPath("/dev/mem"), "/dev/mem");
  SetPlatformRoot("/tmp/receiver");
  EXPECT_EQ(PlatformPath("/proc/stb/vmpeg/0/xres"), "/tmp/receiver/proc/stb/vmpeg/0/xres");
  // The root outlives the test that sets it, so it is put back for later tests in the same
  // process.
  SetPlatformRoot("");
  EXPECT_EQ(PlatformPath("/proc/fb"), "/proc/fb");
}

TEST(Platform, MapsThePhysicalAddressSharedWithTheFile)
{
  MemoryFile   memory;
  CPhysicalMap map;
  ASSERT_TRUE(map.Map(memory.fd, kAddress, 100, true));
  ASSERT_NE(map.Data(), nullptr);
  EXPECT_EQ(map.Length(), 100u);
  EXPECT_EQ(memcmp(map.Data(), "marker", 6), 0);

  memcpy(map.Data() + 10, "written", 7);
  // Eight zeroed bytes for seven read leave the terminator that EXPECT_STREQ needs.
  char back[8] = {};
  EXPECT_EQ(pread(memory.fd, back, 7, kAddress + 10), 7);
  EXPECT_STREQ(back, "written");
  map.Unmap();
  EXPECT_EQ(map.Data(), nullptr);
}

TEST(Platform, RefusedMappingsLeaveNothingMapped)
{
  struct Case
  {
      const char* name;
      bool        badfd;
      uint32_t    address;
      size_t      length;
  };
  const Case cases[] = {
    {"no descriptor", true, kAddress, 100},
    {"address not on a page", false, kAddress + 0x10, 100},
    {"nothing to map", false, kAddress, 0},
  };
  MemoryFile memory;
  for (const Case& c : cases)
  {
    CPhysicalMap map;
    EXPECT_FALSE(map.Map(c.badfd ? -1 : memory.fd, c.address, c.length, false)) << c.name;
    EXPECT_EQ(map.Data(), nullptr) << c.name;
    EXPECT_EQ(map.Length(), 0u) << c.name;
  }
}

TEST(Platform, ReadsOffEitherEndFault)
{
  // The page after the mapping is inaccessible; so is a dropped head.
  MemoryFile   memory;
  CPhysicalMap map;
  ASSERT_TRUE(map.Map(memory.fd, kAddress, 3 * memory.page, false));
  // The faulting read runs in a child process, so this process keeps its mapping for the steps
  // below.
  EXPECT_DEATH(ReadByteAt(map.Data() + 3 * memory.page), "");

  map.DropHead(memory.page);
  EXPECT_EQ(map.Length(), 2u * memory.page);
  // This is the last byte of the two pages left. Nothing was written there, so the sparse file
  // reads as 0.
  EXPECT_EQ(ReadByteAt(map.Data() + 2 * memory.page - 1), 0);
  EXPECT_DEATH(ReadByteAt(map.Data() - 1), "");
  EXPECT_DEATH(ReadByteAt(map.Data() + 2 * memory.page), "");
}
