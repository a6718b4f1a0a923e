#ifndef CORVANE_GRABBER_STBDETECTION_H
#define CORVANE_GRABBER_STBDETECTION_H

#include <cstdint>

// The receiver's Broadcom video decoder and the layout of its registers and
// picture planes. Written by the frame grabber's set-up, main thread only.
class CStb
{
  public:
    CStb();

    // Finds the chip from "/proc/stb/info/chipset", else from the receiver
    // model, and fills the layout fields; false when it is not recognised.
    bool DetectSTB();

    int      chip;                     // 7241 ... 7435; 0 none
    int      chr_luma_stride;          // bytes per column tile of both planes
    int      chr_luma_register_offset; // chroma registers inside the decoder block
    uint32_t registeroffset;           // physical address of the decoder block
    uint32_t mem2memdma_register;      // physical address of the DMA engine; 0 none
};

extern CStb m_stb;

#endif
