/*
 * Tests three data containers. OwningDataList hands out the first image set that matches a kind
 * and modality and drops it from the list. VelquariFile saves one image set and loads it back as a
 * one-item list. PointCloud holds either no weights or exactly one weight per point. setOf builds
 * the small float sets that the first two tests use, and each set's samples start at a chosen
 * value, so a set can be told apart by its first sample.
 */
#include <velquari/Lib/ImageFile.h>
#include <velquari/Lib/MemImage.h>
#include <velquari/Lib/OwningDataList.h>
#include <velquari/Lib/PixelType.h>
#include <velquari/Lib/PointCloud.h>
#include <velquari/Lib/SharedImageSet.h>
#include <velquari/Lib/VelquariFile.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <stdexcept>

using namespace Velquari;

namespace
{
	// Each image is width 3, height 2 with 2 slices of float, so 12 pixels. Sample i holds value +
	// i, which makes sample 0 equal to value (10, 20 and 30 in the extraction test).
	std::unique_ptr<SharedImageSet> setOf(int kind, int modality, float value)
	{
		auto set = std::make_unique<SharedImageSet>();
		auto image = std::make_unique<TypedImage<float>>(ImageDescriptor(PixelType::Float, 3, 2, 2));
		for (std::size_t i = 0; i < image->descriptor().pixelCount(); ++i)
			image->pointer()[i] = value + float(i);
		set->add(std::make_shared<SharedImage>(std::move(image)));
		set->setKind(kind);
		set->setModality(modality);
		return set;
	}

	// Reports the PointCloud type with kind 2 and sits first in the list, so its kind could pass a
	// kind filter, yet extraction never returns it.
	class PointCloudStandIn : public Data
	{
	public:
		Type dataType() const override { return Type::PointCloud; }
		int kind() const override { return 2; }
		int modality() const override { return 0; }
	};
}

TEST(OwningDataList, ExtractFirstImageByKindAndModality)
{
	OwningDataList list;
	list.add(std::make_unique<PointCloudStandIn>());
	list.add(setOf(1, 4, 10));
	list.add(setOf(2, 0, 20));
	list.add(setOf(2, 4, 30));
	// Reads sample 0 of the extracted set's first image, or -1 when nothing matched, so a hit and
	// a miss compare in the same check.
	const auto first = [](const std::unique_ptr<SharedImageSet>& set) {
		return set ? static_cast<const float*>(set->get(0)->mem().data())[0] : -1.0f;
	};
	EXPECT_EQ(first(list.extractFirstImage(2, 4)), 30);
	// A (kind 1, modality 4) is returned for (0, 0), so for extractFirstImage a 0 accepts any kind
	// and any modality.
	EXPECT_EQ(first(list.extractFirstImage(0, 0)), 10);
	// Only B (kind 2, modality 0) is left among the image sets, and it fails the modality 4
	// filter.
	EXPECT_EQ(first(list.extractFirstImage(0, 4)), -1);
	EXPECT_EQ(first(list.extractFirstImage(0, 0)), 20);
	EXPECT_EQ(first(list.extractFirstImage(0, 0)), -1);
	// Taken items leave their slots; the point cloud stays.
	EXPECT_EQ(list.dataList().size(), 1);
}

TEST(VelquariFile, SavesAndLoadsOneSetAsAList)
{
	// The process id keeps test processes running in parallel from sharing a file.
	const auto path = std::filesystem::current_path() / ("velquari-file-" + std::to_string(::getpid()) + ".qxf");
	const auto original = setOf(2, 4, 0.5f);
	ASSERT_TRUE(VelquariFile(path.string()).save(*original));
	auto list = VelquariFile(path.string()).load(-1);
	ASSERT_NE(list, nullptr);
	ASSERT_EQ(list->size(), 1);
	const auto set = list->extractFirstImage(0, 0);
	ASSERT_NE(set, nullptr);
	EXPECT_EQ(set->kind(), 2);
	EXPECT_EQ(set->modality(), 4);
	EXPECT_TRUE(set->get(0)->mem() == original->get(0)->mem());
	EXPECT_EQ(VelquariFile(path.string()).load(1), nullptr);
	std::filesystem::remove(path);
	// Once the file is removed, load returns null rather than throwing.
	EXPECT_EQ(VelquariFile(path.string()).load(-1), nullptr);
}

TEST(PointCloud, OneWeightPerPointOrNone)
{
	PointCloud cloud({{1, 2, 3}, {4, 5, 6}}, 0, 0, "");
	EXPECT_EQ(cloud.dataType(), Data::Type::PointCloud);
	EXPECT_EQ(cloud.size(), 2);
	EXPECT_TRUE(cloud.weights().empty());
	cloud.setWeights({1, 0.5});
	EXPECT_EQ(cloud.weights(), (std::vector<double>{1, 0.5}));
	// One weight for two points is refused with std::invalid_argument, and the previous weights
	// stay in place. An empty vector clears the weights.
	EXPECT_THROW(cloud.setWeights({1}), std::invalid_argument);
	EXPECT_EQ(cloud.weights(), (std::vector<double>{1, 0.5}));
	cloud.setWeights({});
	EXPECT_TRUE(cloud.weights().empty());
}
