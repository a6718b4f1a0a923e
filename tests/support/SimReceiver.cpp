#include "support/SimReceiver.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

// The receivers and the machines the tests run on are little-endian; the DMA
// registers are read as native aligned words.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "little-endian only");

// ---------------------------------------------------------------------------
// Pictures

RgbPicture::RgbPicture(int w, int h, uint32_t color) : width(w), height(h)
{
  rgb.resize(static_cast<size_t>(w > 0 ? w : 0) * static_cast<size_t>(h > 0 ? h : 0) * 3);
  for (size_t i = 0; i < rgb.size(); i += 3)
  {
    rgb[i]     = static_cast<uint8_t>(color >> 16);
    rgb[i + 1] = static_cast<uint8_t>(color >> 8);
    rgb[i + 2] = static_cast<uint8_t>(color);
  }
}

uint32_t RgbPicture::At(int x, int y) const
{
  const uint8_t* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
  return static_cast<uint32_t>(p[0]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[2];
}

void RgbPicture::Set(int x, int y, uint32_t color)
{
  uint8_t* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
  p[0]       = static_cast<uint8_t>(color >> 16);
  p[1]       = static_cast<uint8_t>(color >> 8);
  p[2]       = static_cast<uint8_t>(color);
}

void FillRect(RgbPicture& picture, int x, int y, int w, int h, uint32_t color)
{
  int x0 = x < 0 ? 0 : x;
  int y0 = y < 0 ? 0 : y;
  int x1 = x + w > picture.width ? picture.width : x + w;
  int y1 = y + h > picture.height ? picture.height : y + h;
  for (int row = y0; row < y1; row++)
    for (int col = x0; col < x1; col++)
      picture.Set(col, row, color);
}

RgbPicture SolidPicture(int w, int h, uint32_t color)
{
  return RgbPicture(w, h, color);
}

RgbPicture LetterboxPicture(int w, int h, int bar, uint32_t content, uint32_t barcolor)
{
  RgbPicture picture(w, h, barcolor);
  FillRect(picture, 0, bar, w, h - 2 * bar, content);
  return picture;
}

RgbPicture PillarboxPicture(int w, int h, int bar, uint32_t content, uint32_t barcolor)
{
  RgbPicture picture(w, h, barcolor);
  FillRect(picture, bar, 0, w - 2 * bar, h, content);
  return picture;
}

static uint32_t Blend(uint32_t from, uint32_t to, int i, int n)
{
  uint32_t color = 0;
  for (int shift = 16; shift >= 0; shift -= 8)
  {
    int a = static_cast<int>(from >> shift & 0xff);
    int b = static_cast<int>(to >> shift & 0xff);
    int v = n > 1 ? a + static_cast<int>(std::lround(static_cast<double>(b - a) * i / (n - 1))) : a;
    color |= static_cast<uint32_t>(v) << shift;
  }
  return color;
}

RgbPicture GradientPicture(int w, int h, uint32_t from, uint32_t to, bool vertical)
{
  RgbPicture picture(w, h);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++)
      picture.Set(x, y, vertical ? Blend(from, to, y, h) : Blend(from, to, x, w));
  return picture;
}

RgbPicture BlocksPicture(int w, int h, int bw, int bh, const std::vector<uint32_t>& colors)
{
  RgbPicture picture(w, h);
  if (colors.empty() || bw <= 0 || bh <= 0)
    return picture;
  int perrow = (w + bw - 1) / bw;
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++)
      picture.Set(x, y, colors[static_cast<size_t>((y / bh) * perrow + x / bw) % colors.size()]);
  return picture;
}

static uint32_t PaddedAt(const RgbPicture& picture, int x, int y)
{
  if (x < 0 || y < 0 || x >= picture.width || y >= picture.height)
    return 0;
  return picture.At(x, y);
}

RgbPicture Subsample(const RgbPicture& source, int step, int width, int height)
{
  RgbPicture out(width, height);
  for (int y = 0; y < height; y++)
    for (int x = 0; x < width; x++)
      out.Set(x, y, PaddedAt(source, x * step, y * step));
  return out;
}

// ---------------------------------------------------------------------------
// Colour conversion

// The decoder-side factors exactly as the program's 16.16 tables hold them.
static const double kY  = 76310.0 / 65536.0;  // every channel, from luma
static const double kR0 = 132278.0 / 65536.0; // red, from c0
static const double kG0 = 53294.0 / 65536.0;  // green (subtracted), from c0
static const double kG1 = 25690.0 / 65536.0;  // green (subtracted), from c1
static const double kB1 = 104635.0 / 65536.0; // blue, from c1

// The decoder interleaves each chroma pair as (c0, c1) and the program takes
// red's difference from c0 and blue's from c1, green from both. Solving those
// three relations (rather than assuming a textbook byte order) gives pairs
// that the program decodes back to the colour we started from:
//   from red and blue:  u = (R - kY y') / kR0,  v = (B - kY y') / kB1
//   put into green:     y' = (G + (kG0/kR0) R + (kG1/kB1) B) / (kY (1 + kG0/kR0 + kG1/kB1))
void RgbToYuv(uint32_t color, double* y, double* c0, double* c1)
{
  double r  = static_cast<double>(color >> 16 & 0xff);
  double g  = static_cast<double>(color >> 8 & 0xff);
  double b  = static_cast<double>(color & 0xff);
  double k0 = kG0 / kR0;
  double k1 = kG1 / kB1;
  double yp = (g + k0 * r + k1 * b) / (kY * (1.0 + k0 + k1));
  *y        = yp + 16.0;
  *c0       = (r - kY * yp) / kR0 + 128.0;
  *c1       = (b - kY * yp) / kB1 + 128.0;
}

uint8_t ToByte(double value)
{
  long v = std::lround(value);
  return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

uint32_t YuvToRgb(int y, int c0, int c1)
{
  double   yp = kY * (y - 16);
  double   u  = c0 - 128;
  double   v  = c1 - 128;
  uint32_t r  = ToByte(yp + kR0 * u);
  uint32_t g  = ToByte(yp - kG0 * u - kG1 * v);
  uint32_t b  = ToByte(yp + kB1 * v);
  return r << 16 | g << 8 | b;
}

static uint8_t LumaAt(const RgbPicture& picture, int x, int y)
{
  double yv, c0, c1;
  RgbToYuv(PaddedAt(picture, x, y), &yv, &c0, &c1);
  return ToByte(yv);
}

// The chroma pair of the 2 x 2 block whose top left pixel is (2 * bx, 2 * by).
static void BlockChroma(const RgbPicture& picture, int bx, int by, uint8_t* c0, uint8_t* c1)
{
  double sum0 = 0, sum1 = 0;
  for (int dy = 0; dy < 2; dy++)
    for (int dx = 0; dx < 2; dx++)
    {
      double yv, u, v;
      RgbToYuv(PaddedAt(picture, 2 * bx + dx, 2 * by + dy), &yv, &u, &v);
      sum0 += u;
      sum1 += v;
    }
  *c0 = ToByte(sum0 / 4.0);
  *c1 = ToByte(sum1 / 4.0);
}

RgbPicture ExpectedGrab(const RgbPicture& source, int step, int width, int height)
{
  RgbPicture out(width, height);
  for (int y = 0; y < height; y++)
    for (int x = 0; x < width; x++)
    {
      uint8_t c0, c1;
      BlockChroma(source, (x & ~1) * step / 2, (y & ~1) * step / 2, &c0, &c1);
      out.Set(x, y, YuvToRgb(LumaAt(source, x * step, y * step), c0, c1));
    }
  return out;
}

int MaxDifference(const RgbPicture& expected, const uint8_t* rgb, int* x, int* y)
{
  int worst = 0;
  for (size_t i = 0; i < expected.rgb.size(); i++)
  {
    int d = std::abs(static_cast<int>(expected.rgb[i]) - static_cast<int>(rgb[i]));
    if (d > worst)
    {
      worst        = d;
      size_t pixel = i / 3;
      if (x)
        *x = static_cast<int>(pixel % static_cast<size_t>(expected.width));
      if (y)
        *y = static_cast<int>(pixel / static_cast<size_t>(expected.width));
    }
  }
  return worst;
}

// ---------------------------------------------------------------------------
// Chips and layouts

const std::vector<SimChip>& SimChips()
{
  static const std::vector<SimChip> chips = {
    {7400, 0x10100000, 0x40, 0x20, 0x10c02000}, {7401, 0x10100000, 0x40, 0x20, 0},
    {7335, 0x10100000, 0x40, 0x20, 0x10c01000}, {7325, 0x10100000, 0x80, 0x20, 0},
    {7405, 0x10100000, 0x80, 0x20, 0},          {7358, 0x10600000, 0x40, 0x34, 0},
    {7362, 0x10600000, 0x40, 0x34, 0},          {7241, 0x10600000, 0x80, 0x34, 0},
    {7346, 0x10600000, 0x80, 0x34, 0},          {7356, 0x10600000, 0x80, 0x34, 0},
    {7424, 0x10600000, 0x80, 0x34, 0},          {7425, 0x10600000, 0x80, 0x34, 0},
    {7435, 0x10600000, 0x80, 0x34, 0}};
  return chips;
}

const SimChip* FindSimChip(int chip)
{
  for (const SimChip& row : SimChips())
    if (row.chip == chip)
      return &row;
  return nullptr;
}

uint32_t PlaneLayout::LumaBytes() const
{
  return static_cast<uint32_t>(Tiles()) * static_cast<uint32_t>(tile) * static_cast<uint32_t>(LumaTileLines());
}

uint32_t PlaneLayout::ChromaBytes() const
{
  return static_cast<uint32_t>(Tiles()) * static_cast<uint32_t>(tile) * static_cast<uint32_t>(ChromaTileLines());
}

static int RoundUp16(int value)
{
  return (value + 15) / 16 * 16;
}

PlaneLayout MakeLayout(int tile, int stride, int height, uint32_t luma)
{
  PlaneLayout layout;
  layout.luma        = luma;
  layout.stride      = stride;
  layout.tile        = tile;
  layout.lumalines   = RoundUp16(height);
  layout.chromalines = RoundUp16((height + 1) / 2);
  if (stride == 1280 && height == 1080)
    layout.lumatilelines = 2 * layout.lumalines - 1080;
  layout.chroma = (luma + layout.LumaBytes() + 0xfff) & ~0xfffu;
  return layout;
}

// ---------------------------------------------------------------------------
// Mappings

SimMapping::SimMapping(int fd, uint32_t phys, size_t length, bool writable)
{
  if (fd < 0 || length == 0)
    return;
  uint32_t page   = phys & ~0xfffu;
  size_t   offset = phys - page;
  void*    base   = mmap(nullptr, offset + length, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd,
                         static_cast<off_t>(page));
  if (base == MAP_FAILED)
    return;
  m_base   = base;
  m_length = offset + length;
  m_data   = static_cast<uint8_t*>(base) + offset;
  m_size   = length;
}

SimMapping::~SimMapping()
{
  Release();
}

SimMapping::SimMapping(SimMapping&& other) noexcept
{
  *this = std::move(other);
}

SimMapping& SimMapping::operator=(SimMapping&& other) noexcept
{
  if (this != &other)
  {
    Release();
    m_base         = other.m_base;
    m_length       = other.m_length;
    m_data         = other.m_data;
    m_size         = other.m_size;
    other.m_base   = nullptr;
    other.m_length = 0;
    other.m_data   = nullptr;
    other.m_size   = 0;
  }
  return *this;
}

void SimMapping::Release()
{
  if (m_base)
    munmap(m_base, m_length);
  m_base = nullptr;
  m_data = nullptr;
}

// ---------------------------------------------------------------------------
// The receiver

static bool MakeDirs(const std::string& path)
{
  for (size_t pos = 1; pos <= path.size(); pos++)
  {
    if (pos < path.size() && path[pos] != '/')
      continue;
    std::string part = path.substr(0, pos);
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
      return false;
  }
  return true;
}

SimReceiver::SimReceiver(const std::string& root, int chip, SimDma dma) : m_root(root)
{
  if (!MakeDirs(m_root + "/dev") || !MakeDirs(m_root + "/proc/stb/info") || !MakeDirs(m_root + "/proc/stb/vmpeg/0"))
  {
    SysFail("cannot create the directories under " + m_root);
    return;
  }
  if (!CreateMemory() || !WriteFile(SimFile::kFb, "0 bcmfb\n"))
    return;
  if (chip != 0)
  {
    const SimChip* row = FindSimChip(chip);
    if (!row)
    {
      Fail("chip " + std::to_string(chip) + " is not in the table");
      return;
    }
    m_chip = *row;
    if (!WriteFile(SimFile::kChipset, "bcm" + std::to_string(chip) + "\n"))
      return;
    if (m_chip.dma)
    {
      m_dmaregisters = Map(m_chip.dma, kDmaRegisterSize, true);
      if (!m_dmaregisters.Ok())
      {
        SysFail("cannot map the DMA registers");
        return;
      }
      if (dma == SimDma::kRunning && !StartDma())
        return;
    }
  }
  m_ok = true;
}

SimReceiver::~SimReceiver()
{
  StopDma();
  m_dmaregisters = SimMapping();
  if (m_fd >= 0)
    close(m_fd);
}

bool SimReceiver::Fail(const std::string& text)
{
  m_error = text;
  return false;
}

bool SimReceiver::SysFail(const std::string& text)
{
  return Fail(text + ": " + strerror(errno));
}

bool SimReceiver::CreateMemory()
{
  m_fd = open(MemoryPath().c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (m_fd < 0)
    return SysFail("cannot create " + MemoryPath());
  if (ftruncate(m_fd, static_cast<off_t>(kMemorySize)) != 0)
    return SysFail("cannot size " + MemoryPath());
  return true;
}

std::string SimReceiver::Path(SimFile file) const
{
  switch (file)
  {
    case SimFile::kFb: return m_root + "/proc/fb";
    case SimFile::kChipset: return m_root + "/proc/stb/info/chipset";
    case SimFile::kModel: return m_root + "/proc/stb/info/model";
    case SimFile::kXres: return m_root + "/proc/stb/vmpeg/0/xres";
    case SimFile::kYres: return m_root + "/proc/stb/vmpeg/0/yres";
  }
  return std::string();
}

std::string SimReceiver::MemoryPath() const
{
  return m_root + "/dev/mem";
}

bool SimReceiver::WriteFile(SimFile file, const std::string& text)
{
  std::string path = Path(file);
  FILE*       out  = fopen(path.c_str(), "wb");
  if (!out)
    return SysFail("cannot write " + path);
  bool done = fwrite(text.data(), 1, text.size(), out) == text.size();
  done      = fclose(out) == 0 && done;
  return done ? true : SysFail("cannot write " + path);
}

bool SimReceiver::RemoveFile(SimFile file)
{
  std::string path = Path(file);
  if (unlink(path.c_str()) != 0 && errno != ENOENT)
    return SysFail("cannot remove " + path);
  return true;
}

bool SimReceiver::WriteResolution(int xres, int yres)
{
  char x[16], y[16];
  snprintf(x, sizeof(x), "%x\n", static_cast<unsigned>(xres));
  snprintf(y, sizeof(y), "%x\n", static_cast<unsigned>(yres));
  return WriteFile(SimFile::kXres, x) && WriteFile(SimFile::kYres, y);
}

static bool InMemory(uint32_t phys, uint64_t length)
{
  return static_cast<uint64_t>(phys) + length <= SimReceiver::kMemorySize;
}

// Runs io(done) until length bytes are through; io returns what pread or
// pwrite return.
template <typename Io>
static bool AllBytes(size_t length, Io io)
{
  size_t done = 0;
  while (done < length)
  {
    ssize_t n = io(done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

static bool WriteAt(int fd, uint32_t phys, const void* data, size_t length)
{
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  return AllBytes(length,
                  [&](size_t done) {
                    return pwrite(fd, bytes + done, length - done, static_cast<off_t>(phys) + static_cast<off_t>(done));
                  });
}

bool SimReceiver::Write(uint32_t phys, const void* data, size_t length)
{
  if (!InMemory(phys, length))
    return Fail("write outside the memory file");
  return WriteAt(m_fd, phys, data, length) ? true : SysFail("cannot write the memory file");
}

bool SimReceiver::Read(uint32_t phys, void* data, size_t length) const
{
  if (m_fd < 0 || !InMemory(phys, length))
    return false;
  uint8_t* bytes = static_cast<uint8_t*>(data);
  return AllBytes(
    length, [&](size_t done)
    { return pread(m_fd, bytes + done, length - done, static_cast<off_t>(phys) + static_cast<off_t>(done)); });
}

bool SimReceiver::WriteWord(uint32_t phys, uint32_t value)
{
  uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
                      static_cast<uint8_t>(value >> 24)};
  return Write(phys, bytes, 4);
}

uint32_t SimReceiver::ReadWord(uint32_t phys) const
{
  uint8_t b[4];
  if (!Read(phys, b, 4))
    return 0;
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
         static_cast<uint32_t>(b[3]) << 24;
}

SimMapping SimReceiver::Map(uint32_t phys, size_t length, bool writable) const
{
  if (!InMemory(phys, length))
    return SimMapping();
  return SimMapping(m_fd, phys, length, writable);
}

// --- registers -------------------------------------------------------------

bool SimReceiver::CheckChip()
{
  return m_chip.chip != 0 ? true : Fail("no decoder chip");
}

bool SimReceiver::CheckRegister(int offset, int size)
{
  if (!CheckChip())
    return false;
  if (offset < 0 || offset + size > static_cast<int>(kRegisterBytes))
    return Fail("register offset " + std::to_string(offset) + " outside the block");
  return true;
}

bool SimReceiver::SetRegisterByte(int offset, uint8_t value)
{
  return CheckRegister(offset, 1) && Write(m_chip.registers + static_cast<uint32_t>(offset), &value, 1);
}

bool SimReceiver::SetRegisterWord(int offset, uint32_t value)
{
  return CheckRegister(offset, 4) && WriteWord(m_chip.registers + static_cast<uint32_t>(offset), value);
}

uint8_t SimReceiver::RegisterByte(int offset) const
{
  uint8_t value = 0;
  if (m_chip.chip != 0 && offset >= 0 && offset < static_cast<int>(kRegisterBytes))
    Read(m_chip.registers + static_cast<uint32_t>(offset), &value, 1);
  return value;
}

uint32_t SimReceiver::RegisterWord(int offset) const
{
  if (m_chip.chip == 0 || offset < 0 || offset + 4 > static_cast<int>(kRegisterBytes))
    return 0;
  return ReadWord(m_chip.registers + static_cast<uint32_t>(offset));
}

bool SimReceiver::ClearRegisters()
{
  uint8_t zero[kRegisterBytes] = {};
  return CheckChip() && Write(m_chip.registers, zero, sizeof(zero));
}

bool SimReceiver::SetStride(int stride)
{
  return SetRegisterByte(kStride, static_cast<uint8_t>(stride)) &&
         SetRegisterByte(kStride + 1, static_cast<uint8_t>(stride >> 8));
}

// Bits 8-31 of an address in three bytes from offset on.
bool SimReceiver::SetAddressBytes(int offset, uint32_t phys)
{
  return SetRegisterByte(offset, static_cast<uint8_t>(phys >> 8)) &&
         SetRegisterByte(offset + 1, static_cast<uint8_t>(phys >> 16)) &&
         SetRegisterByte(offset + 2, static_cast<uint8_t>(phys >> 24));
}

bool SimReceiver::SetLumaAddress(uint32_t phys)
{
  return SetAddressBytes(kLumaAddress, phys);
}

bool SimReceiver::SetChromaAddress(uint32_t phys)
{
  return SetAddressBytes(m_chip.chromaoffset + kChromaAddress, phys);
}

bool SimReceiver::SetLinesByte(int offset, int lines)
{
  if (lines < 0 || lines / 16 > 255)
    return Fail("line count " + std::to_string(lines) + " does not fit the register");
  return SetRegisterByte(offset, static_cast<uint8_t>(lines / 16));
}

bool SimReceiver::SetLumaLines(int lines)
{
  return SetLinesByte(m_chip.chromaoffset + kLumaLines, lines);
}

bool SimReceiver::SetChromaLines(int lines)
{
  return SetLinesByte(m_chip.chromaoffset + kChromaLines, lines);
}

bool SimReceiver::SetPictureReady(bool ready)
{
  if (!CheckChip())
    return false;
  uint32_t word = RegisterWord(kReady);
  return SetRegisterWord(kReady, ready ? word | 1u : word & ~1u);
}

bool SimReceiver::SetRegisters(const PlaneLayout& layout)
{
  return SetStride(layout.stride) && SetLumaAddress(layout.luma) && SetChromaAddress(layout.chroma) &&
         SetLumaLines(layout.lumalines) && SetChromaLines(layout.chromalines);
}

// --- pictures --------------------------------------------------------------

bool SimReceiver::CheckLayout(const PlaneLayout& layout)
{
  if (layout.tile <= 0 || layout.tile % 2 || layout.stride <= 0 || layout.lumalines <= 0 || layout.chromalines <= 0 ||
      layout.LumaTileLines() < layout.lumalines || layout.ChromaTileLines() < layout.chromalines)
    return Fail("layout without tiles, stride or lines");
  if ((layout.luma & 0xff) || (layout.chroma & 0xff))
    return Fail("plane addresses must be multiples of 0x100");
  uint64_t lumaend   = static_cast<uint64_t>(layout.luma) + layout.LumaBytes();
  uint64_t chromaend = static_cast<uint64_t>(layout.chroma) + layout.ChromaBytes();
  if (lumaend > kMemorySize || chromaend > kMemorySize)
    return Fail("planes beyond the memory file");
  if (layout.luma < chromaend && layout.chroma < lumaend)
    return Fail("the planes overlap");
  return true;
}

bool SimReceiver::WritePlanes(const RgbPicture& picture, const PlaneLayout& layout)
{
  if (!CheckLayout(layout))
    return false;
  const size_t tile  = static_cast<size_t>(layout.tile);
  const int    tiles = layout.Tiles();

  // Black: luma 16, chroma 128, also where the picture does not reach.
  std::vector<uint8_t> luma(layout.LumaBytes(), 16);
  std::vector<uint8_t> chroma(layout.ChromaBytes(), 128);
  for (int t = 0; t < tiles; t++)
  {
    uint8_t* lumatile   = &luma[t * tile * static_cast<size_t>(layout.LumaTileLines())];
    uint8_t* chromatile = &chroma[t * tile * static_cast<size_t>(layout.ChromaTileLines())];
    int      x0         = t * layout.tile;
    int      width      = layout.stride - x0 < layout.tile ? layout.stride - x0 : layout.tile;
    for (int y = 0; y < layout.lumalines; y++)
      for (int x = 0; x < width; x++)
        lumatile[static_cast<size_t>(y) * tile + static_cast<size_t>(x)] = LumaAt(picture, x0 + x, y);
    for (int r = 0; r < layout.chromalines; r++)
      for (int x = 0; x < width; x += 2)
      {
        uint8_t* pair = &chromatile[static_cast<size_t>(r) * tile + static_cast<size_t>(x)];
        BlockChroma(picture, (x0 + x) / 2, r, &pair[0], &pair[1]);
      }
  }
  return Write(layout.luma, luma.data(), luma.size()) && Write(layout.chroma, chroma.data(), chroma.size());
}

bool SimReceiver::ShowPicture(const RgbPicture& picture, const PlaneLayout& layout)
{
  return WritePlanes(picture, layout) && SetRegisters(layout) && SetPictureReady(true) &&
         WriteResolution(picture.width, picture.height);
}

// --- DMA engine ------------------------------------------------------------

static uint32_t* DmaWord(const SimMapping& registers, int word)
{
  // The mapping starts on a page, so every word is aligned.
  return reinterpret_cast<uint32_t*>(registers.Data()) + word;
}

static void StoreDmaWord(const SimMapping& registers, int word, uint32_t value)
{
  __atomic_store_n(DmaWord(registers, word), value, __ATOMIC_RELEASE);
}

bool SimReceiver::SetDmaRegister(int word, uint32_t value)
{
  if (!m_dmaregisters.Ok() || word < 0 || word >= static_cast<int>(kDmaRegisterSize / 4))
    return Fail("no DMA register " + std::to_string(word));
  StoreDmaWord(m_dmaregisters, word, value);
  return true;
}

uint32_t SimReceiver::DmaRegister(int word) const
{
  if (!m_dmaregisters.Ok() || word < 0 || word >= static_cast<int>(kDmaRegisterSize / 4))
    return 0;
  return __atomic_load_n(DmaWord(m_dmaregisters, word), __ATOMIC_ACQUIRE);
}

bool SimReceiver::StartDma()
{
  if (!m_dmaregisters.Ok())
    return Fail("this chip has no DMA engine");
  if (m_thread.joinable())
    return true;
  SetDmaRegister(5, 1);
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_armed = true;
  }
  m_stop.store(false);
  m_thread = std::thread(&SimReceiver::DmaLoop, this);
  return true;
}

void SimReceiver::StopDma()
{
  if (!m_thread.joinable())
    return;
  m_stop.store(true);
  m_thread.join();
  std::lock_guard<std::mutex> lock(m_mutex);
  m_armed = false;
}

void SimReceiver::DmaLoop()
{
  while (DmaWaitWord2(1))
  {
    DmaServe();
    if (!DmaWaitWord2(0))
      break;
    StoreDmaWord(m_dmaregisters, 5, 1);
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_armed = true;
    }
    m_changed.notify_all();
  }
}

bool SimReceiver::DmaWaitWord2(uint32_t value)
{
  while (!m_stop.load())
  {
    if (DmaRegister(2) == value)
      return true;
    usleep(20);
  }
  return false;
}

void SimReceiver::DmaServe()
{
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_armed = false;
  }
  DmaTransfer transfer;
  for (int i = 0; i < 8; i++)
    transfer.registers[i] = DmaRegister(i);
  uint32_t address = transfer.registers[1];
  if (InMemory(address, sizeof(transfer.descriptor)))
  {
    for (int i = 0; i < 8; i++)
      transfer.descriptor[i] = ReadWord(address + 4u * static_cast<uint32_t>(i));
    transfer.copied = Copy(transfer.descriptor[0], transfer.descriptor[1], transfer.descriptor[2] & 0x3fffffffu);
  }
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_transfers.push_back(transfer);
  }
  m_changed.notify_all();
  // Done only once the copy and its record are in place.
  StoreDmaWord(m_dmaregisters, 5, 0);
}

bool SimReceiver::Copy(uint32_t from, uint32_t to, uint32_t length)
{
  if (!InMemory(from, length) || !InMemory(to, length))
    return false;
  std::vector<uint8_t> data(length);
  if (!Read(from, data.data(), length))
    return false;
  // Not Write(): that sets m_error, which belongs to the test's thread.
  return WriteAt(m_fd, to, data.data(), length);
}

bool SimReceiver::WaitRearmed(int64_t timeoutmicros)
{
  auto                         end = std::chrono::steady_clock::now() + std::chrono::microseconds(timeoutmicros);
  std::unique_lock<std::mutex> lock(m_mutex);
  while (m_thread.joinable())
  {
    // Word 2 is polled, not signalled: look again every millisecond.
    if (m_armed && DmaRegister(2) == 0)
      return true;
    if (std::chrono::steady_clock::now() >= end)
      return false;
    m_changed.wait_for(lock, std::chrono::milliseconds(1));
  }
  return false;
}

bool SimReceiver::WaitTransfers(size_t count, int64_t timeoutmicros)
{
  std::unique_lock<std::mutex> lock(m_mutex);
  return m_changed.wait_for(lock, std::chrono::microseconds(timeoutmicros),
                            [&] { return m_transfers.size() >= count; });
}

std::vector<DmaTransfer> SimReceiver::Transfers() const
{
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_transfers;
}

void SimReceiver::ClearTransfers()
{
  std::lock_guard<std::mutex> lock(m_mutex);
  m_transfers.clear();
}
