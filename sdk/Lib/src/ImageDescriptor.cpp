/*
 * Gives the byte size of one sample from the descriptor's pixel type.
 */
#include <velquari/Lib/ImageDescriptor.h>
#include <velquari/Lib/PixelType.h>

namespace Velquari
{
	int ImageDescriptor::typeSize() const { return pixelTypeSize(pixelType); }
}
