#ifndef CORVANE_EFFECTS_STATIC_H
#define CORVANE_EFFECTS_STATIC_H

class CCorvane;
class CEffect;

// Run mode 1: every light shows the control socket's static colour, picked
// up anew every 50 ms. Main thread.
class CStatic
{
  public:
    CStatic(CEffect* effect, CCorvane* corvane);

    bool Run();

    CCorvane* m_corvane;
    CEffect*  m_effect;
};

#endif
