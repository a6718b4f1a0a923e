/*
 * Finds the picture area inside black bars by probing single lines near each edge of the bitmap.
 * FindBounds takes the current size, derives the probe ranges and runs a binary search per edge;
 * each step scans a line into histograms and judges it from them. Those histograms and the pixel
 * count are shared members describing only the last scanned line, so a scan must come directly
 * before its content test. When the searches give no usable rectangle, the whole picture is
 * returned.
 */
#include "grabber/BlackbarDetection.h"

#include <cstring>

#include "Util/Log.h"
#include "grabber/Bitmap.h"

namespace
{
const char* const kFindBoundsSignature = "Bounds CBlackbarDetection::FindBounds(bool, bool)";

const int kFoundColor  = 0xff0000;
const int kFailedColor = 0xffcc00;

// The cast drops the fractional part: 0.25 of 719 is 179.75 and becomes 179.
int Fraction(double fraction, int size)
{
  return static_cast<int>(fraction * size);
}

// A "to" end stays inside the picture.
int FractionTo(double fraction, int size)
{
  // A fraction of 1.0 on size 720 gives 720 and is pulled back to 719. The single step is enough
  // only for fractions up to 1. Size 0 gives -1, which makes the scan range empty.
  int to = Fraction(fraction, size);
  return to >= size ? to - 1 : to;
}

// Pixels of the last scanned line whose value lies below limit: the
// histogram's first entries only, which is all the content test needs.
int Below(const int* histogram, int limit)
{
  int count = 0;
  for (int value = 0; value < limit && value < 256; value++)
    count += histogram[value];
  return count;
}
} // namespace

CBlackbarDetection::CBlackbarDetection(CBitmap* bitmap)
  : m_width(0), m_height(0), m_topfrom(0), m_topto(0), m_bottomfrom(0), m_bottomto(0), m_leftfrom(0), m_leftto(0),
    m_rightfrom(0), m_rightto(0), m_maxthreshold(15), m_countthreshold(5), m_topfromfraction(0.3), m_toptofraction(0.3),
    m_bottomtofraction(0.3), m_bottomfromfraction(0.3), m_leftfromfraction(0.3), m_lefttofraction(0.7),
    m_rightfromfraction(0.3), m_righttofraction(0.7), m_debug(false), m_redhistogram(), m_greenhistogram(),
    m_bluehistogram(), m_bitmap(bitmap), m_scanned(0), m_draw(false)
{
}

// Top and bottom probes are rows, so their ends are columns scaled by the width; left and right
// probes are columns and scale by the height. Both sizes must be set beforehand.
void CBlackbarDetection::SetProbeRanges()
{
  m_topfrom    = Fraction(m_topfromfraction, m_width);
  m_topto      = FractionTo(m_toptofraction, m_width);
  m_bottomfrom = Fraction(m_bottomfromfraction, m_width);
  m_bottomto   = FractionTo(m_bottomtofraction, m_width);
  m_leftfrom   = Fraction(m_leftfromfraction, m_height);
  m_leftto     = FractionTo(m_lefttofraction, m_height);
  m_rightfrom  = Fraction(m_rightfromfraction, m_height);
  m_rightto    = FractionTo(m_righttofraction, m_height);
}

Bounds CBlackbarDetection::FindBounds(bool debug, bool picturedump)
{
  m_width           = m_bitmap->m_width;
  m_height          = m_bitmap->m_height;
  // The order is top, left, height, width. Top and left are 0 here, while a successful search
  // returns at least 1 for both.
  const Bounds full = {0, 0, m_height, m_width};
  m_debug           = debug;
  // Marks are drawn into the bitmap's own RGB pixels, so they replace picture content.
  m_draw            = debug && picturedump;
  if (m_debug)
    LogInfo("DBG -> FindBounds");
  SetProbeRanges();
  if (m_debug)
    LogInfo("DBG ->  FindBounds: Scanning top: %i - %i, bottom: %i - %i, left: %i - %i, right: %i - %i", m_topfrom,
            m_topto, m_bottomfrom, m_bottomto, m_leftfrom, m_leftto, m_rightfrom, m_rightto);

  const int topfound  = SearchFromEdge(true, 1, Fraction(0.25, m_height), m_topfrom, m_topto, true, "top");
  const int leftfound = SearchFromEdge(true, 1, Fraction(0.25, m_width), m_leftfrom, m_leftto, false, "left");
  if (topfound < 0 && leftfound < 0)
    return full;
  const int rightfound =
    SearchFromEdge(false, Fraction(0.75, m_width), m_width - 1, m_rightfrom, m_rightto, false, "right");
  if (leftfound < 0 && rightfound < 0)
    return full;
  const int bottomfound =
    SearchFromEdge(false, Fraction(0.75, m_height), m_height - 1, m_bottomfrom, m_bottomto, true, "bottom");

  // One missing edge among top, left and right falls back to the outermost line its search would
  // try. Bottom has no such fallback: -1 fails the test below.
  const int top    = topfound < 0 ? 1 : topfound;
  const int left   = leftfound < 0 ? 1 : leftfound;
  const int right  = rightfound < 0 ? m_width - 1 : rightfound;
  const int bottom = bottomfound;
  if (bottomfound >= 0 && bottom - top >= Fraction(0.25, m_height) && right - left >= Fraction(0.25, m_width))
    return {top, left, bottom - top, right - left};

  if (m_debug)
    LogInfo("DBG ->  FindBounds: Sanity check failed, analysis failed, returning null to skip frame");
  if (m_draw)
    DrawLine(m_height / 2, 0, m_width - 1, kFailedColor, true);
  return full;
}

bool CBlackbarDetection::ProbeLine(int position, int from, int to, bool row, const char* edge)
{
  ScanLine(position, from, to, row);
  if (!IsContent(from, to))
    return false;
  if (m_debug)
    LogInfoAs(kFindBoundsSignature, "DBG ->  FindBounds: Found %s line: %i", edge, position);
  if (m_draw)
    DrawLine(position, from, to, kFoundColor, row);
  return true;
}

int CBlackbarDetection::SearchFromEdge(bool fromstart, int lo, int hi, int from, int to, bool row, const char* edge)
{
  int found = -1;
  for (int line = fromstart ? lo : hi; lo <= hi; line = (lo + hi) / 2)
  {
    const bool content = ProbeLine(line, from, to, row, edge);
    if (content)
      found = line;
    // Content moves the search toward the edge, black away from it.
    if (content == fromstart)
      hi = line - 1;
    else
      lo = line + 1;
  }
  return found;
}

void CBlackbarDetection::ScanLine(int position, int from, int to, bool row)
{
  if (m_debug)
    LogInfo("DBG ->  Scanning line %i", position);
  ResetHistograms();
  int rgb[3];
  for (int i = from; i <= to; i++)
  {
    if (row)
      m_bitmap->GetPixel(i, position, rgb);
    else
      m_bitmap->GetPixel(position, i, rgb);
    m_redhistogram[rgb[0]]++;
    m_greenhistogram[rgb[1]]++;
    m_bluehistogram[rgb[2]]++;
    m_scanned++;
  }
}

// Channels are judged separately. By default one pixel of 16 or more in a channel is enough;
// otherwise over a quarter of the range must reach 5, so from 300 to 700 needs 101 such pixels. An
// empty scan counts as black.
bool CBlackbarDetection::IsContent(int from, int to)
{
  // A value above the threshold occurs when fewer than all pixels lie at or below it.
  const int* histograms[] = {m_redhistogram, m_greenhistogram, m_bluehistogram};
  if (m_debug)
    LogInfo("DBG ->  IsContent: Max : R{0}, G{1}, B{2}");
  for (const int* histogram : histograms)
    if (Below(histogram, m_maxthreshold + 1) < m_scanned)
      return true;
  if (m_debug)
    LogInfo("DBG ->  IsContent: Number of pixel above treshold : R{0}, G{1}, B{2}");
  const int quarter = (to - from) / 4;
  for (const int* histogram : histograms)
    if (m_scanned - Below(histogram, m_countthreshold) > quarter)
      return true;
  return false;
}

void CBlackbarDetection::DrawLine(int position, int from, int to, int color, bool row)
{
  for (int i = from; i <= to; i++)
  {
    if (row)
      m_bitmap->SetPixel(i, position, color);
    else
      m_bitmap->SetPixel(position, i, color);
  }
}

void CBlackbarDetection::ResetHistograms()
{
  memset(m_redhistogram, 0, sizeof(m_redhistogram));
  memset(m_greenhistogram, 0, sizeof(m_greenhistogram));
  memset(m_bluehistogram, 0, sizeof(m_bluehistogram));
  // The count must be cleared together with the histograms: a leftover count would exceed their
  // sums and make a black line pass as content.
  m_scanned = 0;
}
