#pragma once

#include "model/FrameAcquisition.h"
#include "processing/BeamformerType.h"
#include "processing/SamplingPositionMap.h"

#include <velquari/Core/Parameter.h>
#include <velquari/Lib/Algorithm.h>
#include <velquari/Lib/SequentialImageProcessor.h>
#include <velquari/Lib/SharedImageSet.h>

#include <Eigen/Core>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace Velquari::US
{
	namespace GPU
	{
		class Beamforming;
	}

	/// Beamforms channel data (int16 or float, RF or IQ) into images on the GPU.
	///
	/// Per image it finds the `FrameAcquisition`, keeps a `GPU::Beamforming` built for it (rebuilt
	/// only when the acquisition changes), decides the output frame geometry (the acquisition's, or
	/// a `FrameGeometryMetadata` override, which in focused imaging may change only the depth) and
	/// the regions (the acquisition's, or a `BeamformingRois` override), reuses or builds the
	/// `SamplingPositionMap` and launches the beamformer without waiting for it.
	///
	/// Output: width = event count for focused acquisitions (one column per beam), else
	/// "outputSize".x; height = "outputSize".y; one slice, or one per event without coherent
	/// compounding; the input's pixel type and channels, masked (-32768 for int16, NaN for float).
	/// Building a map for polygon regions uses OpenGL (the thread's context, or a temporary one).
	class BeamformingAlgorithm : public Algorithm, public SequentialImageProcessor
	{
	public:
		using BeamformerType = US::BeamformerType;

		/// Parameter names.
		static constexpr const char* kFNumber = "fNumber";
		static constexpr const char* kCoherentCompounding = "coherentCompounding";
		static constexpr const char* kOutputSize = "outputSize";
		static constexpr const char* kOutputValueScaling = "outputValueScaling";
		static constexpr const char* kBeamformerType = "beamformerType";
		/// The most pixels an output may have along one side ("outputSize"'s declared maximum) and
		/// in all (width x height x slices: 1 GiB of float samples), refused before anything is
		/// allocated.
		static constexpr int kMaximumOutputSide = 65536;
		static constexpr std::int64_t kMaximumOutputPixels = std::int64_t(1) << 28;

		/// `input` (not owned) may be null for an algorithm used only through `processImage`.
		explicit BeamformingAlgorithm(const SharedImageSet* input);
		~BeamformingAlgorithm() override;

		/// A `BeamformingAlgorithm` for a list holding exactly one image set of channel data
		/// (modality 4, kind 1 to 4, first image of 1 or 2 channels, a `FrameAcquisition` for the
		/// focused frame); stored in `*out` unless `out` is null.
		static bool createCompatible(const DataList& data, Algorithm** out);

		/// Reads the parameters; an "outputSize" beyond this machine's OpenGL limit (see
		/// `outputSizeRefusal`) is refused with an error in the log, the size kept as it was.
		void configure(const Properties* p) override;

		/// Why an output of `size` (width, height) cannot be made on this machine: a side above the
		/// largest OpenGL image (`samplingPositionMapMaxSide`), which the sampling position map is
		/// made as; the message names "outputSize" as `setting`. Empty when it can, for sides beyond
		/// `kMaximumOutputSide` (refused for that), or when OpenGL is not there to ask.
		static std::string outputSizeRefusal(const Eigen::Vector2i& size, const Eigen::Vector2i& setting);

		/// Beamforms every image of the input into a new set (status 0); a refused image ends the
		/// run with status 1 and no output, a cancellation with status 8.
		void compute() override;
		/// The output set of the last `compute`, once.
		OwningDataList takeOutput() override;

		/// One image with its components (its own and its set's): the beamformed image and the
		/// components minus the `ChannelDataLayout`, plus the output `FrameGeometryMetadata` and
		/// `UltrasoundMetadata`. Refusals log at level 4 in "BeamformingAlgorithm" and return a
		/// null image with an empty list (an output beyond `kMaximumOutputSide` or
		/// `kMaximumOutputPixels` among them); a failure of the beamformer's construction (device memory)
		/// throws, leaving the cache as it was. An int16 result with echoes clipped at +-32767 is
		/// returned, with a warning naming the count and "outputValueScaling" (once per scaling).
		/// Thread-safe.
		Result processImage(std::shared_ptr<SharedImage> image, const DataComponentList& components) const override;

		/// F-number of the receive aperture (aperture width = distance / F-number).
		Parameter<double> fNumber;
		Parameter<bool> coherentCompounding;
		/// Lateral x axial pixels of the output (the lateral size is the event count when focused);
		/// 1 to `kMaximumOutputSide` each.
		Parameter<Eigen::Vector2i> outputSize;
		/// Factor applied to every beamformed value.
		Parameter<double> outputValueScaling;
		Parameter<BeamformerType> beamformerType;

		/// The cached beamformer (null before the first image): a new object means a rebuild.
		std::shared_ptr<const GPU::Beamforming> cachedBeamformer() const;
		/// The cached sampling-position map, when one was built.
		std::optional<SamplingPositionMap> cachedSamplingPositionMap() const;

	private:
		struct Cache;
		struct Snapshot;

		/// Rebuilds the beamformer for a new acquisition and copies what one image needs, under
		/// the cache mutex. Throws when the beamformer cannot be built (the cache is kept).
		Snapshot refreshCache(const FrameAcquisition& acquisition) const;
		/// Stores a map built by `processImage` unless the cache holds that one already.
		void storeMap(const SamplingPositionMap& map) const;
		/// Warns, once per scaling, of the `clipped` int16 samples of `result` that the beamformer
		/// stored at +-32767 (the "no value" -32768 is no echo and not counted).
		void reportSaturation(const SharedImage& result, std::uint64_t clipped, double scaling) const;

		const SharedImageSet* m_input;
		std::unique_ptr<SharedImageSet> m_output;
		std::unique_ptr<Cache> m_cache;
	};
}
