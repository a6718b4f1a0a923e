#ifndef CORVANE_EFFECTS_RAINBOW_H
#define CORVANE_EFFECTS_RAINBOW_H

class CCorvane;
class CEffect;

// Run mode 5: the seven rainbow colours spread over the lights, the last
// light red, sent again every 20 ms so that the lights stay fresh and a
// changed light count shows. Main thread.
class CRainbow
{
  public:
    static const int kColors = 7;
    static const int kPalette[kColors][3];

    CRainbow(CEffect* effect, CCorvane* corvane);

    bool Run();

    CCorvane* m_corvane;
    CEffect*  m_effect;

  private:
    int LightCount();
};

#endif
