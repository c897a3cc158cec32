#pragma once

#include <velquari/Lib/Algorithm.h>
#include <velquari/Lib/DataComponentList.h>
#include <velquari/Lib/SequentialImageProcessor.h>
#include <velquari/Lib/SharedImageSet.h>

#include <memory>
#include <mutex>

namespace Velquari::US
{
	class FrameAcquisition;

	namespace GPU
	{
		class MapChannelsAndTranspose;
	}

	/// Rewrites channel data so that every event's receive aperture occupies channels
	/// 0 .. count - 1 in cyclic element order, in the standard layout (channels on x, fast time on
	/// y, slow time on z), on the GPU.
	///
	/// The resulting `FrameAcquisition` is the input's with every event's mapping replaced by
	/// count entries, entry i = (apertureFirst + i) mod count, where count is the receive aperture
	/// size common to all events: element apertureFirst + i goes to channel (apertureFirst + i)
	/// mod count. It and a `GPU::MapChannelsAndTranspose` from the input's to it are rebuilt only
	/// when an image with another acquisition arrives. No parameters.
	class ChannelDataRemappingAlgorithm : public Algorithm, public SequentialImageProcessor
	{
	public:
		/// `input` (not owned) must be channel data for its focused frame (std::invalid_argument
		/// "imageSet does not represent channel data" otherwise, also for null).
		explicit ChannelDataRemappingAlgorithm(const SharedImageSet* input);
		~ChannelDataRemappingAlgorithm() override;

		/// For a list holding exactly one image stream of channel data (kind 6): the host's stream
		/// executor running "Remap Channel Data" on its frames. Otherwise, for exactly one image set
		/// of channel data (modality 4, kind 2 or 4, a `FrameAcquisition` for the focused frame): a
		/// `ChannelDataRemappingAlgorithm`. Stored in `*out` unless `out` is null.
		static bool createCompatible(const DataList& data, Algorithm** out);

		/// Remaps every image of the input with its own components, into a new set of the input's
		/// kind and modality without set components (status 0). The set's other components are not
		/// added; an image without a `FrameAcquisition` or a `ChannelDataLayout` of its own is
		/// remapped with the set's, and its result carries the resulting acquisition and the
		/// standard layout as any other. A refused image ends the run with status 1 and no output;
		/// an exception of `processImage` leaves `compute` with status 1 and no output.
		void compute() override;
		/// The output set of the last `compute`, once.
		OwningDataList takeOutput() override;

		/// One image with its components: the remapped image and the components in which the
		/// resulting `FrameAcquisition` and a standard `ChannelDataLayout` replace the input's.
		/// Refusals (no `FrameAcquisition`, no image, an image the GPU step refuses) log at level 4
		/// in "ChannelDataRemappingAlgorithm" and return a null image with an empty list. An
		/// acquisition that cannot be remapped throws std::runtime_error with the reason, and the
		/// cache stays as it was (the next image retries). Thread-safe.
		Result processImage(std::shared_ptr<SharedImage> image, const DataComponentList& components) const override;

		/// The cached remapper (null before the first image): a new object means a rebuild.
		std::shared_ptr<const GPU::MapChannelsAndTranspose> cachedRemapper() const;
		/// A copy of the components attached to every result: the resulting `FrameAcquisition` and
		/// the standard `ChannelDataLayout` (empty before the first image).
		DataComponentList resultingComponents() const;

	private:
		struct Cache;

		/// Fills `resulting` with the output description of `acquisition`. Called with the cache
		/// mutex held (`lock`); throws std::runtime_error for an acquisition without events, with
		/// receive apertures of different sizes or with empty ones.
		void updateResultingFrameAcquisition(const FrameAcquisition& acquisition, DataComponentList& resulting,
		                                     const std::lock_guard<std::mutex>& lock) const;
		/// Rebuilds the cache for a new acquisition and returns the remapper with the components
		/// that go with it, under the cache mutex. Throws when the acquisition cannot be remapped;
		/// the cache then keeps its previous contents.
		std::pair<std::shared_ptr<const GPU::MapChannelsAndTranspose>, DataComponentList> refreshCache(
		    const FrameAcquisition& acquisition) const;

		const SharedImageSet* m_input;
		std::unique_ptr<SharedImageSet> m_output;
		std::unique_ptr<Cache> m_cache;
	};
}
