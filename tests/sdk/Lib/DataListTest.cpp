/*
 * Checks DataList::getImages, which picks the image sets that match a kind and modality out of a
 * list of Data pointers it does not own. It passes over other data types, null entries, and an
 * object that merely reports the ImageSet type. The list keeps every entry it is given, null
 * included, so size() and at() count them all.
 */
#include <velquari/Lib/DataList.h>
#include <velquari/Lib/SharedImageSet.h>

#include <gtest/gtest.h>

namespace Velquari
{
	namespace
	{
		class FakeStream : public Data
		{
		public:
			Type dataType() const override { return Type::Stream; }
			int kind() const override { return 6; }
			int modality() const override { return 4; }
		};

		/// Claims to be an image set without being one: must not be cast to one.
		class Impostor : public Data
		{
		public:
			Type dataType() const override { return Type::ImageSet; }
			int kind() const override { return 2; }
			int modality() const override { return 4; }
		};

		SharedImageSet makeSet(int kind, int modality)
		{
			SharedImageSet set;
			set.setKind(kind);
			set.setModality(modality);
			return set;
		}

		TEST(DataListTest, getImagesFiltersImageSetsByKindAndModality)
		{
			SharedImageSet a = makeSet(2, 4), b = makeSet(1, 4), c = makeSet(2, 0), d = makeSet(4, 4);
			FakeStream stream;
			Impostor impostor;
			// Seven entries: four real sets, a stream, the impostor and a null.
			DataList list{&a, &stream, &b, &impostor, nullptr, &c, &d};
			EXPECT_EQ(list.size(), 7);

			struct Case
			{
				int kind;
				int modality;
				std::vector<SharedImageSet*> expected;
			};
			// Kind 0 and modality -1 match anything, while modality 0 matches only modality 0 ({2,
			// 0} gives c alone). The Impostor, kind 2 and modality 4, is never returned, so the
			// filter checks the object's real type and not dataType().
			const Case cases[] = {
			    {0, -1, {&a, &b, &c, &d}},
			    {0, 4, {&a, &b, &d}},
			    {2, -1, {&a, &c}},
			    {2, 4, {&a}},
			    {2, 0, {&c}},
			    {6, -1, {}},
			    {0, 7, {}},
			};
			for (const auto& t : cases)
				EXPECT_EQ(list.getImages(t.kind, t.modality), t.expected) << "kind " << t.kind << ", modality " << t.modality;
			// With no arguments, getImages gives the same result as kind 0 with modality -1.
			EXPECT_EQ(list.getImages(), cases[0].expected);
		}

		TEST(DataListTest, emptyListHasNoImages)
		{
			DataList list;
			EXPECT_TRUE(list.getImages().empty());
			FakeStream stream;
			list.add(&stream);
			EXPECT_TRUE(list.getImages().empty());
			// at() returns entries of any type, even when getImages finds none.
			EXPECT_EQ(list.at(0), &stream);
		}
	}
}
