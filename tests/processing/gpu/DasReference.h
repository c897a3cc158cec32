#pragma once

#include "model/ChannelDataLayout.h"
#include "model/FrameAcquisition.h"

#include <velquari/Lib/MemImage.h>

#include <vector>

namespace Velquari::US::Testing
{
	/// What the reference beamformer is asked for.
	struct DasRequest
	{
		const FrameAcquisition* acquisition = nullptr;
		/// [channels][samples][events] in `layout`, int16 or float, 1 (RF) or 2 (IQ) channels.
		const MemImage* channelData = nullptr;
		ChannelDataLayout layout;
		/// float (x, y) in mm per output pixel: 1 slice or one per event.
		const MemImage* map = nullptr;
		int width = 0;
		int height = 0;
		int slices = 1;
		float fNumber = 1;
		float scaling = 1;
		int beamformerType = 0;
		/// 0: event = x; 1: all events summed; 2: event = z.
		int workmode = 1;
	};

	/// Delay-and-sum by brute force, written from the formulas in 32-bit float: the result of
	/// every output sample (pixel-major, channels interleaved), NaN where no sample contributes.
	/// Pixels whose event does not exist keep `unwritten`.
	std::vector<float> referenceDas(const DasRequest& request, float unwritten = 0.0f);

	/// A float result as a 16-bit output stores it: NaN -> -32768, else rounded half away from
	/// zero and clamped to +-32767.
	float referenceInt16(float value);
}
