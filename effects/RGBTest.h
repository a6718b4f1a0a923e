#ifndef CORVANE_EFFECTS_RGBTEST_H
#define CORVANE_EFFECTS_RGBTEST_H

class CCorvane;
class CEffect;

// Run mode 3: all lights red, green and blue for a second each. A mode
// change or a stop acts only once the cycle is complete. Main thread.
class CRgbTest
{
  public:
    CRgbTest(CEffect* effect, CCorvane* corvane);

    bool Run();

    CCorvane* m_corvane;
    CEffect*  m_effect;

  private:
    void Show(int red, int green, int blue);
};

#endif
