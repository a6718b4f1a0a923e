#ifndef CORVANE_CLIENT_HELDOPTIONS_H
#define CORVANE_CLIENT_HELDOPTIONS_H

#include <functional>
#include <string>
#include <vector>

// The light options the control socket set, kept so that the lights of
// every later link take them again: few of them, giving what all of them
// gave. A plain value; the engine holds one and calls it only under its
// m_mutex, from whichever thread holds that.
class CHeldOptions
{
  public:
    // Keeps option, one the lights took, in place of an earlier value of it.
    void                            Keep(const std::string& option);
    // The kept options, in the order they are to be given again.
    const std::vector<std::string>& Options() const { return m_options; }
    // Gives every kept option to apply in that order, though one fails;
    // false when any of them did.
    bool                            Replay(const std::function<bool(const char* option)>& apply) const;

  private:
    std::vector<std::string> m_options;
};

#endif
