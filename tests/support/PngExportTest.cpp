/*
 * Tests `writePng` by writing images to temporary files and reading them back with libpng's
 * simplified API as 8-bit grey. Each pixel is then compared with a level computed independently,
 * in `linearGrey` or from decibels. `imageOf` builds a `MemImage` from doubles, and `expectPng`
 * writes, reads, deletes and compares. The cases cover automatic and explicit linear ranges,
 * non-finite values, decibels of two-channel magnitudes, half floats with only slice 0 drawn, and
 * the exact error text of refused images and paths.
 */
#include <velquari/Lib/PngExport.h>

#include <gtest/gtest.h>
#include <png.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <unistd.h>

namespace Velquari
{
	namespace
	{
		constexpr double nan = std::numeric_limits<double>::quiet_NaN();
		constexpr double inf = std::numeric_limits<double>::infinity();

		// `grey` holds width * height bytes, row after row.
		struct Png
		{
			int width = 0;
			int height = 0;
			std::vector<std::uint8_t> grey;
		};

		/// Reads an 8-bit greyscale PNG with libpng; fails the test for anything else.
		Png readPng(const std::string& path)
		{
			// The simplified API needs the struct zeroed and its version set before reading.
			png_image image{};
			image.version = PNG_IMAGE_VERSION;
			Png result;
			if (!png_image_begin_read_from_file(&image, path.c_str()))
			{
				ADD_FAILURE() << "libpng cannot read " << path << ": " << image.message;
				// An empty result makes the size assertion in `expectPng` fail rather than compare
				// garbage.
				return result;
			}
			EXPECT_EQ(image.format, PNG_FORMAT_GRAY) << "not 8-bit grey";
			// Asks libpng to convert whatever it found to 8-bit grey, so the buffer size stays one
			// byte a pixel even after the expectation fails.
			image.format = PNG_FORMAT_GRAY;
			result.width = int(image.width);
			result.height = int(image.height);
			result.grey.resize(PNG_IMAGE_SIZE(image));
			// A row stride of 0 means rows are packed, width bytes each.
			if (!png_image_finish_read(&image, nullptr, result.grey.data(), 0, nullptr))
				ADD_FAILURE() << "libpng failed: " << image.message;
			return result;
		}

		std::string tempPng(const std::string& name)
		{
			// The process id keeps parallel runs of the test program from sharing a file.
			return (std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()) + ".png")).string();
		}

		/// An image of `values` (x fastest, channels interleaved) converted to the pixel type.
		std::unique_ptr<MemImage> imageOf(int pixelType, int width, int height, int channels, int slices,
		                                  const std::vector<double>& values)
		{
			// `ImageDescriptor` takes the slices before the channels, the reverse of this
			// function's parameters.
			auto image = MemImage::create(ImageDescriptor(pixelType, width, height, slices, channels));
			visitPixelType(pixelType, [&](auto tag) {
				using T = typename decltype(tag)::type;
				auto* p = static_cast<T*>(image->data());
				// Only as many elements as `values` holds are written; the refusal cases pass no
				// values, since their pixels never matter.
				for (std::size_t i = 0; i < values.size(); ++i)
					p[i] = T(values[i]);
			});
			return image;
		}

		/// The expected grey level, written out from the definition.
		std::uint8_t linearGrey(double v, double low, double high)
		{
			if (std::isnan(v))
				return 0;
			// Clamps to 0..1, so values outside the range and infinities become black or white.
			// Example: v = 7 in -3..10 gives t = 10/13 = 0.769, and 0.769 * 255 + 0.5 = 196.6,
			// giving 196.
			const double t = std::min(1.0, std::max(0.0, (v - low) / (high - low)));
			// Rounds half up: t = 0.5 gives 127.5 + 0.5, so 128, the mid-grey the zero-width cases
			// expect.
			return std::uint8_t(std::floor(t * 255 + 0.5));
		}

		void expectPng(const MemImage& image, const PngOptions& options, const std::vector<std::uint8_t>& expected,
		               const std::string& what)
		{
			const std::string path = tempPng("png-export");
			std::string error;
			ASSERT_TRUE(writePng(image, path, &error, options)) << what << ": " << error;
			const Png png = readPng(path);
			// Removed before any comparison, so a failed check leaves no file behind.
			std::remove(path.c_str());
			EXPECT_EQ(png.width, image.descriptor().width) << what;
			EXPECT_EQ(png.height, image.descriptor().height) << what;
			// Asserted so that the loop below cannot index past `grey`.
			ASSERT_EQ(png.grey.size(), expected.size()) << what;
			for (std::size_t i = 0; i < expected.size(); ++i)
				EXPECT_EQ(int(png.grey[i]), int(expected[i])) << what << ", pixel " << i;
		}
	}

	TEST(PngExport, LinearAutoRangeForEveryPixelType)
	{
		for (int pixelType : {5120, 5121, 5122, 5123, 5124, 5125, 5126, 5130})
		{
			// Types the test treats as signed get -50, -41, …, 49, and the others get 3, 12, …,
			// 102; both series fit every listed type.
			const bool isSigned = pixelType == 5120 || pixelType == 5122 || pixelType == 5124 || pixelType >= 5126;
			std::vector<double> values;
			for (int i = 0; i < 4 * 3; ++i)
				values.push_back(isSigned ? i * 9 - 50 : i * 9 + 3);
			// The automatic range is expected to span exactly the data, so the smallest value maps
			// to 0 and the largest to 255.
			double low = 1e300, high = -1e300;
			for (double v : values)
				low = std::min(low, v), high = std::max(high, v);
			std::vector<std::uint8_t> expected;
			for (double v : values)
				expected.push_back(linearGrey(v, low, high));
			expectPng(*imageOf(pixelType, 4, 3, 1, 1, values), {}, expected, std::to_string(pixelType));
		}
	}

	TEST(PngExport, NonFiniteValuesAndExplicitRanges)
	{
		const std::vector<double> values = {nan, -inf, inf, -3, 0, 2.5, 7, 10};
		// Auto: -3 .. 10 from the finite values; NaN black, infinities clamped.
		std::vector<std::uint8_t> expected;
		for (double v : values)
			expected.push_back(linearGrey(v, -3, 10));
		// Expected -3..10 from the finite values: NaN and -inf give 0, and inf gives 255.
		expectPng(*imageOf(5126, 4, 2, 1, 1, values), {}, expected, "auto");

		PngOptions options;
		options.minimum = 0;
		options.maximum = 5;
		expected.clear();
		for (double v : values)
			expected.push_back(linearGrey(v, 0, 5));
		// With the range 0..5: -3 gives 0, 2.5 gives 128, and 7 and 10 give 255.
		expectPng(*imageOf(5130, 8, 1, 1, 1, values), options, expected, "range 0..5");

		// Zero-width range: mid-grey, with what lies outside black or white.
		options.minimum = options.maximum = 2.5;
		// 2.5 alone is mid-grey; NaN gives 0 and the infinities follow their sign.
		expectPng(*imageOf(5130, 8, 1, 1, 1, values), options, {0, 0, 255, 0, 0, 128, 255, 255}, "zero width");
		// A constant image collapses the automatic range to one value, handled like a zero-width
		// range.
		expectPng(*imageOf(5122, 3, 1, 1, 1, {4, 4, 4}), {}, {128, 128, 128}, "constant");
		// No finite value leaves nothing to scale by; everything is black.
		expectPng(*imageOf(5126, 2, 1, 1, 1, {nan, nan}), {}, {0, 0}, "all NaN");
	}

	TEST(PngExport, DecibelsOfTwoChannelMagnitudes)
	{
		// (I, Q) pairs; magnitudes 5, 0.5, 0.005, 0, 1e-9, NaN.
		const std::vector<double> values = {3, 4, 0.3, -0.4, 0, 0.005, 0, 0, 1e-9, 0, nan, 1};
		PngOptions options;
		options.mapping = PngOptions::Mapping::Decibel;
		options.dynamicRange = 60;
		std::vector<std::uint8_t> expected;
		for (std::size_t i = 0; i < values.size(); i += 2)
		{
			// The magnitude is relative to 5, the largest in the image. Example: 0.5 gives
			// 20·log10(0.1) = -20 dB, and (40/60) * 255 + 0.5 = 170.5, giving 170; 0.005 is
			// exactly -60 dB and gives 0, 1e-9 lies below and clamps to 0, and NaN gives 0.
			const double magnitude = std::sqrt(values[i] * values[i] + values[i + 1] * values[i + 1]);
			const double db = 20 * std::log10(magnitude / 5);
			expected.push_back(magnitude == 0 ? 0 : linearGrey(db, -60, 0));
		}
		// These check the reference computation itself before it is used.
		EXPECT_EQ(expected[0], 255);
		EXPECT_EQ(expected[1], linearGrey(-20, -60, 0));
		expectPng(*imageOf(5126, 3, 2, 2, 1, values), options, expected, "dB");

		// Integer IQ samples too; an all-zero image is black.
		expectPng(*imageOf(5122, 2, 1, 2, 1, {300, -400, 5, 0}), options,
		          {255, linearGrey(20 * std::log10(5.0 / 500), -60, 0)}, "int16 dB");
		// With every magnitude 0 there is no reference, and the image is black.
		expectPng(*imageOf(5122, 2, 1, 2, 1, {0, 0, 0, 0}), options, {0, 0}, "zero dB");
	}

	TEST(PngExport, HalfFloatsAndOnlySliceZero)
	{
		// 1, 2, -2, NaN, smallest subnormal, +inf.
		auto half = MemImage::create(ImageDescriptor(PixelType::HalfFloat, 6, 1));
		const std::uint16_t words[] = {0x3C00, 0x4000, 0xC000, 0x7E00, 0x0001, 0x7C00};
		std::memcpy(half->data(), words, sizeof words);
		std::vector<std::uint8_t> expected;
		// The automatic range is -2..2. 1 gives 191.25 + 0.5, so 191; the subnormal lies just
		// above 0 and gives 128.
		for (double v : {1.0, 2.0, -2.0, nan, std::ldexp(1.0, -24), inf})
			expected.push_back(linearGrey(v, -2, 2));
		expectPng(*half, {}, expected, "half");

		// Slice 1 holds larger values; only slice 0 is drawn and sets the range.
		expectPng(*imageOf(5126, 2, 2, 1, 2, {0, 1, 2, 3, 100, 200, 300, 400}), {},
		          {0, linearGrey(1, 0, 3), linearGrey(2, 0, 3), 255}, "slice 0");
	}

	TEST(PngExport, RefusesWhatItCannotShow)
	{
		struct Row
		{
			std::unique_ptr<MemImage> image;
			PngOptions options;
			std::string error;
		};
		// Each option set holds one invalid setting.
		PngOptions reversed, half, zeroRange, infinite;
		reversed.minimum = 2;
		reversed.maximum = 1;
		// The maximum is left unset, and the expected message shows it as nan.
		half.minimum = 0;
		zeroRange.mapping = PngOptions::Mapping::Decibel;
		zeroRange.dynamicRange = 0;
		infinite.minimum = 0;
		infinite.maximum = inf;
		std::vector<Row> rows;
		rows.push_back({imageOf(5126, 2, 2, 3, 1, {}), {}, "PNG export shows 1 or 2 channels, not 3"});
		// The message gives the slice as width x height x slices.
		rows.push_back({imageOf(5126, 0, 2, 1, 1, {}), {}, "PNG export needs a non-empty slice, not 0 x 2 x 1"});
		rows.push_back({imageOf(5126, 2, 2, 1, 0, {}), {}, "PNG export needs a non-empty slice, not 2 x 2 x 0"});
		rows.push_back({imageOf(5126, 2, 2, 1, 1, {}), reversed,
		                "PNG export needs a finite range with minimum <= maximum, not [2, 1]"});
		rows.push_back({imageOf(5126, 2, 2, 1, 1, {}), half,
		                "PNG export needs a finite range with minimum <= maximum, not [0, nan]"});
		rows.push_back({imageOf(5126, 2, 2, 1, 1, {}), infinite,
		                "PNG export needs a finite range with minimum <= maximum, not [0, inf]"});
		rows.push_back({imageOf(5126, 2, 2, 1, 1, {}), zeroRange, "PNG export needs a positive dynamic range, not 0 dB"});
		// One path for every row: a refused image must leave no file at all.
		const std::string path = tempPng("png-refused");
		for (const Row& row : rows)
		{
			std::string error;
			EXPECT_FALSE(writePng(*row.image, path, &error, row.options));
			EXPECT_EQ(error, row.error);
			EXPECT_FALSE(std::filesystem::exists(path)) << row.error;
		}

		const std::string unwritable = "/nonexistent-folder/image.png";
		std::string error;
		EXPECT_FALSE(writePng(*imageOf(5126, 1, 1, 1, 1, {1}), unwritable, &error));
		// A missing folder is named in the error rather than reported by the PNG library.
		EXPECT_EQ(error, unwritable + ": the folder \"/nonexistent-folder\" does not exist");
	}
}
