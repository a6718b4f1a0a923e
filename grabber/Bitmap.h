#ifndef CORVANE_GRABBER_BITMAP_H
#define CORVANE_GRABBER_BITMAP_H

// One grabbed picture: the luma and chroma planes that the frame grabber
// fills, and the packed RGB24 picture made from them, which the engine reads,
// the black-bar search scans and the picture dump writes. Main thread only.
class CBitmap
{
  public:
    static const int kLumaSize   = 1728000;
    static const int kChromaSize = 864000;

    // Takes ownership of rgb (width * height * 4 bytes, zeroed here).
    CBitmap(unsigned char* rgb, int width, int height);
    ~CBitmap();
    CBitmap(const CBitmap&) = delete;
    CBitmap& operator=(const CBitmap&) = delete;

    // Replaces the RGB buffer (ownership taken, width * height * 4 bytes zeroed).
    void SetData(unsigned char* rgb, int width, int height);
    // The planes into the RGB buffer at the current m_width x m_height.
    bool YUV2RGB();
    // The RGB picture as the next numbered bitmap file.
    void SaveImage();
    // Callers pass pixels inside the picture.
    void GetPixel(int x, int y, int* rgb) const;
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
