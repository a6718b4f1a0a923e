/*
 * Has the convert program print a picture as text and rebuilds packed RGB bytes from it. The
 * header line sets the size, then each pixel line is placed by its own coordinates, so their order
 * does not matter. Every failure returns false with a reason in error, and image may be partly
 * filled by then.
 */
#include "support/ImageMagick.h"

#include <cstdio>
#include <sstream>
#include <unistd.h>

#include "support/Child.h"

const char* const kImageMagickConvert = "/usr/bin/convert";

namespace
{
// "# ImageMagick pixel enumeration: W,H,MAX,COLORSPACE"
bool ParseHeader(const std::string& line, DecodedImage& image)
{
  int max = 0;
  // A maximum of 255 confirms 8 bits a channel, which the six-digit colours below rely on.
  return sscanf(line.c_str(), "# ImageMagick pixel enumeration: %d,%d,%d", &image.width, &image.height, &max) == 3 &&
         max == 255 && image.width > 0 && image.height > 0;
}

// "x,y: (...)  #RRGGBB[AA]  name": the hexadecimal form is the exact one.
bool ParsePixel(const std::string& line, int& x, int& y, unsigned& rgb)
{
  // The search starts behind the bracket: "3,1: (255,128,0)  #FF8000  orange" gives FF8000.
  // Without a bracket it starts at npos and finds nothing, so the line is refused.
  size_t hash = line.find('#', line.find(')'));
  if (sscanf(line.c_str(), "%d,%d:", &x, &y) != 2 || hash == std::string::npos)
    return false;
  std::string digits = line.substr(hash + 1, 6);
  size_t      used   = 0;
  try
  {
    rgb = static_cast<unsigned>(std::stoul(digits, &used, 16));
  }
  catch (...)
  {
    return false;
  }
  // Six digits must have been read: "#FFF  white" stops after three and fails. Alpha digits beyond
  // the sixth are ignored.
  return used == 6;
}
} // namespace

bool ReadWithImageMagick(const std::string& path, DecodedImage& image, std::string& error)
{
  if (access(kImageMagickConvert, X_OK) != 0)
  {
    error = std::string(kImageMagickConvert) + " is missing (package imagemagick)";
    return false;
  }
  ChildResult done = RunProgram({kImageMagickConvert, path, "-depth", "8", "txt:-"});
  // A run killed at the time limit has exited false and so fails here too.
  if (!done.exited || done.exitcode != 0)
  {
    error = "convert " + path + " failed: exit " + std::to_string(done.exitcode) + " signal " +
            std::to_string(done.signal) + ": " + done.err;
    return false;
  }
  std::istringstream lines(done.out);
  std::string        line;
  if (!std::getline(lines, line) || !ParseHeader(line, image))
  {
    error = "unexpected header: " + line;
    return false;
  }
  const size_t      pixels = static_cast<size_t>(image.width) * image.height;
  std::vector<bool> seen(pixels, false);
  image.rgb.assign(pixels * 3, 0);
  size_t count = 0;
  while (std::getline(lines, line))
  {
    int      x = 0, y = 0;
    unsigned rgb = 0;
    if (!ParsePixel(line, x, y, rgb) || x < 0 || y < 0 || x >= image.width || y >= image.height)
    {
      error = "unexpected pixel line: " + line;
      return false;
    }
    // In a picture 4 wide, pixel 3,1 has index 7 and fills bytes 21 to 23.
    size_t at = static_cast<size_t>(y) * image.width + x;
    if (seen[at])
    {
      error = "pixel given twice: " + line;
      return false;
    }
    seen[at]              = true;
    image.rgb[at * 3]     = static_cast<unsigned char>(rgb >> 16);
    image.rgb[at * 3 + 1] = static_cast<unsigned char>(rgb >> 8);
    image.rgb[at * 3 + 2] = static_cast<unsigned char>(rgb);
    count++;
  }
  // Repeated pixels were refused above, so an equal count proves that none is absent.
  if (count != pixels)
  {
    error = "convert gave " + std::to_string(count) + " of " + std::to_string(pixels) + " pixels";
    return false;
  }
  return true;
}
