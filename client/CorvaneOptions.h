#ifndef CORVANE_CLIENT_CORVANEOPTIONS_H
#define CORVANE_CLIENT_CORVANEOPTIONS_H

#include <string>

// The option set of one light of the capture client engine: what shapes its
// colour, its scan area and its pixel collection. A plain value; the engine
// holds one copy per light and is the only user, under the engine's rules.
class CLightOption
{
  public:
    CLightOption();

    // Applies "name value": stores the clamped value and returns "" or the
    // reason for refusing it (the light is then unchanged), as for any text
    // that holds a line break. send comes back true only for the options a
    // remote server must also be told.
    std::string SetOption(const char* option, bool& send);
    // The current value of the option named by the first word, as text.
    std::string GetOption(const char* option, std::string& value);

    // Offers one pixel (three ints; above 255 counts as 255, below 0 as 0).
    void AddPixel(int* rgb);
    // The colour of the pixels offered since the previous call, into rgb;
    // starts the next collection.
    void GetRGB(float* rgb);
    // Stores the picture size and computes the pixel rectangle from the
    // percentages; nothing is clamped here.
    void SetScanRange(int width, int height);

    // What one pixel adds to a sum, components 0..255; inline because it
    // runs for every pixel of every light's area.
    bool  Counts(int r, int g, int b) const { return r >= m_threshold || g >= m_threshold || b >= m_threshold; }
    float Contribution(int component) const
    {
      return m_gamma == 1.0f ? static_cast<float>(component) : m_gammatable[component];
    }

    std::string m_name;
    std::string m_position; // "left", "right", "top" or "bottom"
    float       m_speed;    // 0..100, forwarded to a remote server only
    float       m_autospeed;
    float       m_singlechange;
    bool        m_interpolation; // forwarded only
    bool        m_use;           // forwarded only
    float       m_value;
    float       m_valuemin;
    float       m_valuemax;
    float       m_saturation;
    float       m_saturationmin;
    float       m_saturationmax;
    int         m_threshold; // 0..255
    float       m_gamma;
    float       m_gammatable[256]; // component to contribution while m_gamma is not 1
    int         m_colorsequence;
    float       m_rgbsum[3];
    int         m_rgbcount;
    float       m_prevrgb[3];
    float       m_hscan[2]; // percent of the picture, start and end; -1 not set
    float       m_vscan[2];
    int         m_width; // picture size of the pixel rectangle, -1 none yet
    int         m_height;
    int         m_hscanpixel[2]; // first and last column, inclusive
    int         m_vscanpixel[2]; // first and last row, inclusive

  private:
    void FillGammaTable();
};

// The option text without the line breaks that end it, as echo adds one:
// what the lights take, keep and forward.
std::string OptionText(const char* option);
// The name of an option text: its first word.
std::string OptionName(const std::string& option);

// The nearest whole pixel, halves away from zero; NaN and huge values give
// an edge far outside any picture.
int RoundScanEdge(float v);

#endif
