/*
 * Tests the template helpers of DataComponentList that find, add, create and remove components by
 * exact C++ type, using Note, SignedNote, FakeNote and Samples from TestComponents.h. They show
 * that only the exact type matches: a SignedNote derived from Note, or a FakeNote reusing Note's
 * id, never counts as a Note. Refusing, whose assign always returns false, drives addOrReplace's
 * fallback of replacing the stored object.
 */
#include "TestComponents.h"

#include <velquari/Lib/DataComponentList.h>

#include <gtest/gtest.h>

#include <memory>

using namespace Velquari;
using Testing::FakeNote;
using Testing::Note;
using Testing::Samples;
using Testing::SignedNote;

namespace
{
	// A component that refuses to take another's content.
	class Refusing : public DataComponent<Refusing>
	{
	public:
		explicit Refusing(int value = 0) : value(value) {}
		std::string id() const override { return "Refusing"; }
		// Always refuses, which forces addOrReplace to replace the stored object instead of
		// assigning into it.
		bool assign(const DataComponentBase&) override { return false; }
		bool operator==(const Refusing& o) const { return value == o.value; }
		int value;
	};
}

TEST(DataComponentListTemplates, FindComponentMatchesTheExactType)
{
	DataComponentList list;
	list.add(std::make_unique<SignedNote>("signed", "me"));
	list.add(std::make_unique<FakeNote>());
	EXPECT_EQ(list.findComponent<Note>(), nullptr);  // neither a derived type nor an id match
	Note* note = list.add(std::make_unique<Note>("plain"));
	EXPECT_EQ(list.findComponent<Note>(), note);
	// std::as_const calls the const overload, which must find the same object.
	EXPECT_EQ(std::as_const(list).findComponent<SignedNote>(), list.at(0));
	EXPECT_EQ(list.findComponent<Samples>(), nullptr);
}

TEST(DataComponentListTemplates, AddOrReplaceAssignsIntoTheExistingComponent)
{
	DataComponentList list;
	// A null pointer gives null and adds nothing.
	EXPECT_EQ(list.addOrReplace(std::unique_ptr<Note>()), nullptr);
	EXPECT_TRUE(list.empty());

	Samples* samples = list.addOrReplace(std::make_unique<Samples>(std::vector<double>{1.0}));
	Note* note = list.addOrReplace(std::make_unique<Note>("old"));
	ASSERT_EQ(list.size(), 2);
	EXPECT_EQ(list.at(0), samples);

	// Same exact type: the existing object takes the content and stays where it was.
	EXPECT_EQ(list.addOrReplace(std::make_unique<Note>("new")), note);
	ASSERT_EQ(list.size(), 2);
	EXPECT_EQ(note->text, "new");

	// A derived type and a type reusing the id are other kinds: appended.
	SignedNote* signedNote = list.addOrReplace(std::make_unique<SignedNote>("signed", "me"));
	FakeNote* fake = list.addOrReplace(std::make_unique<FakeNote>());
	ASSERT_EQ(list.size(), 4);
	EXPECT_EQ(list.at(2), signedNote);
	EXPECT_EQ(list.at(3), fake);
	EXPECT_EQ(note->text, "new");

	// Through a base-typed pointer the dynamic type decides.
	std::unique_ptr<Note> asBase = std::make_unique<SignedNote>("again", "you");
	// The pointer's static type is Note, but the object is a SignedNote, so the existing
	// SignedNote takes the new text.
	EXPECT_EQ(list.addOrReplace(std::move(asBase)), signedNote);
	EXPECT_EQ(signedNote->text, "again");
	EXPECT_EQ(list.size(), 4);
}

TEST(DataComponentListTemplates, AddOrReplaceReplacesWhenAssignRefuses)
{
	DataComponentList list;
	list.add(std::make_unique<Note>("keep"));
	list.add(std::make_unique<Refusing>(1));
	// The stored Refusing declines the content, so the new object takes its place at index 1 and
	// the Note is untouched.
	Refusing* replaced = list.addOrReplace(std::make_unique<Refusing>(2));
	ASSERT_EQ(list.size(), 2);
	EXPECT_EQ(list.at(1), replaced);
	EXPECT_EQ(replaced->value, 2);
}

TEST(DataComponentListTemplates, GetOrCreateAddsOnlyWhenMissing)
{
	DataComponentList list;
	list.add(std::make_unique<SignedNote>("signed", "me"));
	// The SignedNote is not a Note here, so a default Note with empty text is appended.
	Note* created = list.getOrCreate<Note>();
	ASSERT_EQ(list.size(), 2);
	EXPECT_EQ(list.at(1), created);
	EXPECT_EQ(created->text, "");
	created->text = "set";
	// The second call returns the existing Note and leaves its text as set.
	EXPECT_EQ(list.getOrCreate<Note>(), created);
	EXPECT_EQ(list.size(), 2);
	EXPECT_EQ(created->text, "set");
}

TEST(DataComponentListTemplates, RemoveComponentTakesTheFirstOfTheExactType)
{
	DataComponentList list;
	list.add(std::make_unique<SignedNote>("signed", "me"));
	list.add(std::make_unique<Note>("first"));
	list.add(std::make_unique<Samples>());
	list.add(std::make_unique<Note>("second"));

	// The first exact Note, "first" at index 1, goes; the SignedNote before it stays.
	EXPECT_TRUE(list.removeComponent<Note>());
	ASSERT_EQ(list.size(), 3);
	EXPECT_NE(dynamic_cast<SignedNote*>(list.at(0)), nullptr);
	EXPECT_EQ(list.findComponent<Note>()->text, "second");

	EXPECT_TRUE(list.removeComponent<Note>());
	EXPECT_FALSE(list.removeComponent<Note>());
	EXPECT_EQ(list.size(), 2);
	// No FakeNote is in the list, so nothing is removed.
	EXPECT_FALSE(list.removeComponent<FakeNote>());
	EXPECT_TRUE(list.removeComponent<SignedNote>());
	EXPECT_TRUE(list.removeComponent<Samples>());
	EXPECT_TRUE(list.empty());
}
