#ifndef CORVANE_GRABBER_BLACKBARDETECTION_H
#define CORVANE_GRABBER_BLACKBARDETECTION_H

class CBitmap;

// The content rectangle of a picture; the full frame is {0, 0, height, width}.
struct Bounds
{
    int top;
    int left;
    int height;
    int width;
};

// Finds the black bars of a letterboxed or pillarboxed RGB24 picture by
// binary searches from each edge over single probed rows and columns. With
// debug and picture dump both on it draws what it found into the picture.
// Main thread only; the picture is not owned.
class CBlackbarDetection
{
  public:
    explicit CBlackbarDetection(CBitmap* bitmap);

    Bounds FindBounds(bool debug, bool picturedump);
    // Counts the pixels from..to (inclusive) of row position, or of column
    // position when row is false, into the histograms.
    void   ScanLine(int position, int from, int to, bool row);
    // Whether the line last scanned over from..to shows picture content:
    // a channel value above m_maxthreshold, or more than a quarter of the
    // line's length at m_countthreshold or above.
    bool   IsContent(int from, int to);
    // Sets the pixels from..to of a row or column to colour 0xRRGGBB.
    void   DrawLine(int position, int from, int to, int color, bool row);
    void   ResetHistograms();

    int      m_width;
    int      m_height;
    int      m_topfrom; // columns probed in each row of the top search
    int      m_topto;
    int      m_bottomfrom; // columns probed in each row of the bottom search
    int      m_bottomto;
    int      m_leftfrom; // rows probed in each column of the left search
    int      m_leftto;
    int      m_rightfrom; // rows probed in each column of the right search
    int      m_rightto;
    int      m_maxthreshold;    // a channel value above it is content
    int      m_countthreshold;  // channel values from it upward are counted
    double   m_topfromfraction; // of the width
    double   m_toptofraction;
    double   m_bottomtofraction;
    double   m_bottomfromfraction;
    double   m_leftfromfraction; // of the height
    double   m_lefttofraction;
    double   m_rightfromfraction;
    double   m_righttofraction;
    bool     m_debug;
    int      m_redhistogram[256]; // counts of the last probed line by channel value
    int      m_greenhistogram[256];
    int      m_bluehistogram[256];
    CBitmap* m_bitmap;

  private:
    void SetProbeRanges();
    // One edge's binary search over lines lo..hi, probing first the line at
    // that edge (lo from the start, hi from the end): the content line
    // nearest to the edge, or -1.
    int  SearchFromEdge(bool fromstart, int lo, int hi, int from, int to, bool row, const char* edge);
    bool ProbeLine(int position, int from, int to, bool row, const char* edge);

    int  m_scanned; // pixels counted into the histograms
    bool m_draw;    // debug and picture dump both on in the current search
};

#endif
