#ifndef CORVANE_TESTS_IMAGEMAGICK_H
#define CORVANE_TESTS_IMAGEMAGICK_H

#include <string>
#include <vector>

// A picture file as ImageMagick, a decoder independent of ours, reads it.
struct DecodedImage
{
    int                        width  = 0;
    int                        height = 0;
    std::vector<unsigned char> rgb; // red, green, blue, rows top first, no padding
};

// The distribution's program; /usr/local/bin may hold a stand-in.
extern const char* const kImageMagickConvert;

// Decodes path with ImageMagick's text output at 8 bits a channel. False with
// the reason in error when the program is missing, fails or its output does
// not describe every pixel once.
bool ReadWithImageMagick(const std::string& path, DecodedImage& image, std::string& error);

#endif
