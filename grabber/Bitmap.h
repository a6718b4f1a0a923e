#ifndef CORVANE_GRABBER_BITMAP_H
#define CORVANE_GRABBER_BITMAP_H

#include <cstddef>
#include <string>

// Where picture dumps go: "/tmp/corvane_%04d.bmp" with the dump number,
// unless a test process has chosen a pattern of its own (one %d conversion)
// before any thread runs.
const char* BitmapDumpPattern();
void        SetBitmapDumpPattern(const std::string& pattern);

// One grabbed picture: the luma and chroma planes that the frame grabber
// fills, and the packed RGB24 picture made from them, which the engine reads,
// the black-bar search scans and the picture dump writes. Main thread only.
class CBitmap
{
  public:
    static const int kLumaSize   = 1728000;
    static const int kChromaSize = 864000;

    // Takes ownership of rgb (from new[], width * height * 4 bytes, zeroed here).
    CBitmap(unsigned char* rgb, int width, int height);
    ~CBitmap();
    CBitmap(const CBitmap&)            = delete;
    CBitmap& operator=(const CBitmap&) = delete;

    // Replaces the RGB buffer (from new[], ownership taken, width * height * 4 bytes zeroed).
    void SetData(unsigned char* rgb, int width, int height);
    // The planes into the RGB buffer at the current m_width x m_height, in
    // 2 x 2 blocks that share one chroma pair. An odd height also converts
    // the row below the picture into the buffer's spare room when all of it
    // fits, and leaves it out otherwise; an odd width ends each block row in
    // a block of one column, so that every pixel stays at
    // (y * m_width + x) * 3. Never writes past the buffer nor reads past the
    // planes. Always true.
    bool YUV2RGB();
    // The RGB picture as the next numbered bitmap file.
    void SaveImage();
    // Red, green and blue of one pixel into rgb[0..2]. Callers pass pixels
    // inside the picture.
    void GetPixel(int x, int y, int* rgb) const
    {
      const unsigned char* pixel = m_rgb + (static_cast<ptrdiff_t>(y) * m_width + x) * 3;
      rgb[0]                     = pixel[0];
      rgb[1]                     = pixel[1];
      rgb[2]                     = pixel[2];
    }
    // From 0xRRGGBB, each channel clamped to 0..255.
    void SetPixel(int x, int y, int color);

    unsigned char* m_rgb;    // RGB24 picture, m_width * m_height * 4 bytes
    unsigned char* m_luma;   // kLumaSize bytes, m_width bytes per row
    unsigned char* m_chroma; // kChromaSize bytes, one row per two picture rows
    int            m_savecount;
    int            m_width;
    int            m_height;
    int            m_recwidth; // size the RGB buffer and scan ranges were set up for
    int            m_recheight;
    int            m_srcwidth; // source picture in the decoder
    int            m_srcheight;
};

#endif
