#ifndef CORVANE_TESTS_SIMRECEIVER_H
#define CORVANE_TESTS_SIMRECEIVER_H

// A simulated receiver under a platform root directory, for the frame grabber's
// tests: the state files under ROOT/proc, and ROOT/dev/mem as a sparse regular
// file whose file offset is the physical address. It holds the decoder's
// register block, column-tiled luma and chroma planes made from RGB test
// pictures and, on the two chips that have one, a memory-to-memory DMA engine
// that runs on a thread of its own. Everything but the engine is called from
// the test's thread; the engine touches only its registers, the memory file
// and its transfer record (guarded by its own lock).
//
// All words in the memory file are little-endian. Multi-byte values of byte
// buffers go through memcpy or explicit byte order; only the DMA registers,
// which another thread polls, are read and written as aligned atomic words.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// ---------------------------------------------------------------------------
// RGB test pictures

// Packed RGB24: 3 bytes per pixel (red, green, blue), rows without padding, top
// row first; pixel (x, y) starts at byte (y * width + x) * 3, as CBitmap::m_rgb.
struct RgbPicture
{
    int                  width  = 0;
    int                  height = 0;
    std::vector<uint8_t> rgb;

    RgbPicture() = default;
    RgbPicture(int w, int h, uint32_t color = 0);

    // Colours are 0xRRGGBB; (x, y) must lie inside the picture.
    uint32_t At(int x, int y) const;
    void     Set(int x, int y, uint32_t color);
};

// Clipped to the picture.
void FillRect(RgbPicture& picture, int x, int y, int w, int h, uint32_t color);

RgbPicture SolidPicture(int w, int h, uint32_t color);
// bar rows of barcolor at the top and at the bottom, content between.
RgbPicture LetterboxPicture(int w, int h, int bar, uint32_t content, uint32_t barcolor = 0);
// bar columns of barcolor at the left and at the right, content between.
RgbPicture PillarboxPicture(int w, int h, int bar, uint32_t content, uint32_t barcolor = 0);
// Each channel runs linearly from `from` (first column or row) to `to` (last).
RgbPicture GradientPicture(int w, int h, uint32_t from, uint32_t to, bool vertical = false);
// A grid of bw x bh blocks whose colours cycle through colors row by row; a
// different colour in every tile column shows tiles copied out of place.
RgbPicture BlocksPicture(int w, int h, int bw, int bh, const std::vector<uint32_t>& colors);

// Sampled at (x * step, y * step) for x < width, y < height; samples outside
// the source are black.
RgbPicture Subsample(const RgbPicture& source, int step, int width, int height);

// What an exact decoder makes of the simulated planes at that step: the luma of
// (x * step, y * step) with the chroma pair of the 2 x 2 block that holds
// ((x & ~1) * step, (y & ~1) * step), both quantised as the planes hold them,
// decoded in double precision, rounded and clamped. The grabber's 16.16 tables
// truncate, so compare with a tolerance of 2. Equal to Subsample wherever the
// picture is uniform over each 2 * step square.
RgbPicture ExpectedGrab(const RgbPicture& source, int step, int width, int height);

// Largest difference of one channel between expected and an RGB24 buffer of
// expected's size; the first pixel with that difference goes to *x, *y.
int MaxDifference(const RgbPicture& expected, const uint8_t* rgb, int* x = nullptr, int* y = nullptr);

// ---------------------------------------------------------------------------
// Colour conversion

// Forward conversion, unrounded: the exact inverse of the decoder relations
//   red   = 1.1644 (Y - 16) + 2.0184 (c0 - 128)
//   green = 1.1644 (Y - 16) - 0.8132 (c0 - 128) - 0.3920 (c1 - 128)
//   blue  = 1.1644 (Y - 16) + 1.5966 (c1 - 128)
// (factors as the 16.16 tables hold them), c0 and c1 the first and second
// byte of an interleaved chroma pair.
void     RgbToYuv(uint32_t color, double* y, double* c0, double* c1);
// A value rounded to the nearest byte and clamped to 0 ... 255.
uint8_t  ToByte(double value);
// The decoder relations in double precision, rounded and clamped: 0xRRGGBB.
uint32_t YuvToRgb(int y, int c0, int c1);

// ---------------------------------------------------------------------------
// Chips and plane layouts

// One row of the receiver's chip table.
struct SimChip
{
    int      chip;
    uint32_t registers;    // physical address of the decoder register block
    int      tile;         // column tile width in bytes, luma and chroma
    int      chromaoffset; // offset of the chroma register bytes in the block ("C")
    uint32_t dma;          // physical address of the DMA registers; 0 = none
};

// Every chip number of the table, in the table's order (7325 and 7405 etc.
// each get a row of their own).
const std::vector<SimChip>& SimChips();
// nullptr for a number that is not in the table.
const SimChip*              FindSimChip(int chip);

// Where and how the decoder holds one picture.
struct PlaneLayout
{
    uint32_t luma            = 0; // physical address of the luma plane (multiple of 0x100)
    uint32_t chroma          = 0; // physical address of the chroma plane (multiple of 0x100)
    int      stride          = 0; // bytes (pixels) per line; columns stored per row
    int      lumalines       = 0; // rows of the luma plane (the register holds lines / 16)
    int      chromalines     = 0; // rows of the chroma plane
    int      tile            = 0; // column tile width in bytes
    // Rows that one tile occupies in memory; 0 = lumalines / chromalines.
    int      lumatilelines   = 0;
    int      chromatilelines = 0;

    int      LumaTileLines() const { return lumatilelines > 0 ? lumatilelines : lumalines; }
    int      ChromaTileLines() const { return chromatilelines > 0 ? chromatilelines : chromalines; }
    int      Tiles() const { return tile > 0 ? (stride + tile - 1) / tile : 0; }
    // Bytes the planes occupy, whole tiles included.
    uint32_t LumaBytes() const;
    uint32_t ChromaBytes() const;
};

constexpr uint32_t kSimPictureBase = 0x04000000;

// The decoder's layout of a stride x height picture with the given tile width:
// lines rounded up to 16 (chroma lines from half the height), chroma plane on
// the next page after the luma plane. A 1280 x 1080 picture keeps, as the
// decoder does, lumalines - 1080 spare rows after each luma tile (so each
// tile occupies 2 * lumalines - 1080 rows).
PlaneLayout MakeLayout(int tile, int stride, int height, uint32_t luma = kSimPictureBase);

// ---------------------------------------------------------------------------
// Mappings of the memory file

// A shared mapping of [phys, phys + length) of a memory file; unmapped on
// destruction. Data() corresponds to phys even when phys is not page-aligned.
class SimMapping
{
  public:
    SimMapping() = default;
    SimMapping(int fd, uint32_t phys, size_t length, bool writable);
    ~SimMapping();
    SimMapping(SimMapping&& other) noexcept;
    SimMapping& operator=(SimMapping&& other) noexcept;
    SimMapping(const SimMapping&)            = delete;
    SimMapping& operator=(const SimMapping&) = delete;

    bool     Ok() const { return m_base != nullptr; }
    uint8_t* Data() const { return m_data; }
    size_t   Size() const { return m_size; }

  private:
    void Release();

    void*    m_base   = nullptr;
    size_t   m_length = 0; // of the whole mapping, from the page start
    uint8_t* m_data   = nullptr;
    size_t   m_size   = 0;
};

// ---------------------------------------------------------------------------
// DMA engine record

// What the engine saw at one start: the eight register words and the eight
// descriptor words at the address of register word 1.
struct DmaTransfer
{
    uint32_t registers[8]  = {};
    uint32_t descriptor[8] = {};
    bool     copied        = false; // false: descriptor or ranges outside the memory file
};

enum class SimDma
{
  kRunning, // the engine thread serves starts (word 5 armed at 1)
  kStopped  // no thread: word 5 keeps what the test writes
};

// ---------------------------------------------------------------------------
// The receiver

enum class SimFile
{
  kFb,      // /proc/fb
  kChipset, // /proc/stb/info/chipset
  kModel,   // /proc/stb/info/model
  kXres,    // /proc/stb/vmpeg/0/xres
  kYres     // /proc/stb/vmpeg/0/yres
};

class SimReceiver
{
  public:
    // Covers every register address of the chip table and the DMA window.
    static constexpr uint32_t kMemorySize      = 0x11000000;
    static constexpr uint32_t kRegisterBytes   = 100;
    static constexpr uint32_t kDmaWindow       = 0x0fc00000;
    static constexpr uint32_t kDmaWindowSize   = 0x400000;
    static constexpr uint32_t kDmaData         = 0x0fc01000; // data part of the window
    static constexpr uint32_t kDmaDataSize     = 0x3ff000;
    static constexpr uint32_t kDmaRegisterSize = 0x1000;

    // Register block offsets ("C" is the chip's chromaoffset).
    static constexpr int kStride        = 0x14; // bits 0-7, 0x15 bits 8-15
    static constexpr int kLumaAddress   = 0x1d; // bits 8-31 in 0x1d ... 0x1f
    static constexpr int kReady         = 0x30; // word, bit 0
    static constexpr int kChromaAddress = 1;    // C+1 ... C+3: bits 8-31
    static constexpr int kLumaLines     = 8;    // C+8: lines / 16
    static constexpr int kChromaLines   = 12;   // C+12: lines / 16

    // Creates ROOT/dev, ROOT/proc/stb/info and ROOT/proc/stb/vmpeg/0, a fresh
    // zeroed (sparse) ROOT/dev/mem of kMemorySize bytes and ROOT/proc/fb. A
    // chip of the table also gets its chipset text "bcm<chip>\n", its layout
    // and, for 7400 and 7335, the DMA engine in the given state. Chip 0: no
    // chipset file and no layout (the register calls then fail). Any other
    // number fails. Check Ok().
    SimReceiver(const std::string& root, int chip, SimDma dma = SimDma::kRunning);
    ~SimReceiver();
    SimReceiver(const SimReceiver&)            = delete;
    SimReceiver& operator=(const SimReceiver&) = delete;

    bool               Ok() const { return m_ok; }
    const std::string& Error() const { return m_error; }
    const std::string& Root() const { return m_root; }
    const SimChip&     Chip() const { return m_chip; } // all zero for chip 0

    // --- state files -------------------------------------------------------
    std::string Path(SimFile file) const;
    std::string MemoryPath() const;
    bool        WriteFile(SimFile file, const std::string& text);
    bool        RemoveFile(SimFile file); // true also when it was not there
    // xres and yres as the decoder writes them: lowercase hexadecimal and a
    // line feed.
    bool        WriteResolution(int xres, int yres);

    // --- memory file -------------------------------------------------------
    bool       Write(uint32_t phys, const void* data, size_t length);
    bool       Read(uint32_t phys, void* data, size_t length) const;
    bool       WriteWord(uint32_t phys, uint32_t value); // little-endian
    uint32_t   ReadWord(uint32_t phys) const;            // 0 when unreadable
    SimMapping Map(uint32_t phys, size_t length, bool writable = false) const;

    // --- decoder register block (at Chip().registers) -----------------------
    bool     SetStride(int stride);         // low 16 bits
    bool     SetLumaAddress(uint32_t phys); // bits 0-7 are dropped
    bool     SetChromaAddress(uint32_t phys);
    bool     SetLumaLines(int lines); // lines / 16 into one byte (0 ... 4095)
    bool     SetChromaLines(int lines);
    bool     SetPictureReady(bool ready); // the other bits of the word stay
    // Raw access for invalid values; offset + size within the 100 bytes.
    bool     SetRegisterByte(int offset, uint8_t value);
    bool     SetRegisterWord(int offset, uint32_t value);
    uint8_t  RegisterByte(int offset) const;
    uint32_t RegisterWord(int offset) const;
    bool     ClearRegisters();
    // Stride, both addresses and both line counts of a layout.
    bool     SetRegisters(const PlaneLayout& layout);

    // --- pictures ----------------------------------------------------------
    // Writes the luma and chroma planes of picture in the layout: tile t at
    // t * tile * tile lines, row y at y * tile inside it; chroma rows hold
    // (c0, c1) pairs at even positions, each pair the average over a 2 x 2
    // block, one chroma row for two luma rows. Columns and rows beyond the
    // picture (up to the stride and the lines) are black. Addresses must be
    // multiples of 0x100 (the registers drop bits 0-7) and the planes must
    // not overlap.
    bool WritePlanes(const RgbPicture& picture, const PlaneLayout& layout);
    // WritePlanes, SetRegisters, picture ready, and the picture's size in the
    // resolution files.
    bool ShowPicture(const RgbPicture& picture, const PlaneLayout& layout);

    // --- DMA engine (7400, 7335) -------------------------------------------
    // Register word i lives at Chip().dma + 4 * i. Running, the engine keeps
    // word 5 at 1 while armed; when word 2 reads 1 it reads the descriptor at
    // word 1, copies (descriptor word 2 AND 0x3fffffff) bytes from descriptor
    // word 0 to word 1, records the transfer and writes word 5 = 0; when word
    // 2 reads 0 again it re-arms (word 5 = 1). Call WaitRearmed between two
    // grabs: only then does word 5 read 1 from the grabber's start on.
    bool                     StartDma();
    void                     StopDma();
    bool                     DmaRunning() const { return m_thread.joinable(); }
    // True once the engine is armed and no start is pending; false after the
    // time-out (or when it is not running).
    bool                     WaitRearmed(int64_t timeoutmicros = 2000000);
    // True once at least count starts have been recorded.
    bool                     WaitTransfers(size_t count, int64_t timeoutmicros = 2000000);
    std::vector<DmaTransfer> Transfers() const;
    void                     ClearTransfers();
    bool                     SetDmaRegister(int word, uint32_t value); // word 0 ... 1023
    uint32_t                 DmaRegister(int word) const;

  private:
    bool Fail(const std::string& text);
    bool SysFail(const std::string& text); // with the system's message
    bool CheckChip();
    bool CheckRegister(int offset, int size);
    bool CheckLayout(const PlaneLayout& layout);
    bool SetAddressBytes(int offset, uint32_t phys);
    bool SetLinesByte(int offset, int lines);
    bool CreateMemory();
    void DmaLoop();
    bool DmaWaitWord2(uint32_t value);
    void DmaServe();
    bool Copy(uint32_t from, uint32_t to, uint32_t length);

    std::string m_root;
    std::string m_error;
    bool        m_ok   = false;
    SimChip     m_chip = {0, 0, 0, 0, 0};
    int         m_fd   = -1;

    SimMapping               m_dmaregisters; // page of the DMA registers, read-write
    std::thread              m_thread;
    std::atomic<bool>        m_stop{false};
    mutable std::mutex       m_mutex; // guards m_transfers and m_armed
    std::condition_variable  m_changed;
    std::vector<DmaTransfer> m_transfers;
    bool                     m_armed = false;
};

#endif
