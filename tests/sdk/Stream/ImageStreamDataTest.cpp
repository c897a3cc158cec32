/*
 * Tests ImageStreamData and DataList with frames from numberedFrames. A shallow clone copies the
 * set's kind, modality, name and properties but shares its image objects. GL detection needs a
 * working OpenGL context and is skipped otherwise. Timestamps start at zero, and
 * DataList::getImageStreams picks streams out of a mixed list.
 */
#include "StreamTestSupport.h"

#include <velquari/GL/ContextManager.h>
#include <velquari/GL/TextureRepresentation.h>
#include <velquari/Lib/DataList.h>
#include <velquari/Stream/ImageStream.h>
#include <velquari/Stream/ImageStreamData.h>

#include <gtest/gtest.h>

using namespace Velquari;
using namespace Velquari::Testing;

TEST(ImageStreamData, ShallowCloneSharesTheImagesButNotTheSet)
{
	auto set = numberedFrames(3, 2)(4);
	set->setName("frames");
	set->setProperty("topDown", "1");
	const ImageStreamData data(nullptr, set);
	EXPECT_EQ(data.size(), 3);
	EXPECT_FALSE(data.containsGlImage());

	auto clone = data.shallowCloneToSharedImageSet();
	ASSERT_NE(clone, nullptr);
	EXPECT_NE(clone.get(), set.get());
	EXPECT_EQ(clone->kind(), 2);
	EXPECT_EQ(clone->modality(), 4);
	EXPECT_EQ(clone->name(), "frames");
	ASSERT_NE(clone->property("topDown"), nullptr);
	ASSERT_EQ(clone->size(), 3);
	for (int i = 0; i < 3; ++i)
		EXPECT_EQ(clone->get(i), set->get(i)) << "image " << i;  // the same objects: nothing copied
	// Adding to the clone leaves the original at three images, so the clone holds a separate set.
	clone->add(constantImage(1));
	EXPECT_EQ(set->size(), 3);

	EXPECT_EQ(ImageStreamData().size(), 0);
	EXPECT_EQ(ImageStreamData().shallowCloneToSharedImageSet(), nullptr);
}

TEST(ImageStreamData, KnowsWhetherItHoldsGlImages)
{
	try
	{
		// ContextManager::get throws where no OpenGL is available, which turns the test into a
		// skip.
		GL::ContextManager::get();
	}
	catch (const std::exception& e)
	{
		GTEST_SKIP() << "no OpenGL here: " << e.what();
	}
	auto set = numberedFrames(2)(0);
	// Only image 1 is uploaded, yet containsGlImage is expected to be true, so one GL image in the
	// set is enough.
	GL::uploadGl(*set->get(1));
	const ImageStreamData data(nullptr, set);
	EXPECT_TRUE(data.containsGlImage());
	// The texture copy holds the samples of the host copy.
	auto texture = set->get(1)->representation<GL::TextureRepresentation>();
	ASSERT_NE(texture, nullptr);
	EXPECT_EQ(*texture->download(), set->get(1)->mem());
}

TEST(ImageStreamData, TimeStamps)
{
	ImageStreamData data;
	EXPECT_EQ(data.timestampDevice(), 0u);
	EXPECT_EQ(data.timestampArrival(), 0u);
	data.setTimestampDevice(17);
	const std::uint64_t before = StreamData::steadyNowNs();
	data.setTimestampArrival(StreamData::steadyNowNs());
	EXPECT_EQ(data.timestampDevice(), 17u);
	EXPECT_GE(data.timestampArrival(), before);
}

TEST(DataList, GetImageStreamsFiltersByKind)
{
	TestImageStream six(numberedFrames(), 10, 6);
	TestImageStream five(numberedFrames(), 10, 5);
	auto set = numberedFrames()(0);
	const DataList list{set.get(), &six, &five};
	// Kind 0 matches every stream and 15 matches neither. The third TestImageStream constructor
	// argument is the kind compared here. The plain image set counts only for getImages.
	EXPECT_EQ(list.getImageStreams(0), (std::vector<ImageStream*>{&six, &five}));
	EXPECT_EQ(list.getImageStreams(6), (std::vector<ImageStream*>{&six}));
	EXPECT_TRUE(list.getImageStreams(15).empty());
	EXPECT_TRUE(DataList{set.get()}.getImageStreams().empty());
	EXPECT_EQ(list.getImages().size(), 1u);
}
