#ifndef CORVANE_GRABBER_FRAMEGRABBER_H
#define CORVANE_GRABBER_FRAMEGRABBER_H

#include <cstdint>

class CBitmap;
class CGrabber;
class CPhysicalMap;

// Reads the decoded picture out of the video decoder's memory, one grab pass
// long: the decoder's registers, a subsampled copy of the column-tiled luma
// and chroma planes (through the DMA engine on the chips that have one), the
// frame check that keeps the engine's scan ranges in step with the picture,
// the black picture when there is nothing to grab, and the frame rate.
// Main thread only; the owning grabber's settings are read at every use.
class CFrameGrabber
{
  public:
    explicit CFrameGrabber(CGrabber* grabber);
    ~CFrameGrabber();
    CFrameGrabber(const CFrameGrabber&)            = delete;
    CFrameGrabber& operator=(const CFrameGrabber&) = delete;

    // Detects the chip and opens the memory device.
    bool Setup();
    // One picture into the bitmap, sampled every step-th row and column or
    // coarser; true when the bitmap holds a new converted picture.
    bool grabFrame(CBitmap* bitmap, int step);
    // The source size, from the state files at most every 10 s while the
    // stride stays the same; now in seconds of the monotonic clock.
    void getResolution(CBitmap* bitmap, int stride, long double now);
    // True when this frame is to be skipped (after a 100 ms pause).
    bool CheckRes(CBitmap* bitmap);
    // One black picture through the engine.
    void sendBlank(CBitmap* bitmap);
    // Counts a frame; once a second the frame rate goes to the status file.
    void updateInfo(CBitmap* bitmap);

    int       m_fd;
    int       m_xres; // cached source size, 0 when it is to be read again
    int       m_yres;
    int       m_scan3dmode;
    bool      m_nopicture;
    bool      m_errorgiven;
    bool      m_blanksent;
    double    m_resreadtime; // seconds
    double    m_reporttime;
    double    m_frametime;
    double    m_framesum;
    int       m_framecount;
    double    m_fps;
    CGrabber* m_grabber;

  private:
    struct Registers;
    struct Plan;

    // Marks the streak's error as given; true only for its first.
    bool FirstErrorOfStreak();
    // Waits for the decoder's picture, reads its registers and the source
    // size; false when the register block cannot be mapped.
    bool ReadRegisters(CBitmap* bitmap, Registers& regs);
    // No picture: the source size is cleared, the error logged once per streak.
    void RefuseOffsets(CBitmap* bitmap, uint32_t adr, uint32_t adr2);
    // The sampling step and the walk over the tile columns.
    void MakePlan(const Registers& regs, int srcheight, int step, Plan& plan);
    bool PlanFits(const Plan& plan, uint64_t lumastart, uint64_t chromastart, uint64_t size);
    bool MapPlanes(CPhysicalMap& map, uint32_t adr, uint64_t size);
    bool CopyByDma(CPhysicalMap& window, uint32_t adr, uint64_t size);
    void CopyPlanes(CBitmap* bitmap, const Plan& plan, const unsigned char* luma, const unsigned char* chroma);
    // YUV2RGB at the size the grab before stored, if the buffer holds it.
    void ConvertPrevious(CBitmap* bitmap);
    // A black picture once per streak, then the 100 ms pause.
    bool SkipFrame(CBitmap* bitmap);
    // The 100 ms pause after a grab that gave nothing to use.
    void Pause();
    // A zeroed RGB buffer of width x height pixels for the bitmap.
    void GiveRgbBuffer(CBitmap* bitmap, int width, int height);

    // How many pixels the RGB buffer of m_rgbbitmap holds. The conversion
    // runs at the size the previous grab stored, which may not yet have a
    // buffer of its own.
    CBitmap* m_rgbbitmap;
    int      m_rgbpixels;
};

#endif
