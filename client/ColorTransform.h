#ifndef CORVANE_CLIENT_COLORTRANSFORM_H
#define CORVANE_CLIENT_COLORTRANSFORM_H

// Colour steps of the capture engine that work on one finished colour of
// three floats 0..1. Plain functions, any thread.

// Reorders rgb in place: 0 RGB, 1 BGR, 2 GBR, 3 GRB, 4 BRG, 5 RBG, read by
// their names ((g, b, r) for 2, (b, r, g) for 4); other numbers change nothing.
void SwapRGB(int sequence, float* rgb);

// Gains and limits of a colour's saturation and value, through HSV and back;
// the result is limited to 0..1.
struct HsvLimits
{
    float value;
    float valuemin;
    float valuemax;
    float saturation;
    float saturationmin;
    float saturationmax;
};
void ApplyHsvLimits(const HsvLimits& limits, float* rgb);

#endif
