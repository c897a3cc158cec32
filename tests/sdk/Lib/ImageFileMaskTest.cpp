#include "ImageFileTestSets.h"

#include "support/ScratchFileSystem.h"

#include <velquari/Lib/ImageFile.h>
#include <velquari/Lib/ImageFileReader.h>
#include <velquari/Lib/ImageFileRecorder.h>
#include <velquari/Lib/Mask.h>
#include <velquari/Lib/PixelType.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>

namespace Velquari::Testing
{
	namespace
	{
		/// Masks pixels by position only: a kind of mask a file has no words for.
		class EvenColumns : public Mask
		{
		public:
			std::uint8_t maskValue(int x, int, int, const void*) const override { return x % 2 == 0 ? 0 : 255; }
		};

		struct MaskCase
		{
			const char* name;
			int pixelType;
			int channels;
			double maskedValue;
		};

		/// An image of `c`'s type whose channel 0 holds the masked value in every third pixel (8 of
		/// its 24) and small positive values elsewhere.
		std::shared_ptr<SharedImage> maskedImage(const MaskCase& c)
		{
			auto image = randomImage(c.pixelType, 6, 4, 1, c.channels, 7);
			MemImage& mem = image->mem();
			visitPixelType(c.pixelType, [&](auto tag) {
				using T = typename decltype(tag)::type;
				T* samples = static_cast<T*>(mem.data());
				for (std::size_t p = 0; p < mem.descriptor().pixelCount(); ++p)
					samples[p * std::size_t(c.channels)] = p % 3 == 0 ? T(c.maskedValue) : T(1 + p);
			});
			image->setMask(std::make_shared<IntensityMask>(c.pixelType, c.maskedValue));
			return image;
		}

		/// Whether `read` has an intensity mask of `c` and marks the pixels `original` marks.
		void expectSameMask(const SharedImage& original, const SharedImage& read, const MaskCase& c)
		{
			const auto* mask = dynamic_cast<const IntensityMask*>(read.mask().get());
			ASSERT_NE(mask, nullptr);
			EXPECT_EQ(mask->pixelType(), c.pixelType);
			if (std::isnan(c.maskedValue))
				EXPECT_TRUE(std::isnan(mask->maskedValue()));
			else
				EXPECT_EQ(mask->maskedValue(), c.maskedValue);
			const MemImage& mem = read.mem();
			const ImageDescriptor& d = mem.descriptor();
			const auto* bytes = static_cast<const std::uint8_t*>(mem.data());
			const std::size_t pixelBytes = std::size_t(pixelTypeSize(d.pixelType) * d.channels);
			int masked = 0;
			for (int y = 0; y < d.height; ++y)
				for (int x = 0; x < d.width; ++x)
				{
					const void* pixel = bytes + d.index(x, y, 0) * pixelBytes;
					const std::uint8_t value = mask->maskValue(x, y, 0, pixel);
					EXPECT_EQ(value, original.mask()->maskValue(x, y, 0, pixel)) << x << ", " << y;
					masked += value == 0;
				}
			EXPECT_EQ(masked, 8);
		}

		const MaskCase kMaskCases[] = {
		    {"int16 beamformed", PixelType::Int16, 1, -32768},
		    {"int16 IQ", PixelType::Int16, 2, -32768},
		    {"float beamformed", PixelType::Float, 1, std::numeric_limits<double>::quiet_NaN()},
		    {"float IQ", PixelType::Float, 2, std::numeric_limits<double>::quiet_NaN()},
		    {"8-bit B-mode", PixelType::UInt8, 1, 0},
		};
	}

	using ImageFileMaskTest = ImageFileFixture;

	TEST_F(ImageFileMaskTest, AnIntensityMaskTravelsWithItsImage)
	{
		ScratchFolder scratch{"qxf-mask"};
		for (const MaskCase& c : kMaskCases)
		{
			SCOPED_TRACE(c.name);
			SharedImageSet set;
			set.add(maskedImage(c));
			set.add(randomImage(c.pixelType, 6, 4, 1, c.channels, 8));

			std::string bytes, error;
			ASSERT_TRUE(encodeImageSet(set, bytes, &error)) << error;
			const auto written = decodeImageSet(bytes, &error);
			ASSERT_NE(written, nullptr) << error;

			// A recording keeps it as well.
			const std::string path = (scratch.path() / "recording.qxf").string();
			ImageFileRecorder recorder;
			ASSERT_TRUE(recorder.open(path, 2, &error)) << error;
			for (int i = 0; i < set.size(); ++i)
				ASSERT_TRUE(recorder.append(*set.get(i), 0.0, &error)) << error;
			ASSERT_TRUE(recorder.finish(set, &error)) << error;
			const auto recorded = readImageSet(path, &error);
			ASSERT_NE(recorded, nullptr) << error;

			// And a resumable recording left unfinished, then recovered from its records.
			const std::string left = (scratch.path() / "left.qxf").string();
			{
				ImageFileRecorder unfinished;
				ASSERT_TRUE(unfinished.openResumable(left, set, &error)) << error;
				for (int i = 0; i < set.size(); ++i)
					ASSERT_TRUE(unfinished.append(*set.get(i), 0.0, &error)) << error;
			}
			const std::string recoveredPath = (scratch.path() / "recovered.qxf").string();
			std::uint64_t images = 0;
			ASSERT_TRUE(ImageFileRecorder().recover(left + ".partial", recoveredPath, &images, &error)) << error;
			const auto recovered = readImageSet(recoveredPath, &error);
			ASSERT_NE(recovered, nullptr) << error;

			// The header alone says which images have a mask and of what value.
			ImageFileReader header;
			ASSERT_TRUE(header.openBytes(bytes, &error)) << error;
			ASSERT_EQ(header.images(), 2);
			ASSERT_TRUE(header.maskedValue(0).has_value());
			if (std::isnan(c.maskedValue))
				EXPECT_TRUE(std::isnan(*header.maskedValue(0)));
			else
				EXPECT_EQ(*header.maskedValue(0), c.maskedValue);
			EXPECT_FALSE(header.maskedValue(1).has_value());

			std::filesystem::remove(path);
			std::filesystem::remove(recoveredPath);

			for (const SharedImageSet* read : {written.get(), recorded.get(), recovered.get()})
			{
				ASSERT_EQ(read->size(), 2);
				expectSameSet(set, *read);
				expectSameMask(*set.get(0), *read->get(0), c);
				EXPECT_EQ(read->get(1)->mask(), nullptr);
			}
		}
	}

	TEST_F(ImageFileMaskTest, OtherMasksAreNotKept)
	{
		// A mask of position, and an intensity mask that reads the samples as another type: the
		// file keeps neither, and the image reads back without a mask.
		SharedImageSet set;
		set.add(randomImage(PixelType::Int16, 4, 4, 1, 1, 1));
		set.get(0)->setMask(std::make_shared<EvenColumns>());
		set.add(randomImage(PixelType::Int16, 4, 4, 1, 1, 2));
		set.get(1)->setMask(std::make_shared<IntensityMask>(PixelType::UInt16, 0.0));
		std::string bytes, error;
		ASSERT_TRUE(encodeImageSet(set, bytes, &error)) << error;
		EXPECT_EQ(bytes.find("maskedValue"), std::string::npos);
		const auto read = decodeImageSet(bytes, &error);
		ASSERT_NE(read, nullptr) << error;
		EXPECT_EQ(read->get(0)->mask(), nullptr);
		EXPECT_EQ(read->get(1)->mask(), nullptr);
	}

	TEST_F(ImageFileMaskTest, AMaskedValueThatIsNoNumberIsRefused)
	{
		SharedImageSet set;
		set.add(maskedImage(kMaskCases[0]));
		std::string bytes, error;
		ASSERT_TRUE(encodeImageSet(set, bytes, &error)) << error;
		// The same length: the header's length and the offsets stay as they are.
		const std::string key = "<param name=\"maskedValue\">-32768</param>";
		const std::size_t at = bytes.find(key);
		ASSERT_NE(at, std::string::npos);
		bytes.replace(at, key.size(), "<param name=\"maskedValue\">quiet!</param>");
		EXPECT_EQ(decodeImageSet(bytes, &error), nullptr);
		EXPECT_EQ(error, "missing or invalid \"maskedValue\" in image 0");
	}
}
