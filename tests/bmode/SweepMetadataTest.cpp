/*
 * Tests findSweepMetadata, which takes an image set and returns a pair: an ultrasound metadata
 * pointer and a frame geometry pointer. A null set gives two nulls. Components attached to the set
 * itself win over those of frame 0, and frame 0 is the only frame consulted. A sweep reports the
 * geometry it holds. A geometry component that carries no geometry yields no geometry, and an
 * empty set is not read at frame 0.
 */
#include "bmode/SweepMetadata.h"

#include <velquari/Lib/MemImage.h>
#include <velquari/Lib/PixelType.h>
#include <velquari/US/FrameGeometryLinear.h>
#include <velquari/US/FrameGeometryMetadata.h>
#include <velquari/US/FrameGeometrySector.h>
#include <velquari/US/UltrasoundMetadata.h>
#include <velquari/US/UltrasoundSweep.h>

#include <gtest/gtest.h>

using namespace Velquari;
using namespace Velquari::US;

namespace
{
	// Adds one 4 x 4 single-channel float frame, so that set.components(i) has a frame i to attach
	// per-frame components to.
	void addFrame(SharedImageSet& set)
	{
		set.add(std::make_shared<SharedImage>(MemImage::create(ImageDescriptor(PixelType::Float, 4, 4))));
	}
}

TEST(FindSweepMetadata, NoSetFindsNothing)
{
	const auto [metadata, geometry] = findSweepMetadata(nullptr);
	EXPECT_EQ(metadata, nullptr);
	EXPECT_EQ(geometry, nullptr);
}

TEST(FindSweepMetadata, TheSetsOwnComponentsComeBeforeTheFirstFrames)
{
	SharedImageSet set;
	addFrame(set);
	addFrame(set);
	// Only frame 0 gets metadata and geometry. Frame 1's metadata must never be returned, since
	// the lookup only falls back to the first frame.
	auto* frameMetadata = set.components(0).add(std::make_unique<UltrasoundMetadata>());
	auto* frameGeometry =
	    set.components(0).add(std::make_unique<FrameGeometryMetadata>(std::make_unique<FrameGeometryLinear>(20, 30)));
	set.components(1).add(std::make_unique<UltrasoundMetadata>());
	{
		// The set's own components are still empty here, so both results must come from frame 0.
		const auto [metadata, geometry] = findSweepMetadata(&set);
		EXPECT_EQ(metadata, frameMetadata);
		EXPECT_EQ(geometry, frameGeometry->frameGeometry());
	}
	// Adding the same component types to the set itself must now take precedence over frame 0's.
	auto* setMetadata = set.components().add(std::make_unique<UltrasoundMetadata>());
	auto* setGeometry =
	    set.components().add(std::make_unique<FrameGeometryMetadata>(std::make_unique<FrameGeometrySector>(30, 10, 90, 0)));
	{
		const auto [metadata, geometry] = findSweepMetadata(&set);
		EXPECT_EQ(metadata, setMetadata);
		EXPECT_EQ(geometry, setGeometry->frameGeometry());
	}
}

TEST(FindSweepMetadata, ASweepGivesItsGeometryAndAnEmptySetIsNotReadAtFrameZero)
{
	UltrasoundSweep sweep;
	// A fresh sweep has no frames and no geometry, so the lookup must return null without reading
	// a frame 0 that does not exist.
	EXPECT_EQ(findSweepMetadata(&sweep).second, nullptr);
	sweep.setFrameGeometry(std::make_unique<FrameGeometrySector>(30, 10, 90, 0));
	auto* metadata = sweep.components().add(std::make_unique<UltrasoundMetadata>());
	const auto found = findSweepMetadata(&sweep);
	EXPECT_EQ(found.first, metadata);
	EXPECT_EQ(found.second, sweep.frameGeometry());

	// A geometry component without a geometry is no geometry.
	SharedImageSet set;
	// A default-constructed FrameGeometryMetadata holds no geometry, so the second result stays
	// null.
	set.components().add(std::make_unique<FrameGeometryMetadata>());
	EXPECT_EQ(findSweepMetadata(&set).second, nullptr);
}
