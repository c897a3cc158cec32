/*
 * Checks ImageResamplingAlgorithm, which brings images to a target spacing by taking the nearest
 * input sample. It is tested on single images through processImage and on a whole SharedImageSet
 * through compute. Each input sample stores its position as its value, so an output value names
 * the input row, column and slice it came from. Every expected size fits floor((n − 1) × spacing /
 * target) + 1 samples per axis. Bad settings yield a null result and a logged error, while an
 * unknown reduction mode throws as soon as it is set.
 */
#include <velquari/Lib/ImageResamplingAlgorithm.h>
#include <velquari/Lib/Mask.h>
#include <velquari/Lib/PixelType.h>

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>

using namespace Velquari;

namespace
{
	/// Sample (x, y, z, c) = 1000 z + 100 c + 10 y + x, so that every sample names its position.
	template <class T>
	std::shared_ptr<SharedImage> positionImage(int width, int height, int slices, int channels,
	                                           const Eigen::Vector3d& spacing)
	{
		// Value = 1000z + 100c + 10y + x, so (x 4, y 3, z 2, c 0) holds 2034.
		auto image = std::make_unique<TypedImage<T>>(ImageDescriptor(pixelTypeOf<T>(), width, height, slices, channels));
		image->setSpacing(spacing);
		for (int z = 0; z < slices; ++z)
			for (int y = 0; y < height; ++y)
				for (int x = 0; x < width; ++x)
					for (int c = 0; c < channels; ++c)
						image->at(x, y, z, c) = T(1000 * z + 100 * c + 10 * y + x);
		return std::make_shared<SharedImage>(std::move(image));
	}
}

TEST(ImageResamplingAlgorithm, DecimatesAndInterpolatesByTheNearestSample)
{
	struct Case
	{
		int height;
		double spacing;
		double target;
		std::vector<int> rows;
	};
	// Rows follow floor((height − 1) × spacing / target) + 1: 13 rows from 0.1 to 0.4 give 12 ×
	// 0.25 = 3, so 4 rows. Going finer, output row y lies at y × target / spacing input rows,
	// rounded to nearest with halves up: 0.5 → 1 and 1.5 → 2.
	const Case cases[] = {
	    {13, 0.1, 0.4, {0, 4, 8, 12}},       // decimation by 4
	    {10, 0.1, 0.4, {0, 4, 8}},           // the last rows do not make a whole step
	    {4, 0.1, 0.3, {0, 3}},               // 3 * 0.1 / 0.3 keeps its second sample
	    {3, 1.0, 0.5, {0, 1, 1, 2, 2}},      // finer: nearest, halves up
	    {5, 0.2, 0.2, {0, 1, 2, 3, 4}},      // unchanged
	    {6, 0.25, 10.0, {0}},                // coarser than the image: its first row
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(::testing::Message() << c.height << " rows at " << c.spacing << " -> " << c.target);
		ImageResamplingAlgorithm resampler;
		resampler.setSequentialMode(true);
		// Mode 0 is nearest sampling, the only one accepted; x and z keep their spacing, so only
		// the rows change.
		resampler.setReductionMode(0);
		resampler.setTargetSpacing({0.3, c.target, 1.0});
		const auto input = positionImage<float>(3, c.height, 1, 2, {0.3, c.spacing, 1.0});
		const auto [image, components] = resampler.processImage(input, DataComponentList());
		ASSERT_NE(image, nullptr);
		const auto& out = static_cast<const TypedImage<float>&>(image->mem());
		ASSERT_EQ(out.descriptor().dimensions(), Eigen::Vector3i(3, int(c.rows.size()), 1));
		EXPECT_EQ(out.descriptor().spacing, Eigen::Vector3d(0.3, c.target, 1.0));
		// With z = 0 each expected value is 100 ch + 10 row + x.
		for (int y = 0; y < int(c.rows.size()); ++y)
			for (int x = 0; x < 3; ++x)
				for (int ch = 0; ch < 2; ++ch)
					EXPECT_EQ(out.at(x, y, 0, ch), float(100 * ch + 10 * c.rows[std::size_t(y)] + x));
	}
}

TEST(ImageResamplingAlgorithm, KeepsTypeMaskModalityAndComponentsOnEveryAxis)
{
	auto input = positionImage<std::int16_t>(6, 4, 4, 1, {0.5, 0.5, 2.0});
	auto mask = std::make_shared<IntensityMask>(PixelType::Int16, -32768.0);
	input->setMask(mask);
	input->setModality(7);
	ImageResamplingAlgorithm resampler;
	// x: 5 × 0.5 / 1 = 2.5 gives 3 columns; y: 3 × 0.5 / 1.5 = 1 gives 2 rows; z: 3 × 2 / 4 = 1.5
	// gives 2 slices.
	resampler.setTargetSpacing({1.0, 1.5, 4.0});
	const auto [image, components] = resampler.processImage(input, DataComponentList());
	ASSERT_NE(image, nullptr);
	const auto& out = static_cast<const TypedImage<std::int16_t>&>(image->mem());
	ASSERT_EQ(out.descriptor().dimensions(), Eigen::Vector3i(3, 2, 2));
	EXPECT_EQ(out.descriptor().pixelType, PixelType::Int16);
	// Output (2, 1, 1) lies at input x 2 × 1 / 0.5 = 4, y 1 × 1.5 / 0.5 = 3 and z 1 × 4 / 2 = 2,
	// hence 2034.
	EXPECT_EQ(out.at(2, 1, 1), std::int16_t(1000 * 2 + 10 * 3 + 4));
	// Shared-pointer equality: the result carries the same mask object as the input.
	EXPECT_EQ(image->mask(), mask);
	EXPECT_EQ(image->modality(), 7);
	EXPECT_TRUE(components.empty());
}

TEST(ImageResamplingAlgorithm, RefusesWhatItCannotResample)
{
	Testing::LogCapture log;
	ImageResamplingAlgorithm resampler;
	// A fresh resampler has target spacing (0, 0, 0), which is refused and logged.
	EXPECT_EQ(resampler.processImage(positionImage<float>(2, 2, 1, 1, {1, 1, 1}), {}).first, nullptr);
	EXPECT_TRUE(log.contains(Log::Error, "ImageResamplingAlgorithm",
	                         "Target spacing (0, 0, 0) mm must be positive and finite on every axis"));
	resampler.setTargetSpacing({1, 2, 1});
	EXPECT_EQ(resampler.processImage(positionImage<float>(2, 2, 1, 1, {1, 0, 1}), {}).first, nullptr);
	EXPECT_TRUE(log.contains(Log::Error, "ImageResamplingAlgorithm",
	                         "Image spacing (1, 0, 1) mm must be positive and finite on every axis"));
	resampler.setTargetSpacing({1e-6, 1e-6, 1});
	// 99 × 1 / 1e-6 + 1 = 99000001 per axis; a result that large is refused, and the message names
	// both sizes.
	EXPECT_EQ(resampler.processImage(positionImage<float>(100, 100, 1, 1, {1, 1, 1}), {}).first, nullptr);
	EXPECT_TRUE(log.contains(Log::Error, "ImageResamplingAlgorithm",
	                         "Target spacing (1e-06, 1e-06, 1) mm would make an image of 99000001 x 99000001 x 1 pixels "
	                         "from one of 100 x 100 x 1"));
	EXPECT_EQ(resampler.processImage(nullptr, {}).first, nullptr);
	EXPECT_TRUE(log.contains(Log::Error, "ImageResamplingAlgorithm", "No image to resample"));
	// FAIL inside the try is reached only if setReductionMode returns normally.
	try
	{
		resampler.setReductionMode(1);
		FAIL() << "no exception";
	}
	catch (const std::invalid_argument& e)
	{
		EXPECT_STREQ(e.what(), "ImageResamplingAlgorithm: reduction mode 1 is unknown; 0 (nearest) is the only one");
	}
}

TEST(ImageResamplingAlgorithm, ComputeResamplesEveryImageOfTheSet)
{
	SharedImageSet set;
	set.setKind(2);
	set.setModality(4);
	for (int i = 0; i < 3; ++i)
	{
		// Each 4 × 8 frame at y spacing 0.25 becomes 4 × 2 at spacing 1 (7 × 0.25 = 1.75 gives 2
		// rows); the timestamps are 0, 0.5 and 1.0.
		set.add(positionImage<float>(4, 8, 1, 1, {1, 0.25, 1}));
		set.setTimestamp(i, 0.5 * i);
	}
	ImageResamplingAlgorithm resampler(&set);
	resampler.setTargetSpacing({1, 1, 1});
	resampler.compute();
	EXPECT_EQ(resampler.status(), Algorithm::Success);
	// takeOutput hands the result over once, so the second call returns an empty list.
	OwningDataList output = resampler.takeOutput();
	ASSERT_EQ(output.size(), 1);
	const auto* result = dynamic_cast<const SharedImageSet*>(output.at(0));
	ASSERT_NE(result, nullptr);
	ASSERT_EQ(result->size(), 3);
	EXPECT_EQ(result->kind(), 2);
	EXPECT_EQ(result->modality(), 4);
	EXPECT_EQ(result->timestamp(2), 1.0);
	EXPECT_EQ(result->get(1)->descriptor().dimensions(), Eigen::Vector3i(4, 2, 1));
	EXPECT_TRUE(resampler.takeOutput().empty());

	// A zero target axis makes the first image fail; compute then reports Error, leaves no output
	// and logs which image failed.
	resampler.setTargetSpacing({1, 0, 1});
	Testing::LogCapture log;
	resampler.compute();
	EXPECT_EQ(resampler.status(), Algorithm::Error);
	EXPECT_TRUE(resampler.takeOutput().empty());
	EXPECT_TRUE(log.contains(Log::Error, "ImageResamplingAlgorithm", "Resampling image 0 of 3 failed"));
}
