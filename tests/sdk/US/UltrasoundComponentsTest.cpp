/*
 * Tests that the two ultrasound data components, FrameGeometryMetadata and UltrasoundMetadata,
 * survive encoding and decoding of a SharedImageSet without an explicit registration call. It also
 * tests that registerUltrasoundComponents keeps a creator already registered under a name and may
 * be called repeatedly. The second test changes the process-wide DataComponentFactory and restores
 * its default creators at the end.
 */
#include <velquari/Lib/DataComponentFactory.h>
#include <velquari/Lib/ImageFile.h>
#include <velquari/US/FrameGeometryLinear.h>
#include <velquari/US/FrameGeometryMetadata.h>
#include <velquari/US/UltrasoundComponents.h>
#include <velquari/US/UltrasoundMetadata.h>

#include <gtest/gtest.h>

namespace Velquari
{
	namespace
	{
		// Puts a FrameGeometryMetadata with a linear geometry on the set and one 3×2 image into
		// it. The image's own components hold UltrasoundMetadata and a FrameGeometryMetadata with
		// no geometry, so both component levels, and an empty geometry, go through the file.
		SharedImageSet setWithUltrasoundComponents()
		{
			SharedImageSet set;
			set.setKind(1);
			auto geometry = std::make_unique<FrameGeometryMetadata>();
			geometry->setFrameGeometry(std::make_unique<FrameGeometryLinear>(38.4, 40, 5));
			set.components().add(std::move(geometry));
			auto metadata = std::make_unique<UltrasoundMetadata>();
			metadata->mode = 6;
			metadata->depthEnd = 40.5;
			metadata->transmitFrequency = 5e6;
			metadata->speedOfSound = 1540000;
			set.add(std::make_shared<SharedImage>(MemImage::create(ImageDescriptor(5126, 3, 2))));
			set.components(0).add(std::move(metadata));
			set.components(0).add(std::make_unique<FrameGeometryMetadata>());
			return set;
		}
	}

	TEST(UltrasoundComponents, FilesRecreateThemWithoutExplicitRegistration)
	{
		// Under ctest every test runs in a process of its own, where nothing registered them before.
		const SharedImageSet set = setWithUltrasoundComponents();
		std::string bytes, error;
		ASSERT_TRUE(encodeImageSet(set, bytes, &error)) << error;
		const auto read = decodeImageSet(bytes, &error);
		ASSERT_NE(read, nullptr) << error;
		// After the round trip, both component names must be known to the factory.
		EXPECT_TRUE(DataComponentFactory::get().contains("FrameGeometryMetadata"));
		EXPECT_TRUE(DataComponentFactory::get().contains("UltrasoundMetadata"));
		// The decoded components of both levels must compare equal to the written ones.
		EXPECT_TRUE(read->components() == set.components());
		EXPECT_TRUE(read->components(0) == set.components(0));
		ASSERT_NE(read->components().get<FrameGeometryMetadata>(), nullptr);
		EXPECT_NE(read->components().get<FrameGeometryMetadata>()->frameGeometry(), nullptr);
	}

	TEST(UltrasoundComponents, RegistrationKeepsExistingCreators)
	{
		DataComponentFactory& factory = DataComponentFactory::get();
		// The replacement creator marks its metadata with mode 99 so it can be told from the
		// default one.
		factory.unregisterComponent("UltrasoundMetadata");
		factory.registerComponent("UltrasoundMetadata", [] {
			auto metadata = std::make_unique<UltrasoundMetadata>();
			metadata->mode = 99;
			return metadata;
		});
		// Calling twice checks that repeated registration neither replaces the custom creator nor
		// fails.
		registerUltrasoundComponents();
		registerUltrasoundComponents();
		auto created = factory.create("UltrasoundMetadata");
		ASSERT_NE(dynamic_cast<UltrasoundMetadata*>(created.get()), nullptr);
		EXPECT_EQ(static_cast<UltrasoundMetadata&>(*created).mode, 99);
		EXPECT_NE(dynamic_cast<FrameGeometryMetadata*>(factory.create("FrameGeometryMetadata").get()), nullptr);

		// Once the custom creator is removed, registration must restore the default one, whose
		// metadata has mode 0. This also leaves the factory in its usual state for later tests in
		// the same process.
		factory.unregisterComponent("UltrasoundMetadata");
		registerUltrasoundComponents();
		created = factory.create("UltrasoundMetadata");
		ASSERT_NE(dynamic_cast<UltrasoundMetadata*>(created.get()), nullptr);
		EXPECT_EQ(static_cast<UltrasoundMetadata&>(*created).mode, 0);
	}
}
