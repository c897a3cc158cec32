/*
 * Tests for channel-data helpers. isChannelData and getFrameAcquisition find a FrameAcquisition
 * either in a DataComponentList or in an image set's per-frame and set-wide components, and
 * permuteChannelData rearranges an image's voxels from one ChannelDataLayout to another. The
 * lookup tests fix that a subclass does not count, that a frame's own acquisition is preferred
 * over the set's, that -1 means the selection focus, and the exact messages and exception types on
 * failure. The permutation tests check every byte against an offset model (memoryCoordinates and
 * byteOffset) over all 36 layout pairs, nine pixel types and one or two components per pixel. They
 * also require each result to permute back to the original.
 */
#include "model/ChannelData.h"

#include "support/LogCapture.h"

#include <velquari/Lib/PixelType.h>
#include <velquari/Lib/SharedImage.h>
#include <velquari/Lib/SharedImageSet.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

using namespace Velquari;
using namespace Velquari::US;

namespace
{
	using Axis = ChannelDataLayout::Axis;
	using Axes = std::array<Axis, 3>;

	// Modality given to the test sets by default. A set with another modality, such as 3 below, is
	// not channel data even when it holds acquisitions.
	constexpr int kChannelData = 4;

	/// Only its type differs from a `FrameAcquisition`.
	class DerivedAcquisition : public FrameAcquisition
	{
	};

	// The acquisitions are told apart only by address, so their contents just need to be valid.
	FrameAcquisition tinyAcquisition(int numElements)
	{
		return FrameAcquisition(Transducer::createLinear(numElements, 0.3), std::vector<PulseEchoEvent>(1));
	}

	// The lookup tests never read these 4x3x2 Int16 pixels.
	std::shared_ptr<SharedImage> frame()
	{
		return std::make_shared<SharedImage>(MemImage::create(ImageDescriptor(PixelType::Int16, 4, 3, 2)));
	}

	// All frames share one modality, which is set on the image set.
	SharedImageSet channelDataSet(int numFrames, int modality = kChannelData)
	{
		SharedImageSet set;
		set.setModality(modality);
		for (int i = 0; i < numFrames; ++i)
			set.add(frame());
		return set;
	}

	/// The six orders of the three semantic axes.
	const std::array<Axes, 6> kLayouts{Axes{Axis::Channels, Axis::FastTime, Axis::SlowTime},
	                                   Axes{Axis::Channels, Axis::SlowTime, Axis::FastTime},
	                                   Axes{Axis::FastTime, Axis::Channels, Axis::SlowTime},
	                                   Axes{Axis::FastTime, Axis::SlowTime, Axis::Channels},
	                                   Axes{Axis::SlowTime, Axis::Channels, Axis::FastTime},
	                                   Axes{Axis::SlowTime, Axis::FastTime, Axis::Channels}};

	ChannelDataLayout layoutOf(const Axes& axes) { return ChannelDataLayout(axes[0], axes[1], axes[2]); }

	/// Memory coordinates (x, y, z) of (channel, sample, event) when memory axis m holds axes[m].
	std::array<int, 3> memoryCoordinates(const Axes& axes, int channel, int sample, int event)
	{
		// For each memory axis m, picks whichever of channel, sample or event is named by axes[m].
		std::array<int, 3> xyz{};
		for (int m = 0; m < 3; ++m)
			xyz[std::size_t(m)] = axes[std::size_t(m)] == Axis::Channels ? channel
			                      : axes[std::size_t(m)] == Axis::FastTime ? sample
			                                                               : event;
		return xyz;
	}

	/// Byte offset of sample k of (channel, sample, event) in an image of these extents and layout.
	std::size_t byteOffset(const Axes& axes, const std::array<int, 3>& semanticExtents, int channels, int bytes, int c,
	                       int s, int e, int k)
	{
		// The extents go through the same mapping as the coordinates, so extents[0] is the x size
		// in memory.
		const auto extents = memoryCoordinates(axes, semanticExtents[0], semanticExtents[1], semanticExtents[2]);
		const auto xyz = memoryCoordinates(axes, c, s, e);
		// Uses a linear pixel index with x fastest: (z * ny + y) * nx + x. In the default layout
		// with extents (3, 5, 4), (c, s, e) = (1, 2, 3) gives (3 * 5 + 2) * 3 + 1 = 52.
		const std::size_t pixel =
		    (std::size_t(xyz[2]) * std::size_t(extents[1]) + std::size_t(xyz[1])) * std::size_t(extents[0]) +
		    std::size_t(xyz[0]);
		// Each pixel holds `channels` components of `bytes` bytes each. Component 1 of pixel 52,
		// with two 2-byte components, starts at (52 * 2 + 1) * 2 = 210.
		return (pixel * std::size_t(channels) + std::size_t(k)) * std::size_t(bytes);
	}

	/// Fills every byte with a pattern that differs between neighbouring samples and makes
	/// floats include NaNs with payloads, negative zeros and denormals.
	void fillPattern(MemImage& image)
	{
		// The pattern is written byte by byte, so every pixel type gets the same bytes regardless
		// of its element type.
		auto* bytes = static_cast<std::uint8_t*>(image.data());
		for (std::size_t i = 0; i < image.byteSize(); ++i)
			bytes[i] = std::uint8_t((i * 131 + 7) ^ (i >> 3));
	}
}

TEST(ChannelData, ComponentListHoldsExactlyAFrameAcquisition)
{
	// Neither a Transducer nor a FrameAcquisition subclass makes the list channel data, and
	// getFrameAcquisition then throws.
	DataComponentList list;
	EXPECT_FALSE(isChannelData(list));
	list.add(std::make_unique<Transducer>());
	EXPECT_FALSE(isChannelData(list));
	list.add(std::make_unique<DerivedAcquisition>());
	EXPECT_FALSE(isChannelData(list));
	EXPECT_THROW(getFrameAcquisition(list), std::invalid_argument);

	auto* acquisition = list.add(std::make_unique<FrameAcquisition>(tinyAcquisition(3)));
	EXPECT_TRUE(isChannelData(list));
	// The lookup returns the stored object itself, not a copy.
	EXPECT_EQ(&getFrameAcquisition(list), acquisition);
}

TEST(ChannelData, MissingAcquisitionThrowsAClearError)
{
	try
	{
		getFrameAcquisition(DataComponentList());
		FAIL();
	}
	catch (const std::invalid_argument& e)
	{
		EXPECT_STREQ(e.what(),
		             "getFrameAcquisition: the data components hold no FrameAcquisition; check isChannelData first.");
	}

	// Neither this set nor its frames hold an acquisition.
	const SharedImageSet set = channelDataSet(2);
	try
	{
		// Frame 1 exists but has no acquisition, which gives invalid_argument. Index 2 lies
		// outside the set, which gives out_of_range, and the message shows both the resolved and
		// the requested index.
		getFrameAcquisition(set, 1);
		FAIL();
	}
	catch (const std::invalid_argument& e)
	{
		EXPECT_STREQ(e.what(), "getFrameAcquisition: neither frame 1 nor the image set holds a FrameAcquisition; check "
		                       "isChannelData first.");
	}
	try
	{
		getFrameAcquisition(set, 2);
		FAIL();
	}
	catch (const std::out_of_range& e)
	{
		EXPECT_STREQ(e.what(), "getFrameAcquisition: frame index 2 (resolved from 2) is outside the image set of 2 frames.");
	}
}

TEST(ChannelData, SetAcquisitionServesFramesWithoutTheirOwn)
{
	SharedImageSet set = channelDataSet(2);
	// The set-wide acquisition serves as the fallback. A frame's own acquisition takes precedence,
	// but only for that frame.
	auto* setAcquisition = set.components().add(std::make_unique<FrameAcquisition>(tinyAcquisition(3)));
	EXPECT_TRUE(isChannelData(set, 0));
	EXPECT_EQ(&getFrameAcquisition(set, 0), setAcquisition);

	auto* frameAcquisition = set.components(0).add(std::make_unique<FrameAcquisition>(tinyAcquisition(5)));
	EXPECT_EQ(&getFrameAcquisition(set, 0), frameAcquisition);
	EXPECT_EQ(&getFrameAcquisition(set, 1), setAcquisition);
}

TEST(ChannelData, OnlyNonEmptyChannelDataSetsAreChannelData)
{
	// With no frames the answer is false even though a set-wide acquisition exists, and this also
	// holds for -1.
	SharedImageSet empty = channelDataSet(0);
	empty.components().add(std::make_unique<FrameAcquisition>(tinyAcquisition(3)));
	EXPECT_FALSE(isChannelData(empty, 0));
	EXPECT_FALSE(isChannelData(empty, -1));

	// Acquisitions at both levels do not help when the modality is not kChannelData.
	SharedImageSet otherModality = channelDataSet(1, 3);
	otherModality.components().add(std::make_unique<FrameAcquisition>(tinyAcquisition(3)));
	otherModality.components(0).add(std::make_unique<FrameAcquisition>(tinyAcquisition(3)));
	EXPECT_FALSE(isChannelData(otherModality, 0));

	SharedImageSet withoutAcquisition = channelDataSet(1);
	EXPECT_FALSE(isChannelData(withoutAcquisition, 0));

	SharedImageSet derivedOnly = channelDataSet(1);
	derivedOnly.components().add(std::make_unique<DerivedAcquisition>());
	derivedOnly.components(0).add(std::make_unique<DerivedAcquisition>());
	EXPECT_FALSE(isChannelData(derivedOnly, 0));
	EXPECT_THROW(getFrameAcquisition(derivedOnly, 0), std::invalid_argument);
}

TEST(ChannelData, MinusOneMeansTheSelectionFocus)
{
	// Only frame 1 has an acquisition and none is set-wide, so -1 succeeds only while the focus is
	// on frame 1.
	SharedImageSet set = channelDataSet(3);
	auto* acquisition = set.components(1).add(std::make_unique<FrameAcquisition>(tinyAcquisition(3)));
	set.selection().setFocus(1);
	EXPECT_TRUE(isChannelData(set, -1));
	EXPECT_FALSE(isChannelData(set, 0));
	EXPECT_EQ(&getFrameAcquisition(set, -1), acquisition);
	set.selection().setFocus(2);
	EXPECT_FALSE(isChannelData(set, -1));
}

TEST(ChannelData, FrameIndexOutsideTheSetIsNoChannelData)
{
	SharedImageSet set = channelDataSet(2);
	set.components().add(std::make_unique<FrameAcquisition>(tinyAcquisition(3)));
	EXPECT_FALSE(isChannelData(set, 2));
	EXPECT_FALSE(isChannelData(set, -2));
	// A focus beyond the frames makes -1 behave like an out-of-range index: isChannelData is false
	// and getFrameAcquisition throws out_of_range, as it does for -2.
	set.selection().setFocus(5);
	EXPECT_FALSE(isChannelData(set, -1));
	EXPECT_THROW(getFrameAcquisition(set, -1), std::out_of_range);
	EXPECT_THROW(getFrameAcquisition(set, -2), std::out_of_range);
}

TEST(ChannelData, PermutesRfDataToFastTimeFirstAndBack)
{
	constexpr int numChannels = 128, numSamples = 2048, numEvents = 10;
	auto image = MemImage::create(ImageDescriptor(PixelType::Int16, numChannels, numSamples, numEvents));
	auto& typed = dynamic_cast<TypedImage<std::int16_t>&>(*image);
	for (int e = 0; e < numEvents; ++e)
		for (int s = 0; s < numSamples; ++s)
			for (int c = 0; c < numChannels; ++c)
				typed.at(c, s, e) = std::int16_t(c * 7 - s * 13 + e * 1009);

	const ChannelDataLayout defaults;
	const ChannelDataLayout fastFirst(Axis::FastTime, Axis::Channels, Axis::SlowTime);
	const auto permuted = permuteChannelData(*image, defaults, fastFirst);
	ASSERT_TRUE(permuted);
	// The dimensions follow the target layout, so x now holds the samples.
	EXPECT_EQ(permuted->descriptor().dimensions(), Eigen::Vector3i(numSamples, numChannels, numEvents));
	const auto& out = dynamic_cast<const TypedImage<std::int16_t>&>(*permuted);
	for (int e = 0; e < numEvents; ++e)
		for (int s = 0; s < numSamples; ++s)
			for (int c = 0; c < numChannels; ++c)
				ASSERT_EQ(out.at(s, c, e), typed.at(c, s, e)) << c << " " << s << " " << e;

	const auto back = permuteChannelData(*permuted, fastFirst, defaults);
	ASSERT_TRUE(back);
	// The reverse permutation restores the original image exactly.
	EXPECT_EQ(*back, *image);
}

TEST(ChannelData, IqSamplesKeepBothComponentsTogether)
{
	// Three channels, four samples and two events, with two float components per pixel.
	ImageDescriptor d(PixelType::Float, 3, 4, 2, 2);
	d.spacing = Eigen::Vector3d(0.3, 0.5, 2);
	auto image = MemImage::create(d);
	auto& iq = dynamic_cast<TypedImage<float>&>(*image);
	for (int e = 0; e < 2; ++e)
		for (int s = 0; s < 4; ++s)
			for (int c = 0; c < 3; ++c)
			{
				iq.at(c, s, e, 0) = float(100 * e + 10 * s + c);
				iq.at(c, s, e, 1) = -float(100 * e + 10 * s + c) - 0.5f;
			}
	// This layout reverses the axis order. The spacing is expected to stay as it was and not be
	// reordered with the axes.
	const ChannelDataLayout to(Axis::SlowTime, Axis::FastTime, Axis::Channels);
	const auto permuted = permuteChannelData(*image, ChannelDataLayout(), to);
	ASSERT_TRUE(permuted);
	EXPECT_EQ(permuted->descriptor().channels, 2);
	EXPECT_EQ(permuted->descriptor().pixelType, PixelType::Float);
	EXPECT_EQ(permuted->descriptor().spacing, d.spacing);
	const auto& out = dynamic_cast<const TypedImage<float>&>(*permuted);
	for (int e = 0; e < 2; ++e)
		for (int s = 0; s < 4; ++s)
			for (int c = 0; c < 3; ++c)
			{
				// Both components move together with their pixel.
				EXPECT_EQ(out.at(e, s, c, 0), float(100 * e + 10 * s + c));
				EXPECT_EQ(out.at(e, s, c, 1), -float(100 * e + 10 * s + c) - 0.5f);
			}
}

TEST(ChannelData, RefusesLayoutsThatAreNoPermutation)
{
	auto image = MemImage::create(ImageDescriptor(PixelType::Int16, 4, 3, 2));
	const ChannelDataLayout valid;
	struct Case
	{
		ChannelDataLayout from;
		ChannelDataLayout to;
		std::string message;
	};
	// An invalid source or target returns nullptr and logs an error that prints the layout as
	// three integers. This includes a value outside the enum.
	const std::vector<Case> cases{
	    {ChannelDataLayout(Axis::Channels, Axis::Channels, Axis::SlowTime), valid,
	     "permuteChannelData: the source layout (0, 0, 2) does not hold channels, fast time and slow time exactly "
	     "once each; the data is not permuted."},
	    {valid, ChannelDataLayout(Axis::FastTime, Axis::SlowTime, Axis::SlowTime),
	     "permuteChannelData: the target layout (1, 2, 2) does not hold channels, fast time and slow time exactly "
	     "once each; the data is not permuted."},
	    {ChannelDataLayout(Axis::Channels, Axis::FastTime, Axis(7)), valid,
	     "permuteChannelData: the source layout (0, 1, 7) does not hold channels, fast time and slow time exactly "
	     "once each; the data is not permuted."},
	};
	for (const auto& c : cases)
	{
		Testing::LogCapture log;
		EXPECT_EQ(permuteChannelData(*image, c.from, c.to), nullptr) << c.message;
		EXPECT_TRUE(log.contains(Log::Error, "ChannelData", c.message)) << c.message;
	}
}

TEST(ChannelData, PermutesEmptyImages)
{
	// Zero events still yields an image, with its dimensions reordered to (0, 4, 3).
	auto image = MemImage::create(ImageDescriptor(PixelType::Int16, 4, 3, 0));
	const auto permuted =
	    permuteChannelData(*image, ChannelDataLayout(), ChannelDataLayout(Axis::SlowTime, Axis::Channels, Axis::FastTime));
	ASSERT_TRUE(permuted);
	EXPECT_EQ(permuted->descriptor().dimensions(), Eigen::Vector3i(0, 4, 3));
}

/// One pixel type: its code and the element type holding it.
template <class Element, int Code>
struct PixelCase
{
	using Type = Element;
	// HalfFloat is paired with uint16_t because only the element size matters for the byte
	// comparisons.
	static constexpr int code = Code;
};

template <class Case>
class ChannelDataPermutation : public testing::Test
{
};

using PixelCases = testing::Types<PixelCase<std::int8_t, PixelType::Int8>, PixelCase<std::uint8_t, PixelType::UInt8>,
                                  PixelCase<std::int16_t, PixelType::Int16>, PixelCase<std::uint16_t, PixelType::UInt16>,
                                  PixelCase<std::int32_t, PixelType::Int32>, PixelCase<std::uint32_t, PixelType::UInt32>,
                                  PixelCase<float, PixelType::Float>, PixelCase<double, PixelType::Double>,
                                  PixelCase<std::uint16_t, PixelType::HalfFloat>>;
TYPED_TEST_SUITE(ChannelDataPermutation, PixelCases);

TYPED_TEST(ChannelDataPermutation, EveryLayoutPairMapsEverySampleAndRoundTrips)
{
	constexpr int code = TypeParam::code;
	const int bytes = int(sizeof(typename TypeParam::Type));
	// Every extent is different, so a swapped axis changes the image shape.
	const std::array<int, 3> extents{3, 5, 4};  // channels, samples, events

	for (int k : {1, 2})
		for (std::size_t fromIndex = 0; fromIndex < kLayouts.size(); ++fromIndex)
			for (std::size_t toIndex = 0; toIndex < kLayouts.size(); ++toIndex)
			{
				SCOPED_TRACE(testing::Message() << "layout " << fromIndex << " -> " << toIndex << ", " << k
				                                << " channels per pixel");
				const Axes& fromAxes = kLayouts[fromIndex];
				const Axes& toAxes = kLayouts[toIndex];
				const auto fromExtents = memoryCoordinates(fromAxes, extents[0], extents[1], extents[2]);
				// The source image is shaped by the source layout, and k is the number of
				// components per pixel.
				ImageDescriptor d(code, fromExtents[0], fromExtents[1], fromExtents[2], k);
				d.spacing = Eigen::Vector3d(0.1, 0.2, 0.3);
				auto image = MemImage::create(d);
				ASSERT_TRUE(image);
				fillPattern(*image);

				const auto permuted = permuteChannelData(*image, layoutOf(fromAxes), layoutOf(toAxes));
				ASSERT_TRUE(permuted);
				const auto toExtents = memoryCoordinates(toAxes, extents[0], extents[1], extents[2]);
				ImageDescriptor expected = d;
				// Only the dimensions may differ from the source; type, component count and
				// spacing must match.
				expected.setDimensions({toExtents[0], toExtents[1], toExtents[2]});
				ASSERT_EQ(permuted->descriptor(), expected);
				ASSERT_EQ(permuted->byteSize(), image->byteSize());

				const auto* in = static_cast<const std::uint8_t*>(image->data());
				const auto* out = static_cast<const std::uint8_t*>(permuted->data());
				for (int e = 0; e < extents[2]; ++e)
					for (int s = 0; s < extents[1]; ++s)
						for (int c = 0; c < extents[0]; ++c)
							for (int j = 0; j < k; ++j)
							{
								// Both offsets come from the independent model. Comparing raw
								// bytes with memcmp means NaN payloads and negative zeros are
								// compared bit for bit rather than by float equality.
								const std::size_t i = byteOffset(fromAxes, extents, k, bytes, c, s, e, j);
								const std::size_t o = byteOffset(toAxes, extents, k, bytes, c, s, e, j);
								ASSERT_EQ(std::memcmp(in + i, out + o, std::size_t(bytes)), 0)
								    << "channel " << c << " sample " << s << " event " << e << " component " << j;
							}

				// Permuting back to the source layout must reproduce the original image exactly.
				const auto back = permuteChannelData(*permuted, layoutOf(toAxes), layoutOf(fromAxes));
				ASSERT_TRUE(back);
				ASSERT_EQ(*back, *image) << "round trip";
			}
}
