#include "grabber/FrameGrabber.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "Util/Log.h"
#include "Util/Misc.h"
#include "Util/Mutex.h"
#include "Util/TimeUtils.h"
#include "client/Corvane.h"
#include "grabber/Bitmap.h"
#include "grabber/Grabber.h"
#include "grabber/GuiSocket.h"
#include "grabber/Platform.h"
#include "grabber/StbDetection.h"

namespace
{
// The helpers below carry out steps of one grab; their lines are its lines.
const char* const kGrabTag = "bool CFrameGrabber::grabFrame(CBitmap*, int)";

const size_t   kRegisterBytes    = 100;
const int      kStrideRegister   = 0x14; // low byte, then the high byte
const int      kLumaRegister     = 0x1d; // address bits 8-31
const int      kReadyWord        = 0x30 / 4;
const int      kChromaRegister   = 1; // after the chroma register offset: address bits 8-31
const int      kLumaLinesByte    = 8; // lines / 16
const int      kChromaLinesByte  = 12;
const int      kReadyReads       = 51;         // about 50 ms for the decoder to finish a picture
const uint32_t kWindowAddress    = 0x0fc00000; // DMA descriptor page, then the data
const uint32_t kWindowData       = 0x0fc01000;
const size_t   kWindowBytes      = 0x400000;
const size_t   kWindowHead       = 0x1000;
const uint32_t kWindowDataBytes  = 0x3ff000;
const size_t   kDmaRegisterBytes = 0x1000;
const int      kMaxSamples       = 128; // per picture row and column

double Now()
{
  return static_cast<double>(GetTimeMicros()) / 1000000.0;
}

// Decoder and DMA words are read and written once each, in program order.
uint8_t ReadByte(const unsigned char* block, int offset)
{
  return *reinterpret_cast<const volatile uint8_t*>(block + offset);
}

uint32_t ReadWord(const unsigned char* block, int index)
{
  return reinterpret_cast<const volatile uint32_t*>(block)[index];
}

void WriteWord(unsigned char* block, int index, uint32_t value)
{
  reinterpret_cast<volatile uint32_t*>(block)[index] = value;
}

// count bytes, step apart, into consecutive bytes; unrolled, since a tile
// row gives only a few samples.
inline void Gather(unsigned char* to, const unsigned char* from, int count, int step)
{
  for (; count >= 4; count -= 4, to += 4, from += 4 * step)
  {
    to[0] = from[0];
    to[1] = from[step];
    to[2] = from[2 * step];
    to[3] = from[3 * step];
  }
  for (; count > 0; count--, from += step)
    *to++ = *from;
}

// count byte pairs, step apart, into consecutive pairs.
inline void GatherPairs(unsigned char* to, const unsigned char* from, int count, int step)
{
  for (; count >= 2; count -= 2, to += 4, from += 2 * step)
  {
    memcpy(to, from, 2);
    memcpy(to + 2, from + step, 2);
  }
  if (count > 0)
    memcpy(to, from, 2);
}

uint32_t Address24(const unsigned char* block, int offset)
{
  return static_cast<uint32_t>(ReadByte(block, offset)) << 8 |
         static_cast<uint32_t>(ReadByte(block, offset + 1)) << 16 |
         static_cast<uint32_t>(ReadByte(block, offset + 2)) << 24;
}
} // namespace

// What the decoder's register block says about the current picture.
struct CFrameGrabber::Registers
{
    int      stride;
    uint32_t luma; // physical plane addresses
    uint32_t chroma;
    int      lumalines;
    int      chromalines;
};

// How one picture is sampled out of the tiled planes.
struct CFrameGrabber::Plan
{
    int     copywidth; // bytes of each source row that are sampled
    int     step;
    int     tile;
    int     lumarows; // sampled rows per tile column
    int     chromarows;
    int64_t rowadvance;  // bytes from one sampled row of a tile to the next
    int64_t columnextra; // further luma advance after each tile column
};

CFrameGrabber::CFrameGrabber(CGrabber* grabber)
  : m_fd(-1), m_xres(0), m_yres(0), m_scan3dmode(0), m_nopicture(false), m_errorgiven(false), m_blanksent(false),
    m_resreadtime(0.0), m_reporttime(0.0), m_frametime(0.0), m_framesum(0.0), m_framecount(0), m_fps(0.0),
    m_grabber(grabber), m_rgbbitmap(nullptr), m_rgbpixels(0)
{
}

CFrameGrabber::~CFrameGrabber()
{
  LogInfo("Close memory /dev/mem");
  if (m_fd != -1)
    close(m_fd);
}

bool CFrameGrabber::Setup()
{
  if (!m_stb.DetectSTB())
  {
    LogError("STB Detection failed!");
    return false;
  }
  if (m_grabber->m_debug)
  {
    LogInfo("DBG -> settings: chr_luma_stride %x", static_cast<unsigned>(m_stb.chr_luma_stride));
    LogInfo("DBG -> settings: chr_luma_register_offset %x", static_cast<unsigned>(m_stb.chr_luma_register_offset));
    LogInfo("DBG -> settings: registeroffset %x", m_stb.registeroffset);
    LogInfo("DBG -> settings: mem2memdma_register %x", m_stb.mem2memdma_register);
  }

  LogInfo("Open memory /dev/mem");
  if (m_fd != -1)
    close(m_fd);
  // Close on exec: the commands of "popen" devices must not inherit a
  // descriptor of physical memory.
  m_fd = open(PlatformPath("/dev/mem").c_str(), O_RDWR | O_DSYNC | O_CLOEXEC);
  if (m_fd == -1)
  {
    LogError("Can't open memory....");
    return false;
  }

  int mode = m_grabber->m_3dmode.Get();
  if (mode != 1)
    LogInfo("3D mode: %i", mode);
  if (m_grabber->m_debug)
    LogInfo("Debug mode: enabled");

  m_errorgiven = false;
  m_fps        = 0.0;
  m_reporttime = Now();
  m_frametime  = m_reporttime;
  m_framesum   = 0.0;
  m_framecount = 0;
  return true;
}

bool CFrameGrabber::FirstErrorOfStreak()
{
  bool first   = !m_errorgiven;
  m_errorgiven = true;
  return first;
}

bool CFrameGrabber::grabFrame(CBitmap* bitmap, int step)
{
  m_nopicture = false;

  Registers regs;
  if (!ReadRegisters(bitmap, regs))
  {
    // Without the no-picture flag the loop tries again at once; a mapping
    // that keeps failing would have it spin.
    Pause();
    return false;
  }

  // Both planes are mapped from the luma plane's page on.
  uint32_t pageoffset = regs.luma & 0xfff;
  uint32_t adr        = regs.luma - pageoffset;
  uint32_t adr2       = regs.chroma - pageoffset;
  // A chroma plane below the luma plane would make adr2 wrap round.
  if (adr == 0 || regs.chroma <= regs.luma || bitmap->m_srcheight <= 0 || bitmap->m_srcwidth <= 0)
  {
    RefuseOffsets(bitmap, adr, adr2);
    return false;
  }
  if (regs.stride < bitmap->m_srcwidth / 2)
  {
    if (FirstErrorOfStreak() && m_grabber->m_debug)
      LogErrorAs(kGrabTag, "X-Resolution != stride: %d", regs.stride);
    m_nopicture = true;
    return false;
  }

  Plan plan;
  MakePlan(regs, bitmap->m_srcheight, step, plan);
  uint64_t size = static_cast<uint64_t>(regs.chroma - regs.luma) +
                  static_cast<uint64_t>(regs.stride + plan.tile) * static_cast<uint64_t>(regs.chromalines);

  bool dma = m_stb.mem2memdma_register != 0;
  // The window takes one chunk: a larger picture would come in pieces that
  // overwrite each other.
  if (dma && size > kWindowDataBytes)
  {
    if (FirstErrorOfStreak())
      LogErrorAs(kGrabTag, "Got invalid stride value from the decoder: %d", regs.stride);
    m_nopicture = true;
    return false;
  }
  // Planes reaching past the mapping count as invalid offsets.
  if (!PlanFits(plan, pageoffset, uint64_t(pageoffset) + (adr2 - adr), size))
  {
    RefuseOffsets(bitmap, adr, adr2);
    return false;
  }

  CPhysicalMap data;
  if (!(dma ? CopyByDma(data, adr, size) : MapPlanes(data, adr, size)))
  {
    // A copy given up for a stop or a mode change is no failure of the
    // picture: the grab loop ends at its next check.
    if (dma && !m_grabber->PassGoesOn())
      return false;
    if (FirstErrorOfStreak())
      LogErrorAs(kGrabTag, "Mainmemory: <Memmapping failed>");
    m_nopicture = true;
    return false;
  }

  int srcheight = bitmap->m_srcheight;
  if (m_grabber->m_grabinfo)
  {
    printf("\nGrabInfo -> X-ResOrig: %i Y-ResOrig: %i FPS:%2.1f Adr: %X Adr2: %X OFS,OFS2: %d %d = %d C-offset:%d\n",
           regs.stride, srcheight, m_fps, adr, adr2, regs.lumalines, regs.chromalines,
           regs.lumalines + regs.chromalines, static_cast<int>(regs.chroma - regs.luma));
    fflush(stdout);
  }

  CopyPlanes(bitmap, plan, data.Data() + pageoffset, data.Data() + pageoffset + (adr2 - adr));

  if (srcheight % 2 != 0)
    srcheight--;
  ConvertPrevious(bitmap);
  bitmap->m_srcwidth  = regs.stride;
  bitmap->m_srcheight = srcheight;
  bitmap->m_height    = srcheight / plan.step;
  // The rows were packed at the copied width; a stride with bit 1 set at
  // step 2 would otherwise store one column more than each row holds.
  bitmap->m_width     = plan.copywidth / plan.step;
  return true;
}

bool CFrameGrabber::ReadRegisters(CBitmap* bitmap, Registers& regs)
{
  CPhysicalMap block;
  if (!block.Map(m_fd, m_stb.registeroffset, kRegisterBytes, false))
  {
    if (FirstErrorOfStreak())
      LogErrorAs(kGrabTag, "Mainmemory data: <Memmapping failed>");
    return false;
  }
  const unsigned char* r = block.Data();

  for (int reads = 1;; reads++)
  {
    if (ReadWord(r, kReadyWord) & 1)
    {
      int unused = nice(0);
      (void)unused;
      break;
    }
    if (reads == kReadyReads)
      break;
    usleep(1000);
  }

  int c            = m_stb.chr_luma_register_offset;
  regs.stride      = ReadByte(r, kStrideRegister) | ReadByte(r, kStrideRegister + 1) << 8;
  regs.luma        = Address24(r, kLumaRegister);
  regs.chroma      = Address24(r, c + kChromaRegister);
  regs.lumalines   = ReadByte(r, c + kLumaLinesByte) * 16;
  regs.chromalines = ReadByte(r, c + kChromaLinesByte) * 16;
  getResolution(bitmap, regs.stride, Now());
  return true;
}

void CFrameGrabber::RefuseOffsets(CBitmap* bitmap, uint32_t adr, uint32_t adr2)
{
  if (FirstErrorOfStreak() && m_grabber->m_debug)
    LogErrorAs(kGrabTag, "Got invalid memory offsets, retry... (adr=0x%x,adr2=0x%x)", adr, adr2);
  bitmap->m_srcwidth  = 0;
  bitmap->m_srcheight = 0;
  m_nopicture         = true;
}

void CFrameGrabber::MakePlan(const Registers& regs, int srcheight, int step, Plan& plan)
{
  plan.copywidth = (regs.stride & 2) ? regs.stride - 2 : regs.stride;
  plan.step      = std::max(step, 1);
  while (std::max(regs.stride, srcheight) / plan.step > kMaxSamples)
    plan.step *= 2;
  plan.tile       = m_stb.chr_luma_stride;
  plan.lumarows   = (regs.lumalines + plan.step - 1) / plan.step;
  plan.chromarows = (std::min(regs.lumalines, regs.chromalines) + plan.step - 1) / plan.step;
  plan.rowadvance = static_cast<int64_t>(plan.step) * plan.tile;
  plan.columnextra =
    regs.stride == 1280 && srcheight == 1080 ? static_cast<int64_t>(plan.tile) * (regs.lumalines - 1080) : 0;
}

// Walks the tile columns as the copy does: every byte it is going to read
// must lie inside the size bytes mapped (the luma plane begins lumastart
// bytes in, the chroma plane chromastart bytes), and every byte it writes
// inside the bitmap's planes.
bool CFrameGrabber::PlanFits(const Plan& plan, uint64_t lumastart, uint64_t chromastart, uint64_t size)
{
  if (plan.tile <= 0)
    return false;
  int64_t lumapos = 0, chromapos = 0;
  int64_t lumalow = 0, lumahigh = -1, chromahigh = -1;
  int64_t lumaout = -1, chromaout = -1;
  for (int64_t x0 = 0; x0 < plan.copywidth; x0 += plan.tile)
  {
    int64_t width  = std::min<int64_t>(plan.tile, plan.copywidth - x0);
    int64_t lastx  = (width - 1) / plan.step * plan.step;
    int64_t lastcx = (width - 1) / (2 * plan.step) * (2 * plan.step);
    if (plan.lumarows > 0)
    {
      int64_t lastrow = plan.lumarows - 1;
      lumalow         = std::min(lumalow, lumapos);
      lumahigh        = std::max(lumahigh, lumapos + lastrow * plan.rowadvance + lastx);
      lumaout         = std::max(lumaout, (x0 + lastrow * plan.copywidth) / plan.step + lastx / plan.step);
    }
    if (plan.chromarows > 0)
    {
      int64_t lastrow = plan.chromarows - 1;
      chromahigh      = std::max(chromahigh, chromapos + lastrow * plan.rowadvance + lastcx + 1);
      chromaout       = std::max(chromaout, (x0 + lastrow * plan.copywidth) / plan.step + lastcx / plan.step + 1);
    }
    lumapos += plan.lumarows * plan.rowadvance + plan.columnextra;
    chromapos += plan.chromarows * plan.rowadvance;
  }

  if (lumaout >= CBitmap::kLumaSize || chromaout >= CBitmap::kChromaSize || lumalow < 0)
    return false;
  if (lumahigh >= 0 && lumastart + static_cast<uint64_t>(lumahigh) >= size)
    return false;
  if (chromahigh >= 0 && chromastart + static_cast<uint64_t>(chromahigh) >= size)
    return false;
  return true;
}

bool CFrameGrabber::MapPlanes(CPhysicalMap& map, uint32_t adr, uint64_t size)
{
  if (static_cast<uint64_t>(static_cast<size_t>(size)) != size)
    return false;
  return map.Map(m_fd, adr, static_cast<size_t>(size), false);
}

// The DMA engine copies the planes, size bytes from adr, behind the
// descriptor page of the window; map then holds the copy.
bool CFrameGrabber::CopyByDma(CPhysicalMap& map, uint32_t adr, uint64_t size)
{
  CPhysicalMap registers;
  if (!map.Map(m_fd, kWindowAddress, kWindowBytes, true) ||
      !registers.Map(m_fd, m_stb.mem2memdma_register, kDmaRegisterBytes, true))
  {
    map.Unmap();
    return false;
  }
  unsigned char* descriptor = map.Data();
  unsigned char* r          = registers.Data();

  for (uint64_t offset = 0; offset < size; offset += kWindowDataBytes)
  {
    uint32_t chunk  = static_cast<uint32_t>(std::min<uint64_t>(kWindowDataBytes, size - offset));
    uint32_t source = adr + static_cast<uint32_t>(offset);
    if (m_grabber->m_grabinfo)
      LogInfoAs(kGrabTag, "GrabInfo -> DMACopy: %x (%d) size: %d\n", source, static_cast<int>(offset),
                static_cast<int>(chunk));
    WriteWord(descriptor, 2, chunk | 0x40000000);
    WriteWord(descriptor, 0, source);
    WriteWord(descriptor, 1, kWindowData);
    WriteWord(descriptor, 3, 2);
    for (int word = 4; word < 8; word++)
      WriteWord(descriptor, word, 0);
    // The descriptor is complete before the engine starts.
    __sync_synchronize();
    WriteWord(r, 1, kWindowAddress);
    WriteWord(r, 3, 3);
    WriteWord(r, 2, 1);
    while (ReadWord(r, 5) == 1)
    {
      // An engine that never finishes must not hold the program: the wait
      // ends when the grab is to end anyway.
      if (!m_grabber->PassGoesOn())
      {
        WriteWord(r, 2, 0);
        map.Unmap();
        return false;
      }
      usleep(2);
    }
    __sync_synchronize();
    WriteWord(r, 2, 0);
  }

  registers.Unmap();
  map.DropHead(kWindowHead);
  return true;
}

void CFrameGrabber::CopyPlanes(CBitmap* bitmap, const Plan& plan, const unsigned char* luma,
                               const unsigned char* chroma)
{
  // Locals, since every byte stored could otherwise alias the plan and the
  // bitmap and have them read again.
  unsigned char* const lumaout    = bitmap->m_luma;
  unsigned char* const chromaout  = bitmap->m_chroma;
  const int            step       = plan.step;
  const int            copywidth  = plan.copywidth;
  const int            lumarows   = plan.lumarows;
  const int            chromarows = plan.chromarows;
  const int64_t        rowadvance = plan.rowadvance;
  int64_t              lumapos    = 0;
  int64_t              chromapos  = 0;
  for (int x0 = 0; x0 < copywidth; x0 += plan.tile)
  {
    int width   = std::min(plan.tile, copywidth - x0);
    int samples = (width + step - 1) / step;
    int pairs   = (width + 2 * step - 1) / (2 * step);
    int index   = x0; // of the row's first sample, times step
    int k       = 0;
    for (; k < chromarows; k++, index += copywidth)
    {
      int out = index / step;
      Gather(lumaout + out, luma + lumapos, samples, step);
      GatherPairs(chromaout + out, chroma + chromapos, pairs, 2 * step);
      lumapos += rowadvance;
      chromapos += rowadvance;
    }
    for (; k < lumarows; k++, index += copywidth)
    {
      Gather(lumaout + index / step, luma + lumapos, samples, step);
      lumapos += rowadvance;
    }
    lumapos += plan.columnextra;
  }
}

void CFrameGrabber::ConvertPrevious(CBitmap* bitmap)
{
  if (bitmap != m_rgbbitmap)
  {
    m_rgbbitmap = bitmap;
    m_rgbpixels = bitmap->m_width * bitmap->m_height;
  }
  if (bitmap->m_width * bitmap->m_height <= m_rgbpixels)
    bitmap->YUV2RGB();
}

void CFrameGrabber::GiveRgbBuffer(CBitmap* bitmap, int width, int height)
{
  bitmap->SetData(new unsigned char[static_cast<size_t>(width) * static_cast<size_t>(height) * 4], width, height);
  m_rgbbitmap = bitmap;
  m_rgbpixels = width * height;
}

void CFrameGrabber::getResolution(CBitmap* bitmap, int stride, long double now)
{
  if (now - m_resreadtime < 10.0L && m_resreadtime > 0.0 && m_xres == stride && m_yres > 0 && m_xres > 0)
  {
    bitmap->m_srcwidth  = m_xres;
    bitmap->m_srcheight = m_yres;
    return;
  }
  m_resreadtime       = static_cast<double>(now);
  m_yres              = hexFromFile(PlatformPath("/proc/stb/vmpeg/0/yres").c_str());
  m_xres              = hexFromFile(PlatformPath("/proc/stb/vmpeg/0/xres").c_str());
  bitmap->m_srcwidth  = m_xres;
  bitmap->m_srcheight = m_yres;
}

bool CFrameGrabber::CheckRes(CBitmap* bitmap)
{
  const int w = bitmap->m_width, h = bitmap->m_height;
  const int sw = bitmap->m_srcwidth, sh = bitmap->m_srcheight;
  // One reading: the control thread may change the mode meanwhile.
  const int mode = m_grabber->m_3dmode.Get();

  if (mode == m_scan3dmode)
  {
    if (h == bitmap->m_recheight && w == bitmap->m_recwidth && 2 <= h && h < sh / 2 && 2 <= w && w < sw / 2)
    {
      if (m_nopicture)
        return SkipFrame(bitmap);
      m_blanksent  = false;
      m_errorgiven = false;
      return false;
    }
    m_nopicture = true;
    if (w < 3 || h < 3)
      return SkipFrame(bitmap);
  }
  else
  {
    m_nopicture = true;
  }

  bitmap->m_recheight = h;
  bitmap->m_recwidth  = w;
  if (w != sw && h != sh && sh > 0 && sw > 0)
  {
    int viewwidth = w, viewheight = h, sourcewidth = sw, sourceheight = sh;
    CGrabber::ViewSize(mode, sourcewidth, sourceheight);
    if (CGrabber::ViewSize(mode, viewwidth, viewheight))
    {
      m_grabber->m_corvane->SetScanRange(viewwidth, viewheight);
      LogInfo("Set Scanrange to %dx%d (Source %dx%d)", viewwidth, viewheight, sourcewidth, sourceheight);
      if (mode == 2)
        LogInfo("3D Mode: TAB");
      else if (mode == 3)
        LogInfo("3D Mode: SBS");
    }
    m_scan3dmode = mode;
    GiveRgbBuffer(bitmap, w, h);
  }

  if (!m_nopicture && h >= 2 && w >= 2)
  {
    m_blanksent  = false;
    m_errorgiven = false;
    return false;
  }
  return SkipFrame(bitmap);
}

bool CFrameGrabber::SkipFrame(CBitmap* bitmap)
{
  if (!m_blanksent)
    sendBlank(bitmap);
  Pause();
  return true;
}

void CFrameGrabber::Pause()
{
  USleep(100000, &m_grabber->m_stopflag);
}

void CFrameGrabber::sendBlank(CBitmap* bitmap)
{
  m_blanksent = true;
  GiveRgbBuffer(bitmap, bitmap->m_width, bitmap->m_height);
  m_grabber->m_corvane->ProcessImage(bitmap->m_rgb, bitmap->m_width, bitmap->m_height,
                                     static_cast<uint8_t>(m_grabber->m_delay.Get()));
  m_grabber->SendOrPrint();
  m_xres = 0;
  m_yres = 0;
  if (m_grabber->m_debug)
    LogInfo("Nothing to grab, Lights off");
}

void CFrameGrabber::updateInfo(CBitmap* bitmap)
{
  double now = Now();
  m_framesum += now - m_frametime;
  m_frametime = now;
  m_framecount++;
  if (now - m_reporttime < 1.0)
    return;

  m_reporttime = now;
  if (m_framecount > 0)
    m_fps = 1.0 / (m_framesum / m_framecount);
  m_framesum   = 0.0;
  m_framecount = 0;

  char text[128];
  snprintf(text, sizeof(text), "%2.1f fps @ %dx%d(%dx%d) @ Mode_2", m_fps, bitmap->m_width, bitmap->m_height,
           bitmap->m_srcwidth, bitmap->m_srcheight);
  writeInfo(text);

  if (!m_grabber->m_debug)
    return;
  if (m_nopicture)
    LogInfo("DBG -> gFPS:%2.1f | No video input...", m_fps);
  else
    LogInfo("DBG -> gFPS:%2.1f | Res:%dx%d (%dx%d)", m_fps, bitmap->m_width, bitmap->m_height, bitmap->m_srcwidth,
            bitmap->m_srcheight);
}
