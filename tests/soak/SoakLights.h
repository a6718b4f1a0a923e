#ifndef CORVANE_TESTS_SOAK_SOAKLIGHTS_H
#define CORVANE_TESTS_SOAK_SOAKLIGHTS_H

#include <cstdint>
#include <string>
#include <vector>

#include "support/SimReceiver.h"

// The soak's 100 lights, 25 on each side of the picture, and the picture
// that lights them in known colours: each side is a band of five coloured
// blocks, and every light looks at a part of one block with a margin of at
// least two grabbed pixels to its edges, so that the grabber's sampling and
// chroma blocks cannot mix two colours into one light.
//
// Light i goes to the serial device when i is even and to the pipe device
// when it is odd, as channels 3 (i / 2) + 1 ... + 3 (red, green, blue).
struct SoakLight
{
    std::string name;     // "001" ... "100"
    std::string position; // left, top, right, bottom
    float       hscan[2];
    float       vscan[2];
    uint32_t    color; // what the closing picture shows it, 0xRRGGBB
};

const std::vector<SoakLight>& SoakLights();

constexpr int kSoakLights         = 100;
constexpr int kSoakDeviceChannels = 3 * kSoakLights / 2;
constexpr int kSoakPictureWidth   = 1024; // grabbed at 128 x 96
constexpr int kSoakPictureHeight  = 768;

// The closing picture.
RgbPicture SoakPicture();

// Device 0 is the serial device, 1 the pipe device.
int SoakDeviceOf(int light);
int SoakChannelOf(int light); // first of the light's three, 0-based

// The configuration: a serial controller of type "momo" on serialpath with
// kSoakPrefix / kSoakPostfix framing, a pipe device whose command writes to
// fifopath, and the lights, on 127.0.0.1:port.
std::string SoakConfiguration(int port, const std::string& serialpath, const std::string& fifopath);

extern const std::vector<uint8_t> kSoakPrefix;
extern const std::vector<uint8_t> kSoakPostfix;
constexpr int                     kSoakSerialInterval = 20000; // microseconds
constexpr int                     kSoakPipeInterval   = 40000;

#endif
