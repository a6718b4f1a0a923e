#ifndef CORVANE_SERVER_COLOR_H
#define CORVANE_SERVER_COLOR_H

#include <string>

// One emitter kind of a lamp (a red LED, a white LED, ...) with its share of
// red, green and blue and the corrections handed to its channels.
// A plain value type; the owner's lock guards it.
class CColor
{
  public:
    CColor();

    void SetAdjust(float adjust) { m_adjust = adjust; }

    std::string m_name;   // "red", "green" and "blue" take the live adjust
    float       m_rgb[3]; // share of red, green and blue, 0..1
    float       m_gamma;
    float       m_adjust;     // used while no live adjust is active
    float       m_blacklevel; // minimum output level
};

#endif
