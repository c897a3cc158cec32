/*
 * Serves only as a factory. createCompatible wraps a single image stream in the host's
 * StreamAlgorithmExecutor under the advanced scan-conversion name. compute only logs an error and
 * sets Error status, and takeOutput returns nothing.
 */
#include "bmode/StreamScanConversionAlgorithm.h"

#include <velquari/Core/Log.h>
#include <velquari/Stream/ImageStream.h>
#include <velquari/Stream/StreamAlgorithmExecutor.h>

namespace Velquari::US
{
	StreamScanConversionAlgorithm::StreamScanConversionAlgorithm() = default;

	StreamScanConversionAlgorithm::~StreamScanConversionAlgorithm() = default;

	bool StreamScanConversionAlgorithm::createCompatible(const DataList& data, Algorithm** out)
	{
		if (data.size() != 1)
			return false;
		const std::vector<ImageStream*> streams = data.getImageStreams(0);
		// A list whose one item holds no stream, or several, is rejected.
		if (streams.size() != 1)
			return false;
		if (out)
			*out = StreamAlgorithmExecutor::forStream(*streams.front(), kDisplayName).release();
		return true;
	}

	void StreamScanConversionAlgorithm::compute()
	{
		Log::write(Log::Error, kLogCategory, "{}",
		           "No implementation. This algorithm is only intended to instantiate a pre-configured "
		           "StreamAlgorithmExecutor with createCompatible.");
		setStatus(Error);
	}

	OwningDataList StreamScanConversionAlgorithm::takeOutput() { return {}; }
}
