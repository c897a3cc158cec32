#include <velquari/Lib/PixelType.h>

namespace Velquari
{
	int pixelTypeSize(int pixelType)
	{
		int size = 0;
		if (visitPixelType(pixelType, [&](auto tag) { size = int(sizeof(typename decltype(tag)::type)); }))
			return size;
		// Half floats have no typed path but are stored as raw 16-bit words.
		return pixelType == PixelType::HalfFloat ? 2 : 0;
	}

	bool isKnownPixelType(int pixelType) { return pixelTypeSize(pixelType) > 0; }
}
