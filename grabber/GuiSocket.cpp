#include "grabber/GuiSocket.h"

CGuiSocket::CGuiSocket(CCorvane* corvane)
  : m_colorsequence(0), m_staticcolor(0), m_brightness(255), m_mode(2), m_localclient(nullptr), m_grabber(nullptr),
    m_corvane(corvane)
{
}

CGuiSocket::~CGuiSocket()
{
  StopThread();
}

void CGuiSocket::Process()
{
}

void CGuiSocket::Close()
{
  m_stop = true;
}
