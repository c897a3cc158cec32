/*
 * Tests DataComponentList's own behavior: adding owned components, bounds-checked access and
 * removal, deep copying, lookup by id and equality. makeList builds a fixed three-component list,
 * two Notes around a Samples, that many tests copy or compare. Equality depends on order and on
 * dynamic type as well as values, and get<T> accepts T or a type derived from it while getExact<T>
 * needs T itself.
 */
#include "TestComponents.h"

#include <velquari/Lib/DataComponentList.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace Velquari
{
	namespace
	{
		using Testing::FakeNote;
		using Testing::Note;
		using Testing::Samples;
		using Testing::SignedNote;

		DataComponentList makeList()
		{
			DataComponentList list;
			list.add(std::make_unique<Note>("first"));
			list.add(std::make_unique<Samples>(std::vector<double>{1.5, -2.0}));
			list.add(std::make_unique<Note>("second"));
			return list;
		}

		TEST(DataComponentListTest, addReturnsTheStoredComponent)
		{
			DataComponentList list;
			EXPECT_TRUE(list.empty());
			Note* note = list.add(std::make_unique<Note>("a"));
			// Added through a base-typed pointer, the component comes back as the same base
			// pointer.
			DataComponentBase* base = list.add(std::unique_ptr<DataComponentBase>(std::make_unique<Samples>()));
			ASSERT_EQ(list.size(), 2);
			EXPECT_EQ(list.at(0), note);
			EXPECT_EQ(list.at(1), base);
			// Both an index equal to the size and a negative index throw.
			EXPECT_THROW(list.at(2), std::out_of_range);
			EXPECT_THROW(list.at(-1), std::out_of_range);
		}

		TEST(DataComponentListTest, addingNullIsRefused)
		{
			DataComponentList list;
			try
			{
				list.add(std::unique_ptr<Note>());
				// ADD_FAILURE, unlike FAIL, lets the test go on to check that the list stayed
				// empty.
				ADD_FAILURE() << "no exception";
			}
			catch (const std::invalid_argument& e)
			{
				EXPECT_EQ(std::string(e.what()), "DataComponentList: cannot add a null component");
			}
			EXPECT_TRUE(list.empty());
		}

		TEST(DataComponentListTest, copiesAreDeep)
		{
			const DataComponentList original = makeList();
			DataComponentList copy(original);
			ASSERT_EQ(copy.size(), 3);
			EXPECT_TRUE(copy == original);
			for (int i = 0; i < 3; ++i)
			{
				// Each copied component is a separate object of the same dynamic type.
				EXPECT_NE(copy.at(i), original.at(i)) << "component " << i << " is shared";
				EXPECT_EQ(typeid(*copy.at(i)), typeid(*original.at(i))) << "component " << i;
			}

			// Changing the copy's components leaves the original's alone.
			copy.get<Note>()->text = "changed";
			copy.get<Samples>()->values.push_back(3.0);
			EXPECT_EQ(original.get<Note>()->text, "first");
			EXPECT_EQ(original.get<Samples>()->values, (std::vector<double>{1.5, -2.0}));
			EXPECT_TRUE(copy != original);

			DataComponentList assigned;
			assigned.add(std::make_unique<Note>("replaced"));
			assigned = original;
			EXPECT_TRUE(assigned == original);
			EXPECT_NE(assigned.at(0), original.at(0));

			// Assigning a list to itself must keep its components.
			assigned = assigned; // self-assignment keeps the components
			EXPECT_TRUE(assigned == original);

			// The move only requires the new list to hold equal components.
			DataComponentList moved(std::move(assigned));
			EXPECT_TRUE(moved == original);
		}

		TEST(DataComponentListTest, byIdFindsTheFirstOfThatId)
		{
			DataComponentList list = makeList();
			ASSERT_NE(list.byId("Note"), nullptr);
			// With two Notes, the one at index 0 is returned, not "second".
			EXPECT_EQ(list.byId("Note"), list.at(0));
			EXPECT_EQ(list.byId("Samples"), list.at(1));
			EXPECT_EQ(list.byId("Nothing"), nullptr);
			EXPECT_EQ(list.byId(""), nullptr);
			const DataComponentList& constList = list;
			EXPECT_EQ(constList.byId("Samples"), list.at(1));
		}

		TEST(DataComponentListTest, removeAtDestroysThatComponentOnly)
		{
			DataComponentList list = makeList();
			list.removeAt(0);
			ASSERT_EQ(list.size(), 2);
			EXPECT_EQ(list.byId("Samples"), list.at(0));
			// After removing index 0, the remaining Note is "second".
			EXPECT_EQ(static_cast<Note*>(list.byId("Note"))->text, "second");

			// -1, 2 (equal to the size now) and 100 all throw, and the list keeps its size.
			for (int bad : {-1, 2, 100})
			{
				try
				{
					list.removeAt(bad);
					ADD_FAILURE() << "no exception for index " << bad;
				}
				catch (const std::out_of_range& e)
				{
					EXPECT_EQ(std::string(e.what()), "DataComponentList: component index out of range");
				}
			}
			EXPECT_EQ(list.size(), 2);
			list.clear();
			EXPECT_TRUE(list.empty());
		}

		TEST(DataComponentListTest, equalityComparesComponentsInOrder)
		{
			const DataComponentList a = makeList();
			EXPECT_TRUE(a == makeList());
			EXPECT_TRUE(DataComponentList() == DataComponentList());

			DataComponentList shorter = makeList();
			shorter.removeAt(2);
			EXPECT_TRUE(a != shorter);
			// Checked both ways, since the shorter list might otherwise compare equal to a prefix.
			EXPECT_TRUE(shorter != a);

			DataComponentList otherValue = makeList();
			static_cast<Note*>(otherValue.at(2))->text = "other";
			EXPECT_TRUE(a != otherValue);

			// Same components, other order.
			DataComponentList reordered;
			reordered.add(std::make_unique<Samples>(std::vector<double>{1.5, -2.0}));
			reordered.add(std::make_unique<Note>("first"));
			reordered.add(std::make_unique<Note>("second"));
			// The same three components in another order are not equal.
			EXPECT_TRUE(a != reordered);
		}

		TEST(DataComponentListTest, equalityNeverPairsForeignTypesOfTheSameId)
		{
			DataComponentList notes;
			notes.add(std::make_unique<Note>("text"));
			DataComponentList fakes;
			fakes.add(std::make_unique<FakeNote>());
			// FakeNote::equals would read a Note as a FakeNote and Note::equals the reverse.
			EXPECT_TRUE(notes != fakes);
			EXPECT_TRUE(fakes != notes);
		}

		TEST(DataComponentListTest, getExactIgnoresDerivedTypesAndGetDoesNot)
		{
			DataComponentList list;
			list.add(std::make_unique<Samples>());
			auto* signedNote = list.add(std::make_unique<SignedNote>("signed", "me"));
			auto* note = list.add(std::make_unique<Note>("plain"));

			// get finds the SignedNote at index 1 as the first that is a Note; getExact skips it
			// and finds the plain Note at index 2.
			EXPECT_EQ(list.get<Note>(), signedNote);
			EXPECT_EQ(list.getExact<Note>(), note);
			EXPECT_EQ(list.getExact<SignedNote>(), signedNote);
			EXPECT_EQ(list.get<SignedNote>(), signedNote);
			EXPECT_EQ(list.get<FakeNote>(), nullptr);
			EXPECT_EQ(list.getExact<FakeNote>(), nullptr);
			// Every component is a DataComponentBase, so the first one is returned.
			EXPECT_EQ(list.get<DataComponentBase>(), list.at(0));

			const DataComponentList& constList = list;
			EXPECT_EQ(constList.get<Note>(), signedNote);
			EXPECT_EQ(constList.getExact<Note>(), note);

			list.removeAt(1);
			// With the SignedNote removed, get falls back to the plain Note and
			// getExact<SignedNote> finds nothing.
			EXPECT_EQ(list.get<Note>(), note);
			EXPECT_EQ(list.getExact<SignedNote>(), nullptr);
		}
	}
}
