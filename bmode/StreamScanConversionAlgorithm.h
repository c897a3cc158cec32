#pragma once

#include <velquari/Lib/Algorithm.h>

namespace Velquari::US
{
	/// Offers the advanced scan conversion on image streams: its only work is `createCompatible`,
	/// which wraps one image stream (any kind) in the host's stream executor running "Advanced
	/// Scan-conversion". It has no image-set case; `compute` does nothing but report that.
	class StreamScanConversionAlgorithm : public Algorithm
	{
	public:
		static constexpr const char* kLogCategory = "StreamScanConversionAlgorithm";
		/// The name the host's stream executor runs under.
		static constexpr const char* kDisplayName = "Advanced Scan-conversion";

		StreamScanConversionAlgorithm();
		~StreamScanConversionAlgorithm() override;

		/// True for a list of one item that holds exactly one image stream; then, unless `out` is
		/// null, the host's executor on it is stored in `*out`.
		static bool createCompatible(const DataList& data, Algorithm** out);

		/// Logs an error; status 1.
		void compute() override;
		/// Always empty.
		OwningDataList takeOutput() override;
	};
}
