#ifndef CORVANE_EFFECTS_MOODLAMP_H
#define CORVANE_EFFECTS_MOODLAMP_H

class CCorvane;
class CEffect;

// Run mode 4, the fader: all lights fade one unit per channel every 100 ms
// toward random colours of the control socket's brightness. A brightness
// change restarts the fade from grey once the current fade is over. Main
// thread.
class CMoodlamp
{
  public:
    CMoodlamp(CEffect* effect, CCorvane* corvane);

    bool Run();

    // The colour of weighted length brightness in the direction of the
    // random draw (three values 0..254), each channel limited to 255. A
    // draw of black has no direction and gives black.
    static void Target(const int* draw, int brightness, int* target);

    CCorvane* m_corvane;
    CEffect*  m_effect;

  private:
    // Steps current toward target until it gets there, the mode changes or
    // the program stops.
    void Fade(int* current, const int* target);
    void Show(int* rgb);
};

#endif
