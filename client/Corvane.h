#ifndef CORVANE_CLIENT_CORVANE_H
#define CORVANE_CLIENT_CORVANE_H

#include <string>

// The capture client engine: turns picture pixels into light colours and
// delivers them to a light server. Calls into one engine must not overlap.
class CCorvane
{
  public:
    CCorvane();

    void SetColorSequence(int sequence);

    bool        m_local;
    int         m_colorsequence;
    std::string m_error;
};

#endif
