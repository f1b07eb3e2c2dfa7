#pragma once

#include "sources/application/mains/console/Options.h"

// The console's work on one drive, named by a path such as `E:/`. Each answers false after printing what failed.
namespace KDS {

bool TestDevice(const char* device);

// The meter is not written unless the whole image could be read and has exactly the meter's length.
bool CopyImageToDevice(const char* device, const CopySettings& settings);

// A failure leaves in the file what was copied up to it.
bool CopyDeviceToImage(const char* device, const CopySettings& settings);

} // namespace KDS
