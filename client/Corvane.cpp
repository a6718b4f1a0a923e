#include "client/Corvane.h"

CCorvane::CCorvane() : m_local(false), m_colorsequence(0)
{
}

void CCorvane::SetColorSequence(int sequence)
{
  m_colorsequence = sequence;
}
