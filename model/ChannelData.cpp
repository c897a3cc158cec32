/*
 * Recognises channel data by the FrameAcquisition it carries, looks that acquisition up per frame
 * or set-wide, and copies channel-data images from one axis layout to another. permuteChannelData
 * checks both layouts and derives channel, sample and event counts from the source dimensions. It
 * then allocates an image with the permuted dimensions and dispatches on the pixel type to a copy
 * that moves each pixel from its source offset to its target offset. Its failures are logged under
 * "ChannelData" and reported by a null result, while the getters throw instead.
 */
#include "model/ChannelData.h"

#include <velquari/Core/Log.h>
#include <velquari/Lib/PixelType.h>

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <tuple>

namespace Velquari::US
{
	namespace
	{
		constexpr const char* kLogCategory = "ChannelData";
		constexpr const char* kNotPermutation = "permuteChannelData: the {} layout ({}, {}, {}) does not hold channels, "
		                                        "fast time and slow time exactly once each; the data is not permuted.";
		constexpr const char* kExtentsMismatch = "permuteChannelData: the source layout unpacks the image extents "
		                                         "{} x {} x {} to {} channels, {} samples and {} events, which do not "
		                                         "pack back to the image; the data is not permuted.";
		constexpr const char* kUnknownPixelType =
		    "permuteChannelData: pixel type {} is not supported; the data is not permuted.";
		constexpr const char* kNoAcquisition = "getFrameAcquisition: the data components hold no FrameAcquisition; "
		                                       "check isChannelData first.";
		constexpr const char* kNoSetAcquisition = "getFrameAcquisition: neither frame {} nor the image set holds a "
		                                          "FrameAcquisition; check isChannelData first.";
		constexpr const char* kFrameOutOfRange =
		    "getFrameAcquisition: frame index {} (resolved from {}) is outside the image set of {} frames.";

		constexpr int kChannelDataModality = 4;

		bool isPermutation(const ChannelDataLayout& layout)
		{
			// Three memory axes holding all three semantic axes hold each exactly once.
			return layout.channelsAxisIndex() < 3 && layout.fastTimeAxisIndex() < 3 && layout.slowTimeAxisIndex() < 3;
		}

		bool checkLayout(const ChannelDataLayout& layout, const char* role)
		{
			if (isPermutation(layout))
				return true;
			// Logs the semantics of the three memory axes as integers, in memory-axis order,
			// before the caller gives up.
			Log::write(Log::Error, kLogCategory, kNotPermutation, role, int(layout.axisSemantics(0)),
			           int(layout.axisSemantics(1)), int(layout.axisSemantics(2)));
			return false;
		}

		/// Element strides (in pixels) of the channel, sample and event axes of `layout` in an
		/// image of the given extents.
		std::array<std::size_t, 3> semanticStrides(const ChannelDataLayout& layout, const ImageDescriptor& d)
		{
			// Pixel strides of memory axes x, y, z, then picked per semantic axis. Example: the
			// default layout with width 128 and height 2000 gives channel stride 1, sample stride
			// 128 and event stride 256000.
			const std::array<std::size_t, 3> memory{1, std::size_t(d.width), std::size_t(d.width) * std::size_t(d.height)};
			return {memory[std::size_t(layout.channelsAxisIndex())], memory[std::size_t(layout.fastTimeAxisIndex())],
			        memory[std::size_t(layout.slowTimeAxisIndex())]};
		}

		/// Copies every sample, the components of a pixel together, from its position in layout
		/// `from` to its position in layout `to`, unchanged.
		template <class T>
		void permuteSamples(const MemImage& input, const ChannelDataLayout& from, MemImage& output,
		                    const ChannelDataLayout& to, int numChannels, int numSamples, int numEvents)
		{
			const T* source = static_cast<const T*>(input.data());
			T* target = static_cast<T*>(output.data());
			// Components per pixel: the strides count pixels, so each offset is scaled by this to
			// index elements of T.
			const auto k = std::size_t(input.descriptor().channels);
			const auto in = semanticStrides(from, input.descriptor());
			const auto out = semanticStrides(to, output.descriptor());

#pragma omp parallel for schedule(static)
			// Events are split across threads. A permutation maps distinct (c, s, e) to distinct
			// targets, so no two threads write the same element.
			for (int e = 0; e < numEvents; ++e)
				for (int s = 0; s < numSamples; ++s)
					for (int c = 0; c < numChannels; ++c)
					{
						const std::size_t i = (std::size_t(c) * in[0] + std::size_t(s) * in[1] + std::size_t(e) * in[2]) * k;
						const std::size_t o = (std::size_t(c) * out[0] + std::size_t(s) * out[1] + std::size_t(e) * out[2]) * k;
						for (std::size_t j = 0; j < k; ++j)
							target[o + j] = source[i + j];
					}
		}
	}

	bool isChannelData(const DataComponentList& components)
	{
		return components.getExact<FrameAcquisition>() != nullptr;
	}

	bool isChannelData(const SharedImageSet& set, int frameIndex)
	{
		// Only sets of modality 4 with at least one frame qualify.
		if (set.size() == 0 || set.modality() != kChannelDataModality)
			return false;
		// The index is resolved before the range check, so a resolved value outside the set gives
		// false rather than a throw.
		const int frame = set.resolveIndex(frameIndex);
		if (frame < 0 || frame >= set.size())
			return false;
		// Either a frame-level or a set-level acquisition suffices; the frame's own is looked at
		// first.
		return isChannelData(set.components(frame)) || isChannelData(set.components());
	}

	const FrameAcquisition& getFrameAcquisition(const DataComponentList& components)
	{
		if (const auto* acquisition = components.getExact<FrameAcquisition>())
			return *acquisition;
		throw std::invalid_argument(kNoAcquisition);
	}

	const FrameAcquisition& getFrameAcquisition(const SharedImageSet& set, int frameIndex)
	{
		// Resolves the index as isChannelData does; the message gives both the resolved and the
		// requested index.
		const int frame = set.resolveIndex(frameIndex);
		if (frame < 0 || frame >= set.size())
			throw std::out_of_range(fmt::format(kFrameOutOfRange, frame, frameIndex, set.size()));
		// The frame's own acquisition wins over the set's, in the same order isChannelData checks
		// them.
		if (const auto* acquisition = set.components(frame).getExact<FrameAcquisition>())
			return *acquisition;
		if (const auto* acquisition = set.components().getExact<FrameAcquisition>())
			return *acquisition;
		throw std::invalid_argument(fmt::format(kNoSetAcquisition, frame));
	}

	std::unique_ptr<MemImage> permuteChannelData(const MemImage& image, const ChannelDataLayout& from,
	                                             const ChannelDataLayout& to)
	{
		// Layouts that are no permutation would index a memory axis that does not exist.
		if (!checkLayout(from, "source") || !checkLayout(to, "target"))
			return nullptr;

		const ImageDescriptor& descriptor = image.descriptor();
		const Eigen::Vector3i dimensions = descriptor.dimensions();
		int numChannels = 0, numSamples = 0, numEvents = 0;
		// Reads the semantic extents from the image dimensions. Example: the default layout with
		// dimensions (128, 2000, 10) gives 128 channels, 2000 samples and 10 events.
		std::tie(numChannels, numSamples, numEvents) = from.unpackVec(dimensions);
		if (from.packVec(numChannels, numSamples, numEvents) != dimensions)
		{
			Log::write(Log::Error, kLogCategory, kExtentsMismatch, dimensions[0], dimensions[1], dimensions[2],
			           numChannels, numSamples, numEvents);
			return nullptr;
		}

		const int pixelType = descriptor.pixelType;
		ImageDescriptor permuted = descriptor;
		// The same counts packed by the target layout: for target (fast time, channels, slow time)
		// the example becomes (2000, 128, 10). Pixel type and components are kept from the source
		// descriptor.
		permuted.setDimensions(to.packVec(numChannels, numSamples, numEvents));
		std::unique_ptr<MemImage> result = MemImage::create(permuted);  // null for an unknown pixel type
		// Without a sample the loops would still run over the other extents, up to 2^31 - 1 each.
		if (result && result->byteSize() == 0)
			return result;
		if (result)
		{
			const auto copy = [&](auto tag) {
				permuteSamples<typename decltype(tag)::type>(image, from, *result, to, numChannels, numSamples,
				                                             numEvents);
			};
			// Half floats are moved as their raw 16-bit words: no conversion can alter them.
			if (!visitPixelType(pixelType, copy))
			{
				// Reached only when visitPixelType did not take the type; any other unhandled type
				// drops the result, which the log below then reports.
				if (pixelType == PixelType::HalfFloat)
					copy(PixelTag<std::uint16_t>{});
				else
					result.reset();
			}
		}
		// Covers both a descriptor MemImage::create returned null for and a pixel type no copy
		// handled.
		if (!result)
			Log::write(Log::Error, kLogCategory, kUnknownPixelType, pixelType);
		return result;
	}
}
