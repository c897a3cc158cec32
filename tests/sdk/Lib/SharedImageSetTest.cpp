/*
 * Tests SharedImage and SharedImageSet. A SharedImage owns one in-memory image and its components.
 * A SharedImageSet holds shared frames plus its own kind, modality, name, set-level components,
 * selection and properties. makeSet builds a two-frame set, which the copy and assignment tests
 * compare field by field through expectSameContents and then change on one side to show the other
 * unchanged. Other tests cover refusing null images, out-of-range access, resolving -1 to the
 * focus, and kindOfImages, which follows the frames and not setKind.
 */
#include "TestComponents.h"

#include <velquari/Lib/SharedImageSet.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace Velquari
{
	namespace
	{
		using Testing::Note;
		using Testing::Samples;

		/// A frame of 3 x 2 int16 samples, all `value`, with a Note component.
		std::shared_ptr<SharedImage> makeFrame(std::int16_t value, const std::string& note)
		{
			// 3 x 2 with one slice and one channel: 6 samples, each set to value.
			auto mem = std::make_unique<TypedImage<std::int16_t>>(ImageDescriptor(PixelType::Int16, 3, 2));
			for (std::size_t n = 0; n < mem->size(); ++n)
				mem->pointer()[n] = value;
			auto frame = std::make_shared<SharedImage>(std::move(mem));
			frame->components().add(std::make_unique<Note>(note));
			return frame;
		}

		std::int16_t sample(const SharedImage& frame, int x, int y)
		{
			// static_cast assumes the frame holds a TypedImage<int16_t>, as every frame from
			// makeFrame does.
			return static_cast<const TypedImage<std::int16_t>&>(frame.mem()).at(x, y);
		}

		SharedImageSet makeSet()
		{
			// Kind 2, modality 4, frames filled with 10 and 20, a Samples component on the set,
			// focus on frame 1 and both frames selected.
			SharedImageSet set;
			set.setKind(2);
			set.setModality(4);
			set.setName("channel data");
			set.add(makeFrame(10, "frame 0"));
			set.add(makeFrame(20, "frame 1"));
			set.components().add(std::make_unique<Samples>(std::vector<double>{5.0}));
			set.selection().setFocus(1);
			set.selection().setIndices({0, 1});
			set.setProperty("topDown", "1");
			return set;
		}

		/// Everything but the frames' identity matches.
		void expectSameContents(const SharedImageSet& a, const SharedImageSet& b)
		{
			EXPECT_EQ(a.kind(), b.kind());
			EXPECT_EQ(a.modality(), b.modality());
			EXPECT_EQ(a.name(), b.name());
			EXPECT_EQ(a.selection().focus(), b.selection().focus());
			EXPECT_EQ(a.selection().indices(), b.selection().indices());
			// Components are compared by value, so separate copies of the same components are
			// equal.
			EXPECT_TRUE(a.components() == b.components());
			EXPECT_EQ(a.properties(), b.properties());
			ASSERT_EQ(a.size(), b.size());
			for (int i = 0; i < a.size(); ++i)
			{
				EXPECT_TRUE(a.get(i)->mem() == b.get(i)->mem()) << "frame " << i;
				EXPECT_TRUE(a.components(i) == b.components(i)) << "frame " << i;
			}
		}

		TEST(SharedImageTest, copyIsDeep)
		{
			auto frame = makeFrame(7, "original");
			SharedImage copy(*frame);
			// The copy holds its own image and components, so the writes below must not reach the
			// original.
			EXPECT_NE(&copy.mem(), &frame->mem());
			EXPECT_TRUE(copy.mem() == frame->mem());
			EXPECT_TRUE(copy.components() == frame->components());
			EXPECT_NE(dynamic_cast<TypedImage<std::int16_t>*>(&copy.mem()), nullptr);

			static_cast<TypedImage<std::int16_t>&>(copy.mem()).at(2, 1) = -1;
			copy.components().get<Note>()->text = "copy";
			EXPECT_EQ(sample(*frame, 2, 1), 7);
			EXPECT_EQ(frame->components().get<Note>()->text, "original");
			EXPECT_EQ(copy.descriptor(), frame->descriptor());
		}

		TEST(SharedImageTest, aNullImageIsRefused)
		{
			try
			{
				SharedImage image(nullptr);
				ADD_FAILURE() << "no exception";
			}
			catch (const std::invalid_argument& e)
			{
				EXPECT_EQ(std::string(e.what()), "SharedImage: the image is null");
			}
		}

		TEST(SharedImageSetTest, isAnImageSet)
		{
			SharedImageSet set;
			// Through the Data base, a fresh set is an image set with kind and modality 0, and the
			// setters change what the base returns.
			const Data& data = set;
			EXPECT_EQ(data.dataType(), Data::Type::ImageSet);
			EXPECT_EQ(data.kind(), 0);
			EXPECT_EQ(data.modality(), 0);
			set.setKind(3);
			set.setModality(4);
			EXPECT_EQ(data.kind(), 3);
			EXPECT_EQ(data.modality(), 4);
		}

		TEST(SharedImageSetTest, copyIsDeepAndIndependent)
		{
			const SharedImageSet original = makeSet();
			SharedImageSet copy(original);
			expectSameContents(copy, original);
			for (int i = 0; i < 2; ++i)
			{
				// Each frame pointer differs: copying a set copies its frames instead of sharing
				// them.
				EXPECT_NE(copy.get(i), original.get(i)) << "frame " << i << " is shared";
				EXPECT_NE(&copy.get(i)->mem(), &original.get(i)->mem()) << "frame " << i;
			}
			EXPECT_NE(copy.components().at(0), original.components().at(0));

			// Changes every part of the copy: a sample, frame and set components, a property, the
			// focus and the frame count.
			static_cast<TypedImage<std::int16_t>&>(copy.get(0)->mem()).at(1, 1) = 99;
			copy.components(1).get<Note>()->text = "changed";
			copy.components().get<Samples>()->values[0] = -5.0;
			copy.setProperty("topDown", "0");
			copy.selection().setFocus(0);
			copy.add(makeFrame(30, "frame 2"));

			EXPECT_EQ(sample(*original.get(0), 1, 1), 10);
			EXPECT_EQ(original.components(1).get<Note>()->text, "frame 1");
			EXPECT_EQ(original.components().get<Samples>()->values[0], 5.0);
			EXPECT_EQ(*original.property("topDown"), "1");
			EXPECT_EQ(original.selection().focus(), 1);
			EXPECT_EQ(original.size(), 2);
		}

		TEST(SharedImageSetTest, assignmentIsDeep)
		{
			const SharedImageSet original = makeSet();
			SharedImageSet target;
			target.add(makeFrame(1, "old"));
			target.setProperty("old", "x");
			// Assignment drops the target's own frame and its "old" property before taking the
			// original's.
			target = original;
			expectSameContents(target, original);
			EXPECT_EQ(target.property("old"), nullptr);
			EXPECT_NE(target.get(0), original.get(0));
			static_cast<TypedImage<std::int16_t>&>(target.get(0)->mem()).at(0, 0) = 3;
			EXPECT_EQ(sample(*original.get(0), 0, 0), 10);
		}

		TEST(SharedImageSetTest, getIsNullOutOfRange)
		{
			const SharedImageSet set = makeSet();
			EXPECT_EQ(sample(*set.get(0), 0, 0), 10);
			EXPECT_EQ(sample(*set.get(1), 0, 0), 20);
			EXPECT_EQ(set.get(1), set.images()[1]);
			// get returns null for a negative index, for one past the end and beyond, and for any
			// index of an empty set.
			for (int bad : {-1, 2, 1000})
				EXPECT_EQ(set.get(bad), nullptr) << "index " << bad;
			EXPECT_EQ(SharedImageSet().get(0), nullptr);
		}

		TEST(SharedImageSetTest, frameComponentsAreTheFramesOwn)
		{
			SharedImageSet set = makeSet();
			// components(i) returns the frame's own component list, not a copy; the set-level
			// Samples is not in it.
			EXPECT_EQ(&set.components(1), &set.get(1)->components());
			EXPECT_EQ(set.components(0).get<Note>()->text, "frame 0");
			EXPECT_EQ(set.components(0).get<Samples>(), nullptr);
			const SharedImageSet& constSet = set;
			EXPECT_EQ(&constSet.components(0), &set.get(0)->components());
		}

		TEST(SharedImageSetTest, frameComponentsOfABadIndexThrow)
		{
			SharedImageSet set = makeSet();
			const SharedImageSet& constSet = set;
			// Both overloads throw out_of_range with the same message for negative and too-large
			// indices, whereas get returns null.
			for (int bad : {-1, 2, -100})
			{
				for (bool useConst : {false, true})
				{
					try
					{
						if (useConst)
							constSet.components(bad);
						else
							set.components(bad);
						ADD_FAILURE() << "no exception for index " << bad;
					}
					catch (const std::out_of_range& e)
					{
						EXPECT_EQ(std::string(e.what()), "SharedImageSet: frame index out of range");
					}
				}
			}
		}

		TEST(SharedImageSetTest, minusOneResolvesToTheFocus)
		{
			SharedImageSet set = makeSet();
			// makeSet focuses frame 1, so -1 gives 1, while other indices come back as given.
			EXPECT_EQ(set.resolveIndex(-1), 1);
			EXPECT_EQ(set.resolveIndex(0), 0);
			EXPECT_EQ(set.resolveIndex(1), 1);
			set.selection().setFocus(0);
			EXPECT_EQ(set.resolveIndex(-1), 0);
			EXPECT_EQ(set.components(set.resolveIndex(-1)).get<Note>()->text, "frame 0");
			// Only -1 is special.
			EXPECT_EQ(set.resolveIndex(-2), -2);
		}

		TEST(SharedImageSetTest, setPropertyReplacesAnExistingKey)
		{
			SharedImageSet set;
			EXPECT_EQ(set.property("topDown"), nullptr);
			set.setProperty("topDown", "1");
			set.setProperty("name", "a");
			set.setProperty("topDown", "0");
			// Setting topDown again keeps its first place, ahead of name.
			ASSERT_EQ(set.properties().size(), 2u);
			EXPECT_EQ(set.properties()[0], std::make_pair(std::string("topDown"), std::string("0")));
			EXPECT_EQ(set.properties()[1], std::make_pair(std::string("name"), std::string("a")));
			ASSERT_NE(set.property("name"), nullptr);
			EXPECT_EQ(*set.property("name"), "a");
		}

		TEST(SharedImageSetTest, addingANullFrameIsRefused)
		{
			SharedImageSet set;
			try
			{
				set.add(nullptr);
				ADD_FAILURE() << "no exception";
			}
			catch (const std::invalid_argument& e)
			{
				EXPECT_EQ(std::string(e.what()), "SharedImageSet: cannot add a null image");
			}
			// The refused add leaves the set empty.
			EXPECT_EQ(set.size(), 0);
		}
	}

	TEST(SharedImageSet, KindOfImagesFollowsTheirShapeAndCount)
	{
		struct Case
		{
			std::vector<int> slices;  // one image per entry
			int kind;
		};
		// Each case gives one slice count per frame and the expected kind: no frames 0, one
		// single-slice frame 1, two of them 3, one 4-slice frame 2, two 4-slice frames 4, and
		// frames of 1 and 2 slices also 4.
		for (const Case& c : {Case{{}, 0}, Case{{1}, 1}, Case{{1, 1}, 3}, Case{{4}, 2}, Case{{4, 4}, 4}, Case{{1, 2}, 4}})
		{
			SharedImageSet set;
			set.setKind(7);  // not consulted
			std::string trace;
			for (const int slices : c.slices)
			{
				set.add(std::make_shared<SharedImage>(
				    std::make_unique<TypedImage<float>>(ImageDescriptor(PixelType::Float, 3, 2, slices))));
				trace += std::to_string(slices) + " ";
			}
			SCOPED_TRACE("slices " + trace);
			EXPECT_EQ(set.kindOfImages(), c.kind);
			// kind() still returns the 7 that was set, apart from kindOfImages.
			EXPECT_EQ(set.kind(), 7);
		}
	}
}
