// Intensity shift and scale of descriptors, image modality and frame timestamps: kept by copies
// and by the image file, with defaults for files written without them.
#include "ImageFileTestSets.h"

#include <velquari/Lib/ImageFile.h>
#include <velquari/Lib/SharedImageSet.h>

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>

namespace Velquari::Testing
{
	namespace
	{
		// Shared NaN for the cases that need a value unequal to itself.
		const double kNaN = std::nan("");

		// Builds a 3 by 2 image whose descriptor carries the given shift and scale and whose
		// image-level modality is set; the samples are left as created.
		std::shared_ptr<SharedImage> imageWith(double shift, double scale, int modality)
		{
			ImageDescriptor d(5126, 3, 2);
			d.shift = shift;
			d.scale = scale;
			auto image = std::make_shared<SharedImage>(MemImage::create(d));
			image->setModality(modality);
			return image;
		}

		/// Three frames with distinct shifts, scales, modalities and timestamps (s).
		SharedImageSet timedSet()
		{
			SharedImageSet set;
			set.add(imageWith(0.0, 1.0, 0));
			set.add(imageWith(-12.5, 0.25, 4));
			set.add(imageWith(1e-3, 3.0, 7));
			set.setTimestamp(0, 0.0);
			set.setTimestamp(1, 0.1);
			// A large timestamp with a fractional part checks that the double is kept exactly and
			// not rounded to fewer digits.
			set.setTimestamp(2, 1234567.891);
			return set;
		}

		// Compares only shift, scale, per-image modality and timestamp, frame by frame; pixel data
		// is not checked.
		void expectSameTimingAndIntensity(const SharedImageSet& expected, const SharedImageSet& actual)
		{
			ASSERT_EQ(actual.size(), expected.size());
			for (int i = 0; i < expected.size(); ++i)
			{
				SCOPED_TRACE(i);
				EXPECT_EQ(actual.get(i)->descriptor().shift, expected.get(i)->descriptor().shift);
				EXPECT_EQ(actual.get(i)->descriptor().scale, expected.get(i)->descriptor().scale);
				EXPECT_EQ(actual.get(i)->modality(), expected.get(i)->modality());
				EXPECT_EQ(actual.timestamp(i), expected.timestamp(i));
			}
		}
	}

	TEST(ImageDescriptorIntensity, DefaultsToNoShiftOrScale)
	{
		const ImageDescriptor d(5126, 4, 4);
		EXPECT_EQ(d.shift, 0.0);
		EXPECT_EQ(d.scale, 1.0);
		EXPECT_FALSE(d.hasShiftOrScale());
	}

	TEST(ImageDescriptorIntensity, AnyShiftOrScaleOtherThanNoneIsReportedAndCompared)
	{
		struct Case
		{
			double shift;
			double scale;
			bool mapped;
		};
		// -0.0 equals 0.0, so it counts as no shift. Any other shift, a scale of 0 or 2, or NaN in
		// either field counts as mapped. NaN also makes the descriptor unequal to the plain one,
		// because NaN never equals itself.
		const Case cases[] = {{0.0, 1.0, false}, {-0.0, 1.0, false}, {1.0, 1.0, true},   {-1e-300, 1.0, true},
		                      {0.0, 0.0, true},   {0.0, 2.0, true},   {kNaN, 1.0, true}, {0.0, kNaN, true}};
		const ImageDescriptor plain(5126, 4, 4);
		for (const Case& c : cases)
		{
			SCOPED_TRACE(testing::Message() << "shift " << c.shift << ", scale " << c.scale);
			ImageDescriptor d = plain;
			d.shift = c.shift;
			d.scale = c.scale;
			EXPECT_EQ(d.hasShiftOrScale(), c.mapped);
			EXPECT_EQ(d == plain, !c.mapped);
			EXPECT_EQ(d != plain, c.mapped);
			// Shift and scale do not affect compatibility: every case stays compatible with the
			// plain descriptor.
			EXPECT_TRUE(d.isCompatible(plain));
		}
	}

	TEST(ImageModality, DefaultsToZeroAndIsKeptByCopiesAndClones)
	{
		EXPECT_EQ(imageWith(0, 1, 0)->modality(), 0);
		const auto image = imageWith(2.0, 0.5, 9);
		// The copy constructor must keep modality and the whole descriptor, shift and scale
		// included.
		const SharedImage copy(*image);
		EXPECT_EQ(copy.modality(), 9);
		EXPECT_EQ(copy.descriptor(), image->descriptor());
		for (bool share : {false, true})
		{
			// Both clone modes must carry modality, shift and scale; changing the clone's modality
			// afterwards must leave the source at 9.
			const auto clone = image->clone(share);
			EXPECT_EQ(clone->modality(), 9) << share;
			EXPECT_EQ(clone->descriptor().shift, 2.0) << share;
			EXPECT_EQ(clone->descriptor().scale, 0.5) << share;
			clone->setModality(1);
			EXPECT_EQ(image->modality(), 9) << "independent of the clone";
		}
	}

	TEST(SharedImageSetTimestamps, StartAtZeroForEveryAddedFrameAndRefuseBadIndices)
	{
		SharedImageSet set;
		// An empty set has no frame 0, so both reading and writing its timestamp throw.
		EXPECT_THROW(set.timestamp(0), std::out_of_range);
		EXPECT_THROW(set.setTimestamp(0, 1.0), std::out_of_range);
		set.add(imageWith(0, 1, 0));
		set.setTimestamp(0, 2.5);
		// A frame added after a timestamp was set starts at 0.0 and leaves earlier timestamps
		// alone.
		set.add(imageWith(0, 1, 0));
		EXPECT_EQ(set.timestamp(0), 2.5);
		EXPECT_EQ(set.timestamp(1), 0.0);
		// The null frame is refused without being stored, so the set stays at two frames and index
		// 2 still throws.
		EXPECT_THROW(set.add(nullptr), std::invalid_argument);
		EXPECT_THROW(set.timestamp(2), std::out_of_range) << "a refused frame adds no timestamp";
		EXPECT_THROW(set.timestamp(-1), std::out_of_range);
		EXPECT_THROW(set.setTimestamp(2, 1.0), std::out_of_range);
	}

	TEST(SharedImageSetTimestamps, CopiesAndAssignmentKeepFramesAndTimestampsInStep)
	{
		const SharedImageSet set = timedSet();
		SharedImageSet copy(set);
		expectSameTimingAndIntensity(set, copy);
		// Changing the copy leaves the original's 0.1 in place, so the two sets do not share
		// timestamps.
		copy.setTimestamp(1, 9.0);
		EXPECT_EQ(set.timestamp(1), 0.1) << "independent of the copy";

		SharedImageSet assigned;
		// The target starts with one frame; assignment must replace it, leaving three frames whose
		// timestamps match the source.
		assigned.add(imageWith(0, 1, 0));
		assigned = set;
		expectSameTimingAndIntensity(set, assigned);
	}

	TEST(ImageFileIntensityAndTiming, RoundTripsShiftScaleModalityAndTimestamps)
	{
		SharedImageSet set = timedSet();
		// The fourth frame is added after the timestamps were set, so it keeps the default 0.0; it
		// also carries a NaN shift and a negative scale.
		set.add(imageWith(kNaN, -1.5, 3));
		std::string bytes, error;
		ASSERT_TRUE(encodeImageSet(set, bytes, &error)) << error;
		const auto read = decodeImageSet(bytes, &error);
		ASSERT_NE(read, nullptr) << error;
		ASSERT_EQ(read->size(), 4);
		// isnan instead of EXPECT_EQ, since NaN never compares equal.
		EXPECT_TRUE(std::isnan(read->get(3)->descriptor().shift));
		EXPECT_EQ(read->get(3)->descriptor().scale, -1.5);
		EXPECT_EQ(read->get(3)->modality(), 3);
		EXPECT_EQ(read->timestamp(3), 0.0);
		// A fresh timedSet gives the expected values for the first three frames; descriptor
		// equality there covers shift and scale.
		const SharedImageSet expected = timedSet();
		for (int i = 0; i < 3; ++i)
		{
			SCOPED_TRACE(i);
			EXPECT_EQ(read->get(i)->descriptor(), expected.get(i)->descriptor());
			EXPECT_EQ(read->get(i)->modality(), expected.get(i)->modality());
			EXPECT_EQ(read->timestamp(i), expected.timestamp(i));
		}
	}

	TEST(ImageFileIntensityAndTiming, FilesWithoutTheNewKeysReadWithDefaults)
	{
		// Written as before these keys existed: only the shape, spacing and place of the samples.
		Properties root("QXF");
		// Set-level kind and modality are present, so only the per-image keys are missing; the two
		// images share one shape and differ only in offset.
		root.setParam("version", 1);
		root.setParam("kind", 2);
		root.setParam("modality", 4);
		for (int i = 0; i < 2; ++i)
		{
			Properties* image = root.addSubProperties("image");
			image->setParam("pixelType", 5122);
			image->setParam("width", 4);
			image->setParam("height", 3);
			image->setParam("spacing", "0.5 0.5 1");
			image->setParam("offset", i == 0 ? "0" : "64");
			image->setParam("length", "24");
		}
		const std::string xml = root.toXml();
		// The header as this test builds it: four magic bytes, then the XML length as a 4-byte
		// unsigned value in the machine's byte order, then the XML.
		std::string bytes = "QXF1";
		const std::uint32_t length = std::uint32_t(xml.size());
		bytes.append(reinterpret_cast<const char*>(&length), 4);
		bytes += xml;
		// Pads to the next multiple of 64 and adds 88 bytes, enough for image 1 at offset 64 plus
		// its 24 bytes. For example, a 300-byte header becomes 320 and the file 408 bytes. This
		// fits offsets counted from the padded end.
		bytes.resize((bytes.size() + 63) / 64 * 64 + 64 + 24, '\0');

		std::string error;
		const auto set = decodeImageSet(bytes, &error);
		ASSERT_NE(set, nullptr) << error;
		ASSERT_EQ(set->size(), 2);
		EXPECT_EQ(set->modality(), 4);
		for (int i = 0; i < 2; ++i)
		{
			// Missing keys must read as no shift or scale, image modality 0 and timestamp 0.0.
			EXPECT_FALSE(set->get(i)->descriptor().hasShiftOrScale()) << i;
			EXPECT_EQ(set->get(i)->modality(), 0) << i;
			EXPECT_EQ(set->timestamp(i), 0.0) << i;
		}
	}

	TEST(ImageFileIntensityAndTiming, InvalidValuesOfTheNewKeysFailWithTheirName)
	{
		// Each key is corrupted in its own fresh, otherwise valid file, so any failure can come
		// only from that key.
		for (const char* key : {"shift", "scale", "modality", "timestamp"})
		{
			SharedImageSet set;
			set.add(imageWith(0, 1, 0));
			std::string bytes, error;
			ASSERT_TRUE(encodeImageSet(set, bytes, &error)) << error;
			// Replace the written value by text that is no number, keeping the header length.
			const std::string opening = std::string("<param name=\"") + key + "\">";
			// Searching from the first image block skips a set-level key of the same name, such as
			// modality.
			const std::size_t at = bytes.find(opening, bytes.find("name=\"image\""));
			ASSERT_NE(at, std::string::npos) << key;
			const std::size_t valueStart = at + opening.size();
			const std::size_t valueEnd = bytes.find('<', valueStart);
			// valueEnd is the next '<', the start of the closing tag, so exactly the value text is
			// overwritten.
			bytes.replace(valueStart, valueEnd - valueStart, std::string(valueEnd - valueStart, 'x'));
			EXPECT_EQ(decodeImageSet(bytes, &error), nullptr) << key;
			// The message must name the key and the image index.
			EXPECT_EQ(error, std::string("invalid \"") + key + "\" in image 0");
		}
	}
}
