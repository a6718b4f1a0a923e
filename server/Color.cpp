/*
 * Starts a colour with no share and corrections that change nothing.
 */
#include "server/Color.h"

CColor::CColor() : m_rgb{0.0f, 0.0f, 0.0f}, m_gamma(1.0f), m_adjust(1.0f), m_blacklevel(0.0f)
{
}
